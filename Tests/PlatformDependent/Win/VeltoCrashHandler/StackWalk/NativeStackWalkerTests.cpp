#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/CrashStackWalker.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/DbgHelpContext.h"
#include "Core/Win32Utility.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/DbgHelpLock.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/SymbolTypeText.h"
#include "Tests/Support/RecordingWalkListener.h"
#include "Tests/Support/SampleGameRun.h"
#include "Tests/Support/StackWalkGame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace
{
size_t CountErrors(const RecordingWalkListener& listener, const char* function)
{
    size_t count = 0;
    for (const auto& error : listener.errors)
        count += error.function == function ? 1 : 0;
    return count;
}

const RecordingWalkListener::Error* FindError(const RecordingWalkListener& listener, const char* function)
{
    for (const auto& error : listener.errors)
        if (error.function == function)
            return &error;
    return nullptr;
}

// One game serves the suite: its fixture threads never change once parked.
class NativeStackWalkerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_Game = new StackWalkGame();
        s_Started = s_Game->Start();
    }
    static void TearDownTestSuite()
    {
        delete s_Game;
        s_Game = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_Started) << "the sample game did not get ready"; }

    // Walks one thread of the game with a fresh walker; the listener gets every event.
    static bool Walk(DWORD threadId, RecordingWalkListener& listener, int32_t maxRecursion = 1000)
    {
        CrashStackWalker walker(s_Game->GetProcess(), CrashStackWalker::kCrashOptions, maxRecursion, nullptr);
        walker.LoadModules(false);
        walker.SetListener(&listener);
        HANDLE thread = StackWalkGame::OpenForWalk(threadId);
        const bool walked = walker.WalkThread(thread);
        CloseHandle(thread);
        return walked;
    }

    static StackWalkGame* s_Game;
    static bool s_Started;
};

StackWalkGame* NativeStackWalkerTest::s_Game = nullptr;
bool NativeStackWalkerTest::s_Started = false;

TEST_F(NativeStackWalkerTest, WorkerFramesCarrySymbolNamesAndSourceLines)
{
    RecordingWalkListener listener;
    ASSERT_TRUE(Walk(s_Game->workerIds[0], listener));

    EXPECT_EQ(listener.CountFrames("SampleDeepFrame"), 40u);
    size_t withLines = 0;
    for (const auto& frame : listener.frames)
    {
        if (frame.symbolName.find("SampleDeepFrame") == std::string::npos)
            continue;
        EXPECT_NE(frame.lineFileName.find("WalkFixtures.cpp"), std::string::npos) << frame.lineFileName;
        EXPECT_GT(frame.lineNumber, 0u);
        EXPECT_EQ(_stricmp(frame.moduleName.c_str(), "SampleGame"), 0) << frame.moduleName;
        EXPECT_NE(frame.baseOfImage, 0u);
        withLines += frame.lineNumber > 0 ? 1 : 0;
    }
    EXPECT_EQ(withLines, 40u);
    // The walk goes on past the fixture to the thread's start.
    EXPECT_EQ(listener.CountFrames("WorkerThread"), 1u);
    EXPECT_NE(listener.output.find("WalkFixtures.cpp:"), std::string::npos);
}

TEST_F(NativeStackWalkerTest, ModulesWithoutPdbSignatureGetZeroDigitsAndTheirAge)
{
    RecordingWalkListener listener;
    ASSERT_TRUE(Walk(s_Game->workerIds[0], listener));

    // The game carries no CodeView record: its id is 32 zero digits and the age 0.
    for (const auto& frame : listener.frames)
        if (frame.symbolName.find("SampleDeepFrame") != std::string::npos)
        {
            EXPECT_EQ(frame.debugId, std::string(33, '0'));
            EXPECT_TRUE(frame.hasSymbolTypeText);
        }
}

