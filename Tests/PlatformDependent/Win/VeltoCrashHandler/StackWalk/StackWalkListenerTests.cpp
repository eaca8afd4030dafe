#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/StackWalkListener.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/CrashStackWalker.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/CrashThreadWalk.h"
#include "Tests/Support/RecordingWalkListener.h"
#include "Tests/Support/StackWalkGame.h"

#include <gtest/gtest.h>

namespace
{
TEST(StackWalkListenerListTest, EveryOperationReachesEachListenerInTheOrderAdded)
{
    std::vector<std::string> order;
    RecordingWalkListener first("A", &order);
    RecordingWalkListener second("B", &order);
    StackWalkListenerList list;
    list.Add(&first);
    list.Add(&second);
    CallstackEntry entry;
    ClearCallstackEntry(entry);
    entry.address = 0x1234;
    CopyCallstackText(entry.symbolName, "Enemy.Update");

    list.OnBeginThread(7, EngineString("Thread 42"), true);
    list.OnOutput("line\n");
    list.OnDbgHelpError("SymGetSymFromAddr64", "Not found.", 0x99);
    list.OnCallstackEntry(FrameEventKind::First, entry);
    list.OnCallstackEntry(FrameEventKind::Last, entry);
    list.OnEndThread();

    const std::vector<std::string> expected = {"A:begin",  "B:begin",  "A:output", "B:output", "A:error", "B:error",
                                               "A:frame0", "B:frame0", "A:frame2", "B:frame2", "A:end",   "B:end"};
    EXPECT_EQ(order, expected);
    for (const RecordingWalkListener* listener : {&first, &second})
    {
        EXPECT_EQ(listener->begins, std::vector<std::string>{"7 Thread 42 crashed"});
        EXPECT_EQ(listener->output, "line\n");
        ASSERT_EQ(listener->errors.size(), 1u);
        EXPECT_EQ(listener->errors[0].text, "Not found.");
        EXPECT_EQ(listener->errors[0].address, 0x99u);
        ASSERT_EQ(listener->frames.size(), 2u);
        EXPECT_EQ(listener->frames[0].symbolName, "Enemy.Update");
        EXPECT_EQ(listener->frames[1].kind, FrameEventKind::Last);
    }
}

TEST(StackWalkListenerListTest, WalkOfTheGameReachesBothListenersAlike)
{
    StackWalkGame game;
    ASSERT_TRUE(game.Start(L"", L"1,12"));
    std::vector<std::string> order;
    RecordingWalkListener first("A", &order);
    RecordingWalkListener second("B", &order);
    StackWalkListenerList list;
    list.Add(&first);
    list.Add(&second);
    CrashStackWalker walker(game.GetProcess(), CrashStackWalker::kCrashOptions, 1000, nullptr);
    walker.LoadModules(false);
    walker.SetListener(&list);
    ThreadWalkContext context{&list, &walker, 0, true};

    HANDLE thread = StackWalkGame::OpenForWalk(game.workerIds[0]);
    WalkOneThread(context, thread, false);
    CloseHandle(thread);

    EXPECT_TRUE(context.allWalksSucceeded);
    EXPECT_EQ(first.CountFrames("SampleDeepFrame"), 12u);
    ASSERT_EQ(first.frames.size(), second.frames.size());
    for (size_t i = 0; i < first.frames.size(); ++i)
    {
        EXPECT_EQ(first.frames[i].address, second.frames[i].address);
        EXPECT_EQ(first.frames[i].symbolName, second.frames[i].symbolName);
    }
    EXPECT_EQ(first.output, second.output);
    ASSERT_EQ(order.size() % 2, 0u);
    for (size_t i = 0; i < order.size(); i += 2)
    {
        EXPECT_EQ(order[i].substr(0, 2), "A:") << i;
        EXPECT_EQ(order[i + 1], "B:" + order[i].substr(2)) << i;
    }
}
} // namespace
