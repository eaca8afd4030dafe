/*
 * Checks how a crash report is filled from stack walk events. Most cases feed hand-made events
 * through WalkThread or straight into the listener, in the order begin thread, callstack entries,
 * end thread, and then read the report the listener was given. The report must outlive the
 * listener, which writes to it through a pointer. The last test drives the same listener from a
 * real walk of a running sample game and compares the crash hashes of two copies loaded at
 * different bases.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/CrashReportWalkListener.h"

#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/CrashStackWalker.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/CrashThreadWalk.h"
#include "Runtime/VirtualFileSystem/LocalFileHandler.h"
#include "Runtime/VirtualFileSystem/VirtualFileSystem.h"
#include "Tests/Support/RebasedImage.h"
#include "Tests/Support/SampleGameRun.h"
#include "Tests/Support/StackWalkGame.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
std::string Text(const EngineString& text)
{
    return std::string(text.c_str(), text.size());
}

// Builds a native frame with every text filled that the tests look for in the report. Clearing
// comes first so that the fields not set here, such as the managed flag, hold no leftover memory;
// a test then changes just what it is about.
std::unique_ptr<CallstackEntry> Entry(uint64_t address, uint64_t base, const char* image)
{
    auto entry = std::make_unique<CallstackEntry>();
    ClearCallstackEntry(*entry);
    entry->address = address;
    entry->baseOfImage = base;
    CopyCallstackText(entry->loadedImageName, image);
    CopyCallstackText(entry->moduleName, "Game");
    CopyCallstackText(entry->debugId, "0123456789ABCDEF0123456789ABCDEF1");
    CopyCallstackText(entry->pdbPath, "C:\\build\\Game.pdb");
    CopyCallstackText(entry->symbolName, "main");
    return entry;
}

// Plays one complete thread into the listener. The name is derived from the index, so index 0
// becomes "Thread 100", and frame i lies at 0x140001000 + i, which lets a test tell from an
// address which frame was kept. With zero frames just the begin and end events are sent.
void WalkThread(StackWalkListener& listener, uint32_t index, bool crashed, uint64_t frames)
{
    listener.OnBeginThread(index, EngineString(("Thread " + std::to_string(100 + index)).c_str()), crashed);
    auto entry = Entry(0x140001000ull, 0x140000000ull, "C:\\Games\\Game.exe");
    for (uint64_t i = 0; i < frames; ++i)
    {
        // The same entry object is changed and sent again, so the listener has to take its values
        // during the call.
        entry->address = 0x140001000ull + i;
        listener.OnCallstackEntry(i == 0 ? FrameEventKind::First : FrameEventKind::Next, *entry);
    }
    listener.OnEndThread();
}

struct WalkedGame
{
    std::string crashHash;
    uint64_t gameBase = 0; // base of SampleGame's frames in the crashed thread
    uint64_t gameFrames = 0;
    uint64_t threads = 0;
};

// Starts one copy of the sample game, walks two of its worker threads (the first as the crashing
// one) the way crash processing does, and hashes the report's native crash.
WalkedGame WalkGameCopy(const std::wstring& program)
{
    WalkedGame result;
    StackWalkGame game;
    if (!game.Start(L"", L"2,12", program))
    {
        ADD_FAILURE() << "the sample game copy did not get ready";
        // The result still has zero threads and an empty hash here, so the caller's thread count
        // check fails as well.
        return result;
    }
    CrashReport report;
    CrashReportWalkListener reportListener(&report);
    StackWalkListenerList listeners;
    // The walker and the thread context both get this list, so thread events and frame events
    // reach the same report listener.
    listeners.Add(&reportListener);
    CrashStackWalker walker(game.GetProcess(), CrashStackWalker::kCrashOptions, CrashStackWalker::kCrashMaxRecursion,
                            nullptr);
    walker.LoadModules(false);
    walker.SetListener(&listeners);
    ThreadWalkContext context;
    context.listeners = &listeners;
    context.walker = &walker;
    for (size_t i = 0; i < 2; ++i)
    {
        HANDLE thread = StackWalkGame::OpenForWalk(game.workerIds[i]);
        // The index in the context is carried from one call to the next, and just the first worker
        // is flagged as crashed.
        WalkOneThread(context, thread, i == 0);
        // The handle is opened for this one walk and is closed here by the caller once the walk is
        // over.
        CloseHandle(thread);
    }
    EngineString hash(kMemString);
    report.native_crash.ComputeCrashHash(hash);
    result.crashHash = Text(hash);
    result.threads = report.native_crash.threads.size();
    // Thread 0 is the one walked as crashed. Frames of other images are skipped, so the count
    // covers the game's own code alone.
    for (const StackFrame& frame : report.native_crash.threads[0].frames)
    {
        // The report holds the image name without its extension, and the comparison ignores case.
        if (_stricmp(frame.image_name.c_str(), "SampleGame") != 0)
            continue;
        result.gameBase = frame.image_base_address;
        ++result.gameFrames;
    }
    return result;
}

// The folder the listener derives in the editor: two levels above this program's folder.
std::string EditorUserFolder()
{
    std::string folder(GetVirtualFileSystem()->GetLocalHandler()->GetExecutableFolder().data(),
                       GetVirtualFileSystem()->GetLocalHandler()->GetExecutableFolder().size());
    // Each pass cuts the text at its last slash: "C:/a/b/c" becomes "C:/a/b" and then "C:/a".
    for (int level = 0; level < 2; ++level)
        folder.resize(folder.find_last_of('/'));
    // The file system's paths use forward slashes, while the folder is compared with Windows image
    // paths, so the separators must be changed to match.
    for (char& c : folder)
    {
        if (c == '/')
            c = '\\';
    }
    return folder;
}
} // namespace

// A listener without a report must accept a full thread of events without touching the null
// pointer, and its user code folder stays empty.
TEST(CrashReportWalkListener, WithoutAReportEverythingIsIgnored)
{
    CrashReportWalkListener listener(nullptr);
    WalkThread(listener, 0, true, 3);
    EXPECT_TRUE(listener.GetUserCodeFolder().empty());
}

TEST(CrashReportWalkListener, EachWalkedThreadBecomesAThreadWithItsFrames)
{
    CrashReport report;
    CrashReportWalkListener listener(&report);
    // The flag is set by constructing the listener, before any thread has been seen.
    EXPECT_TRUE(report.has_native_crash);
    WalkThread(listener, 0, true, 2);
    WalkThread(listener, 1, false, 1);

    ASSERT_EQ(report.native_crash.threads.size(), 2u);
    const Thread& crashed = report.native_crash.threads[0];
    EXPECT_EQ(crashed.number, 0u);
    EXPECT_EQ(Text(crashed.name), "Thread 100");
    EXPECT_TRUE(crashed.crashed);
    EXPECT_EQ(uint16_t(crashed.name.label()), 113);
    ASSERT_EQ(crashed.frames.size(), 2u);
    // The second frame is used because its address differs from the thread's first one:
    // 0x140001001 less the base 0x140000000 gives the relative value 0x1001.
    const StackFrame& frame = crashed.frames[1];
    EXPECT_EQ(Text(frame.image_uuid), "0123456789ABCDEF0123456789ABCDEF1");
    EXPECT_EQ(Text(frame.image_name), "Game");
    EXPECT_EQ(Text(frame.pdb_name), "C:\\build\\Game.pdb");
    EXPECT_EQ(frame.image_base_address, 0x140000000ull);
    EXPECT_EQ(frame.absolute_pc, 0x140001001ull);
    EXPECT_EQ(frame.relative_pc, 0x1001u);
    EXPECT_FALSE(frame.managed);
    EXPECT_FALSE(frame.is_user_image);
    EXPECT_TRUE(frame.in_user_folder) << "a player marks every frame";
    EXPECT_FALSE(report.native_crash.threads[1].crashed);
}

// A Last event adds a frame even if no First came before it. A thread whose walk took no step
// therefore appears with one blank frame instead of an empty list, and that frame still counts as
// lying in the user folder.
TEST(CrashReportWalkListener, LastEventOfAWalkWithoutStepsGivesOneEmptyFrame)
{
    CrashReport report;
    CrashReportWalkListener listener(&report);
    listener.OnBeginThread(0, EngineString("Thread 1"), true);
    auto cleared = std::make_unique<CallstackEntry>();
    ClearCallstackEntry(*cleared);
    listener.OnCallstackEntry(FrameEventKind::Last, *cleared);
    listener.OnEndThread();

    ASSERT_EQ(report.native_crash.threads.size(), 1u);
    ASSERT_EQ(report.native_crash.threads[0].frames.size(), 1u);
    const StackFrame& frame = report.native_crash.threads[0].frames[0];
    EXPECT_FALSE(frame.managed);
    EXPECT_EQ(frame.absolute_pc, 0u);
    EXPECT_EQ(frame.relative_pc, 0u);
    EXPECT_EQ(Text(frame.image_name), "");
    EXPECT_TRUE(frame.in_user_folder);
}

TEST(CrashReportWalkListener, FramesAndThreadsAreCapped)
{
    CrashReport report;
    CrashReportWalkListener listener(&report);
    // Five frames more than the limit are sent. The kept ones are numbered 0 to limit - 1, so the
    // last address must be the start plus limit - 1.
    WalkThread(listener, 0, true, CrashReportWalkListener::kMaxFramesPerThread + 5);
    ASSERT_EQ(report.native_crash.threads[0].frames.size(), CrashReportWalkListener::kMaxFramesPerThread);
    EXPECT_EQ(report.native_crash.threads[0].frames.back().absolute_pc,
              0x140001000ull + CrashReportWalkListener::kMaxFramesPerThread - 1)
        << "the first frames are kept";

    // Thread 0 is already in the report, so this loop brings the total to one above the limit. The
    // last begin is the one refused, which leaves limit - 1 as the highest number.
    for (uint32_t i = 1; i < CrashReportWalkListener::kMaxThreads + 1; ++i)
        WalkThread(listener, i, false, 1);
    ASSERT_EQ(report.native_crash.threads.size(), CrashReportWalkListener::kMaxThreads);
    EXPECT_EQ(report.native_crash.threads.back().number, CrashReportWalkListener::kMaxThreads - 1);

    // After the 1025th thread was dropped, nothing of it leaks into the next event.
    listener.OnBeginThread(5000, EngineString("Thread x"), false);
    listener.OnEndThread();
    EXPECT_EQ(report.native_crash.threads.size(), CrashReportWalkListener::kMaxThreads);
}

// The listener takes frames just between a begin and its end. Stray events must neither create a
// thread nor change one that has already ended.
TEST(CrashReportWalkListener, EventsOutsideAThreadAreDroppedAndASecondBeginIsIgnored)
{
    CrashReport report;
    CrashReportWalkListener listener(&report);
    auto entry = Entry(0x10, 0x0, "C:\\x.dll");
    // No thread is open yet, so both the frame and the end event must leave the report empty.
    listener.OnCallstackEntry(FrameEventKind::First, *entry);
    listener.OnEndThread();
    EXPECT_TRUE(report.native_crash.threads.empty());

    listener.OnBeginThread(7, EngineString("Thread 7"), true);
    // Thread 7 is still open, so this begin is ignored and the next frame goes to thread 7. The
    // end event then closes it, and the Next event after that is dropped, which leaves exactly one
    // frame.
    listener.OnBeginThread(8, EngineString("Thread 8"), false);
    listener.OnCallstackEntry(FrameEventKind::First, *entry);
    listener.OnEndThread();
    listener.OnCallstackEntry(FrameEventKind::Next, *entry);
    ASSERT_EQ(report.native_crash.threads.size(), 1u);
    EXPECT_EQ(report.native_crash.threads[0].number, 7u);
    EXPECT_EQ(report.native_crash.threads[0].frames.size(), 1u);
}

// The entry carries native values as well, namely an address, a base, a debug id and a pdb path.
// The empty and zero fields expected below thus prove that these are left out for a managed frame,
// not that they were missing from the input.
TEST(CrashReportWalkListener, ManagedFrameCarriesOnlyItsDescription)
{
    CrashReport report;
    CrashReportWalkListener listener(&report);
    auto entry = Entry(0x7FF612345678ull, 0x7FF612340000ull, "C:\\Games\\mono.dll");
    entry->managed = 1;
    // The symbol name is what becomes the frame's description; the managed image path is not
    // checked in the report.
    CopyCallstackText(entry->symbolName, "Player.Update");
    CopyCallstackText(entry->managedImagePath, "C:\\Games\\Scripts.dll");
    listener.OnBeginThread(0, EngineString("Thread 1"), true);
    listener.OnCallstackEntry(FrameEventKind::First, *entry);
    listener.OnEndThread();

    const StackFrame& frame = report.native_crash.threads[0].frames[0];
    EXPECT_TRUE(frame.managed);
    EXPECT_EQ(Text(frame.managed_frame_desc), "Player.Update");
    EXPECT_EQ(Text(frame.image_uuid), "");
    EXPECT_EQ(Text(frame.image_name), "");
    EXPECT_EQ(Text(frame.pdb_name), "");
    EXPECT_EQ(frame.image_base_address, 0u);
    EXPECT_EQ(frame.absolute_pc, 0u);
    EXPECT_EQ(frame.relative_pc, 0u);
}

// The subtraction is unsigned: 0x10 - 0x20 wraps modulo 2^64 to 0xFFFFFFFFFFFFFFF0. The value is
// passed on as it is, not clamped to zero.
TEST(CrashReportWalkListener, RelativePcWrapsWhenTheBaseLiesAboveTheAddress)
{
    CrashReport report;
    CrashReportWalkListener listener(&report);
    auto entry = Entry(0x10, 0x20, "C:\\x.dll");
    listener.OnBeginThread(0, EngineString("Thread 1"), true);
    listener.OnCallstackEntry(FrameEventKind::First, *entry);
    listener.OnEndThread();
    EXPECT_EQ(report.native_crash.threads[0].frames[0].relative_pc, 0xFFFFFFFFFFFFFFF0ull);
}

TEST(CrashReportWalkListener, EditorMarksOnlyFramesInsideTheUserCodeFolder)
{
    CrashReport report;
    // The editor flag is set before the listener is constructed, and the folder can be asked for
    // before the first event.
    report.is_editor = true;
    CrashReportWalkListener listener(&report);
    const std::string folder = EditorUserFolder();
    EXPECT_EQ(Text(listener.GetUserCodeFolder()), folder);

    // The list has one image in a subfolder, one outside and one directly in the folder. The
    // outside one stands in the middle, so a mark that stuck from the frame before it would show.
    const std::vector<std::pair<std::string, bool>> images = {
        {folder + "\\Data\\x.dll", true},
        {"C:\\Windows\\System32\\ntdll.dll", false},
        {folder + "\\Editor.exe", true},
    };
    listener.OnBeginThread(0, EngineString("Thread 1"), true);
    // The temporary entry is destroyed at the end of each call, while the report is read later.
    for (const auto& [image, inside] : images)
        listener.OnCallstackEntry(FrameEventKind::Next, *Entry(0x1010, 0x1000, image.c_str()));
    listener.OnEndThread();
    const Thread& thread = report.native_crash.threads[0];
    ASSERT_EQ(thread.frames.size(), images.size());
    for (size_t i = 0; i < images.size(); ++i)
        EXPECT_EQ(thread.frames[i].in_user_folder, images[i].second) << images[i].first;
}

TEST(CrashReportWalkListener, RealWalkHashesAlikeWhenTheGameLoadsAtAnotherBase)
{
    // Two copies under the same file name, one moved to another preferred base.
    const std::wstring first = MakeTestFolder(L"WalkHashA");
    const std::wstring second = MakeTestFolder(L"WalkHashB");
    const std::wstring original = GetProgramBesideTests(L"SampleGame.exe");
    ASSERT_TRUE(CopyFileW(original.c_str(), (first + L"\\SampleGame.exe").c_str(), FALSE));
    std::string error;
    // The hash covers a report made from real addresses, so the second copy must really sit
    // elsewhere; changing its preferred base is how the test gets there.
    ASSERT_TRUE(WriteRebasedImage(original, second + L"\\SampleGame.exe", 0x150000000ull, error)) << error;

    const WalkedGame atHome = WalkGameCopy(first + L"\\SampleGame.exe");
    const WalkedGame moved = WalkGameCopy(second + L"\\SampleGame.exe");
    // Both games are local to WalkGameCopy and are gone by now, so their program files can be
    // deleted. This comes before the checks so that a failed one leaves no folders behind.
    RemoveTestFolder(first);
    RemoveTestFolder(second);

    EXPECT_EQ(atHome.threads, 2u);
    EXPECT_GT(atHome.gameFrames, 12u) << "the worker's recursion is in the report";
    EXPECT_EQ(moved.gameFrames, atHome.gameFrames);
    EXPECT_NE(atHome.gameBase, moved.gameBase) << "the copies must load at different bases";
    // Two hashes of nothing but zeros would also be equal, so that case is ruled out before the
    // two are compared.
    EXPECT_NE(atHome.crashHash, std::string(64, '0'));
    EXPECT_EQ(moved.crashHash, atHome.crashHash);
}