TEST(DebugIdTest, GuidFieldsPrintMostSignificantDigitFirstAndDataBytesInOrder)
{
    // The GUID whose stored bytes are 00 11 22 ... FF, as the symbol engine hands it over.
    const PdbGuid guid{0x33221100u, 0x5544, 0x7766, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
    char id[41];
    FormatDebugId(guid, 1, id, sizeof id);
    EXPECT_STREQ(id, "33221100554477668899AABBCCDDEEFF1");
    FormatDebugId(guid, 0xABCDEF12u, id, sizeof id);
    EXPECT_STREQ(id, "33221100554477668899AABBCCDDEEFFabcdef12");
    const PdbGuid none{};
    FormatDebugId(none, 3, id, sizeof id);
    EXPECT_STREQ(id, "000000000000000000000000000000003");
}

TEST_F(NativeStackWalkerTest, FrameEventsArriveFirstThenNextWithoutLast)
{
    RecordingWalkListener listener;
    ASSERT_TRUE(Walk(s_Game->workerIds[1], listener));

    ASSERT_GT(listener.frames.size(), 40u);
    EXPECT_EQ(listener.frames.front().kind, FrameEventKind::First);
    for (size_t i = 1; i < listener.frames.size(); ++i)
        EXPECT_EQ(listener.frames[i].kind, FrameEventKind::Next) << "frame " << i;
}

TEST_F(NativeStackWalkerTest, EveryThreadOfTheGameIsWalked)
{
    const std::vector<DWORD> threads = s_Game->GetThreadIds();
    ASSERT_GE(threads.size(), s_Game->workerIds.size() + 4);
    CrashStackWalker walker(s_Game->GetProcess(), CrashStackWalker::kCrashOptions, 1000, nullptr);
    walker.LoadModules(false);
    for (DWORD id : threads)
    {
        RecordingWalkListener listener;
        walker.SetListener(&listener);
        HANDLE thread = StackWalkGame::OpenForWalk(id);
        EXPECT_TRUE(walker.WalkThread(thread)) << "thread " << id;
        CloseHandle(thread);
        EXPECT_FALSE(listener.frames.empty()) << "thread " << id;
        EXPECT_EQ(GetSuspendCount(id), 0u) << "thread " << id << " was left suspended";
    }
}

TEST_F(NativeStackWalkerTest, CachesChangeNoFrameAndSpareReadsOfTheGame)
{
    struct Run
    {
        RecordingWalkListener listener;
        uint64_t reads = 0;
    };
    auto walkTwice = [](bool cached, Run& run)
    {
        CrashStackWalker walker(s_Game->GetProcess(), CrashStackWalker::kCrashOptions, 1000, nullptr);
        walker.SetSymbolCacheEnabled(cached);
        walker.SetMemoryCacheEnabled(cached);
        walker.LoadModules(false);
        walker.SetListener(&run.listener);
        for (DWORD id : {s_Game->workerIds[0], s_Game->workerIds[1]})
        {
            HANDLE thread = StackWalkGame::OpenForWalk(id);
            EXPECT_TRUE(walker.WalkThread(thread));
            CloseHandle(thread);
        }
        run.reads = walker.GetProcessReads();
    };
    Run plain;
    Run cached;
    walkTwice(false, plain);
    walkTwice(true, cached);

    ASSERT_EQ(cached.listener.frames.size(), plain.listener.frames.size());
    for (size_t i = 0; i < plain.listener.frames.size(); ++i)
    {
        EXPECT_EQ(cached.listener.frames[i].address, plain.listener.frames[i].address) << i;
        EXPECT_EQ(cached.listener.frames[i].symbolName, plain.listener.frames[i].symbolName) << i;
        EXPECT_EQ(cached.listener.frames[i].lineNumber, plain.listener.frames[i].lineNumber) << i;
    }
    EXPECT_EQ(cached.listener.CountFrames("SampleDeepFrame"), 80u);
    EXPECT_LT(cached.reads * 4, plain.reads);
}

TEST_F(NativeStackWalkerTest, DeepStackKeepsTheFrameCap)
{
    RecordingWalkListener listener;
    ASSERT_TRUE(Walk(s_Game->deepId, listener));

    EXPECT_EQ(listener.frames.size(), size_t(NativeStackWalker::kMaxFrames));
    EXPECT_GT(listener.CountFrames("SamplePingFrame"), 500u);
    EXPECT_EQ(CountErrors(listener, "Endless Callstack!"), 0u);
}

TEST_F(NativeStackWalkerTest, EndlessStackStopsAfterTheRepeatLimit)
{
    RecordingWalkListener listener;
    ASSERT_TRUE(Walk(s_Game->endlessId, listener));

    ASSERT_EQ(CountErrors(listener, "Endless Callstack!"), 1u);
    const RecordingWalkListener::Error& endless = *FindError(listener, "Endless Callstack!");
    // The innermost frame differs from its return address; the 1001 repeats after it are kept
    // and the 1002nd ends the walk.
    EXPECT_EQ(listener.CountFrames("SampleRecursiveFrame"), 1002u);
    EXPECT_EQ(endless.address, listener.frames.back().address);
}

TEST_F(NativeStackWalkerTest, RepeatTestOffWalksToTheFrameCap)
{
    RecordingWalkListener listener;
    ASSERT_TRUE(Walk(s_Game->endlessId, listener, 0));

    EXPECT_EQ(listener.frames.size(), size_t(NativeStackWalker::kMaxFrames));
    EXPECT_EQ(CountErrors(listener, "Endless Callstack!"), 0u);
}

TEST_F(NativeStackWalkerTest, PassWithoutFramesSendsOneClearedLast)
{
    CrashStackWalker walker(s_Game->GetProcess(), CrashStackWalker::kCrashOptions, 1000, nullptr);
    RecordingWalkListener listener;
    walker.SetListener(&listener);
    uint64_t none[1] = {0};
    ASSERT_TRUE(walker.ResolveFrames(none, 0));

    ASSERT_EQ(listener.frames.size(), 1u);
    EXPECT_EQ(listener.frames[0].kind, FrameEventKind::Last);
    EXPECT_EQ(listener.frames[0].address, 0u);
    EXPECT_EQ(listener.frames[0].symbolName, "");
    EXPECT_EQ(listener.frames[0].moduleName, "");
}

TEST_F(NativeStackWalkerTest, ZeroAddressEndsThePassWithLast)
{
    CrashStackWalker walker(s_Game->GetProcess(), CrashStackWalker::kCrashOptions, 1000, nullptr);
    RecordingWalkListener listener;
    walker.SetListener(&listener);
    const uint64_t code = s_Game->namedBegin;
    uint64_t list[3] = {code, 0, code};
    ASSERT_TRUE(walker.ResolveFrames(list, 3));

    ASSERT_EQ(listener.frames.size(), 2u);
    EXPECT_EQ(listener.frames[0].kind, FrameEventKind::First);
    EXPECT_EQ(listener.frames[1].kind, FrameEventKind::Last);
    EXPECT_EQ(listener.frames[1].address, code);
}

TEST_F(NativeStackWalkerTest, FrameOutsideEveryModuleGetsFillers)
{
    CrashStackWalker walker(s_Game->GetProcess(), CrashStackWalker::kCrashOptions, 1000, nullptr);
    RecordingWalkListener listener;
    walker.SetListener(&listener);
    // Generated code belongs to no module, and without the runtime nobody names it.
    uint64_t list[1] = {s_Game->namedBegin + 4};
    ASSERT_TRUE(walker.ResolveFrames(list, 1));

    ASSERT_EQ(listener.frames.size(), 1u);
    EXPECT_EQ(listener.frames[0].symbolName, "(function-name not available)");
    EXPECT_EQ(listener.frames[0].moduleName, "(<unknown>)");
    EXPECT_EQ(listener.frames[0].baseOfImage, 0u);
    EXPECT_FALSE(listener.frames[0].hasSymbolTypeText);
    EXPECT_EQ(listener.frames[0].debugId, "");
    ASSERT_GE(listener.errors.size(), 2u);
    EXPECT_EQ(listener.errors[0].function, "SymGetSymFromAddr64");
    EXPECT_EQ(listener.errors[1].function, "SymGetModuleInfo64");
    // The system's text is cut after its sentence.
    EXPECT_EQ(listener.errors[0].text.back(), '.');
}

size_t CountText(const std::string& text, const char* part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST_F(NativeStackWalkerTest, MissingSymbolsForceOneReloadPerPass)
{
    CrashStackWalker walker(s_Game->GetProcess(), CrashStackWalker::kCrashOptions, 1000, nullptr);
    walker.SetSymbolCacheEnabled(false);
    walker.LoadModules(false);
    RecordingWalkListener listener;
    walker.SetListener(&listener);
    uint64_t list[2] = {s_Game->namedBegin + 4, s_Game->unnamedBegin + 4};

    ASSERT_TRUE(walker.ResolveFrames(list, 2));
    EXPECT_EQ(CountText(listener.output, "SymInit: "), 1u);
    EXPECT_EQ(CountErrors(listener, "SymGetSymFromAddr64"), 2u);
    ASSERT_EQ(listener.frames.size(), 2u);
    // Without the cache every pass reloads again.
    ASSERT_TRUE(walker.ResolveFrames(list, 2));
    EXPECT_EQ(CountText(listener.output, "SymInit: "), 2u);
}

TEST_F(NativeStackWalkerTest, SymbolStillMissingAfterAReloadForcesNoOtherReload)
{
    CrashStackWalker walker(s_Game->GetProcess(), CrashStackWalker::kCrashOptions, 1000, nullptr);
    walker.LoadModules(false);
    RecordingWalkListener listener;
    walker.SetListener(&listener);
    uint64_t list[1] = {s_Game->namedBegin + 4};

    ASSERT_TRUE(walker.ResolveFrames(list, 1));
    ASSERT_TRUE(walker.ResolveFrames(list, 1));
    EXPECT_EQ(CountText(listener.output, "SymInit: "), 1u);
    // Each pass still reports the missing symbol and delivers the frame.
    EXPECT_EQ(CountErrors(listener, "SymGetSymFromAddr64"), 2u);
    EXPECT_EQ(listener.frames.size(), 2u);
}

TEST_F(NativeStackWalkerTest, UnreadableThreadYieldsNoFrameEvent)
{
    CrashStackWalker walker(s_Game->GetProcess(), CrashStackWalker::kCrashOptions, 1000, nullptr);
    walker.LoadModules(false);
    RecordingWalkListener listener;
    walker.SetListener(&listener);
    // A handle without the right to read the context.
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, s_Game->workerIds[0]);
    ASSERT_NE(thread, nullptr);
    EXPECT_FALSE(walker.WalkThread(thread));
    CloseHandle(thread);

    EXPECT_TRUE(listener.frames.empty());
    EXPECT_EQ(listener.output, "<Missing stacktrace information>\n");
    EXPECT_EQ(GetSuspendCount(s_Game->workerIds[0]), 0u);
}

TEST_F(NativeStackWalkerTest, PartlyBoundSymbolEngineIsNeverUsed)
{
    auto walker =
        std::make_unique<CrashStackWalker>(s_Game->GetProcess(), CrashStackWalker::kCrashOptions, 1000, nullptr);
    const std::wstring standIn = GetProgramBesideTests(L"DbgHelpStandIn.dll");
    walker->GetDbgHelpContext()->SetLibraryPath(standIn.c_str());
    RecordingWalkListener listener;
    walker->SetListener(&listener);
    EXPECT_FALSE(walker->LoadModules(false));

    DbgHelpContext& context = *walker->GetDbgHelpContext();
    EXPECT_EQ(context.GetLibrary(), nullptr);
    EXPECT_EQ(context.m_SymCleanup, nullptr);
    EXPECT_EQ(context.m_SymInitialize, nullptr);
    EXPECT_EQ(context.m_SymGetOptions, nullptr);
    ASSERT_FALSE(listener.errors.empty());
    EXPECT_EQ(listener.errors[0].function, "Error while initializing dbghelp.dll");

    // The walk gives up before it suspends the thread.
    HANDLE thread = StackWalkGame::OpenForWalk(s_Game->workerIds[0]);
    EXPECT_FALSE(walker->WalkThread(thread));
    CloseHandle(thread);
    EXPECT_EQ(GetSuspendCount(s_Game->workerIds[0]), 0u);
    EXPECT_TRUE(listener.frames.empty());
    EXPECT_EQ(walker->GetLockHolds(), 0);
    // Destruction must not call into the released library.
    walker.reset();
    EXPECT_FALSE(DbgHelpLock().IsHeldByCurrentThread());
}

TEST_F(NativeStackWalkerTest, FailingSetUpReachesTheListenerAndTheWalkEndsWithoutAStep)
{
    CrashStackWalker walker(s_Game->GetProcess(), CrashStackWalker::kCrashOptions, 1000, nullptr);
    const std::wstring standIn = GetProgramBesideTests(L"DbgHelpStandInFailingInit.dll");
    walker.GetDbgHelpContext()->SetLibraryPath(standIn.c_str());
    RecordingWalkListener listener;
    walker.SetListener(&listener);

    // Without SymGetLineFromAddr64 and SymGetSearchPath the engine is still usable.
    EXPECT_TRUE(walker.LoadModules(false));
    const RecordingWalkListener::Error* init = FindError(listener, "SymInitialize");
    ASSERT_NE(init, nullptr);
    // The system's sentence, cut after its final ".".
    std::string expected = GetWin32ErrorText(ERROR_ACCESS_DENIED).c_str();
    expected = expected.substr(0, expected.rfind('.') + 1);
    EXPECT_EQ(init->text, expected);
    EXPECT_EQ(init->text.back(), '.');
    EXPECT_EQ(init->address, 0u);
    EXPECT_NE(listener.output.find("SymInit: Symbol-SearchPath: '', "), std::string::npos) << listener.output;

    // A walk whose first step fails delivers one cleared Last event.
    listener.Clear();
    HANDLE thread = StackWalkGame::OpenForWalk(s_Game->workerIds[0]);
    EXPECT_TRUE(walker.WalkThread(thread));
    CloseHandle(thread);
    ASSERT_EQ(listener.frames.size(), 1u);
    EXPECT_EQ(listener.frames[0].kind, FrameEventKind::Last);
    EXPECT_EQ(listener.frames[0].address, 0u);
    EXPECT_EQ(GetSuspendCount(s_Game->workerIds[0]), 0u);
}

TEST_F(NativeStackWalkerTest, SecondLoadWithoutForceDoesNothing)
{
    CrashStackWalker walker(s_Game->GetProcess(), CrashStackWalker::kCrashOptions, 1000, nullptr);
    ASSERT_TRUE(walker.LoadModules(false));
    RecordingWalkListener listener;
    walker.SetListener(&listener);
    EXPECT_TRUE(walker.LoadModules(false));
    EXPECT_EQ(listener.output, "");
    EXPECT_TRUE(walker.LoadModules(true));
    EXPECT_NE(listener.output.find("SymInit: Symbol-SearchPath: '.;"), std::string::npos);
    const size_t game = listener.output.find("SampleGame.exe:SampleGame.exe (");
    ASSERT_NE(game, std::string::npos) << listener.output;
    // The game has no version resource: its line is the short one. The system's libraries have one.
    const std::string gameLine = listener.output.substr(game, listener.output.find('\n', game) - game);
    EXPECT_EQ(gameLine.find("fileVersion"), std::string::npos) << gameLine;
    EXPECT_NE(gameLine.find("(result: 0), SymType: '"), std::string::npos) << gameLine;
    EXPECT_NE(listener.output.find(", fileVersion: "), std::string::npos) << listener.output;
}

TEST(DbgHelpContextTest, ModuleFoldersAreRecordedOnceWithDriveRootsWhole)
{
    DbgHelpContext context(nullptr, GetCurrentProcess());
    context.AddModule("C:\\a\\x.dll", "x.dll", 0x10000, 0x1000);
    context.AddModule("C:\\a\\y.dll", "y.dll", 0x20000, 0x1000);
    context.AddModule("C:\\z.dll", "z.dll", 0x30000, 0x1000);
    context.AddModule("nofolder.dll", "nofolder.dll", 0x40000, 0x1000);
    context.AddModule(nullptr, "anonymous", 0x50000, 0x1000);

    std::vector<std::string> folders;
    for (auto& folder : context.GetFolders())
        folders.push_back(folder.key().c_str());
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string>{"C:\\", "C:\\a"}));
    ASSERT_EQ(context.GetModules().size(), 5u);
    EXPECT_STREQ(context.GetModules()[4].imagePath.c_str(), "");
    EXPECT_STREQ(context.GetModules()[4].moduleName.c_str(), "anonymous");
}
} // namespace
