#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/CrashStackWalker.h"
#include "Core/StringConversion.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/CrashThreadWalk.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/DbgHelpLock.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/StructuredExceptionGuard.h"
#include "Tests/Support/LogText.h"
#include "Tests/Support/PeImageBuilder.h"
#include "Tests/Support/RecordingWalkListener.h"
#include "Tests/Support/SampleGameRun.h"
#include "Tests/Support/StackWalkGame.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
using namespace OutOfProcessMono;

constexpr uint8_t kManagedGuid[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                      0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
// The text form of the GUID above followed by the age 2. The first three GUID fields are stored
// with the low byte first, so 10 32 54 76 prints as 76543210; the last eight bytes print in stored
// order.
constexpr const char* kManagedDebugId = "76543210BA98FEDC0123456789ABCDEF2";

const wchar_t* const kRuntimes[] = {
    L"MonoStandIn.dll",
    L"MonoStandInNoInit.dll",
    L"MonoStandInNoTables.dll",
    L"MonoStandInNoDetails.dll",
    L"MonoStandInUnreadable.dll",
    L"MonoStandInHugeCount.dll",
    L"MonoStandInLoopingCursor.dll",
    L"MonoStandInFault.dll",
    L"MonoStandInThrow.dll",
    L"MonoStandInUnterminated.dll",
    L"MonoStandInEndlessCursor.dll",
    L"MonoStandInReversedRange.dll",
    L"MonoStandInManyTables.dll",
    L"MonoStandInInitFault.dll",
    L"MonoStandInTableFault.dll",
};

// The game loads every stand-in runtime, so each is one of its modules; its named method reports
// a generated image with a CodeView record.
class CrashStackWalkerTest : public ::testing::Test
{
protected:
    // Builds what the whole suite shares. The image file has to exist before the game starts,
    // since its path goes into the game's command line. The outcome of the start is just stored
    // here; SetUp turns a failed start into a failure of each test.
    static void SetUpTestSuite()
    {
        s_Folder = new std::wstring(MakeTestFolder(L"CrashStackWalker"));
        s_ManagedImage = new std::wstring(*s_Folder + L"\\Enemy.dll");
        WriteTestFile(*s_ManagedImage,
                      BuildPeImage({PeDebugEntry{2, MakeCodeViewRecord(kManagedGuid, 2, "C:\\build\\Enemy.pdb")}}));
        // Paths are quoted because the folders may contain spaces.
        std::wstring options = L"--managed-image \"" + *s_ManagedImage + L"\"";
        for (const wchar_t* runtime : kRuntimes)
            options += L" --runtime \"" + GetProgramBesideTests(runtime) + L"\"";
        s_Game = new StackWalkGame();
        s_Started = s_Game->Start(options);
    }
    // The game is deleted before the folder that holds the image it was given.
    static void TearDownTestSuite()
    {
        delete s_Game;
        RemoveTestFolder(*s_Folder);
        delete s_Folder;
        delete s_ManagedImage;
    }
    void SetUp() override { ASSERT_TRUE(s_Started) << "the sample game did not get ready"; }

    // Loads a runtime as crash processing does; the status, and the reader when it loaded.
    static int32_t OpenRuntime(const std::wstring& path, std::unique_ptr<RuntimeReader>& reader,
                               uint64_t context = UINT64_MAX)
    {
        HMODULE library = nullptr;
        int32_t status = LoadRuntimeLibrary(s_Game->GetProcess(), path.c_str(), library);
        // An early return leaves the reader null. That is how callers tell a library that was not
        // loaded from one whose tables could not be read.
        if (status != kStatusLoaded)
            return status;
        InitializeRuntime(library, s_Game->GetProcess());
        // UINT64_MAX stands for "use the game's own context". Zero cannot play that role, because
        // one test passes zero on purpose to walk without a context.
        reader = std::make_unique<RuntimeReader>(library, s_Game->GetProcess(),
                                                 context == UINT64_MAX ? s_Game->runtimeContext : context);
        // The reader is already handed out when the tables are read, so a failure here returns an
        // error status together with a reader that has no tables.
        return ReadMonoFunctionTables(*reader, s_Game->firstTableCursor);
    }

    // The load status is dropped. A non-null reader proves that the library was loaded, not that
    // its tables were read.
    static std::unique_ptr<RuntimeReader> Runtime(const wchar_t* name, uint64_t context = UINT64_MAX)
    {
        std::unique_ptr<RuntimeReader> reader;
        OpenRuntime(GetProgramBesideTests(name), reader, context);
        return reader;
    }

    // The frames of the generated-code thread walked with the runtime.
    static RecordingWalkListener WalkGenerated(RuntimeReader* reader)
    {
        RecordingWalkListener listener;
        // The walker keeps using the reader during the walk, so the caller's reader must stay
        // alive until this function returns.
        CrashStackWalker walker(s_Game->GetProcess(), CrashStackWalker::kCrashOptions, 1000, reader);
        walker.LoadModules(false);
        // Both preparations come before the walk: the modules for naming native frames, and the
        // generated code so that the walk can get through it.
        walker.RegisterManagedCode();
        walker.SetListener(&listener);
        HANDLE thread = StackWalkGame::OpenForWalk(s_Game->generatedId);
        EXPECT_TRUE(WalkThreadSafely(walker, thread));
        CloseHandle(thread);
        return listener;
    }

    // Keeps the order of the walk, so index 0 is the innermost managed frame.
    static std::vector<RecordingWalkListener::Frame> ManagedFrames(const RecordingWalkListener& listener)
    {
        std::vector<RecordingWalkListener::Frame> managed;
        for (const auto& frame : listener.frames)
            if (frame.managed != 0)
                managed.push_back(frame);
        return managed;
    }

    static StackWalkGame* s_Game;
    static bool s_Started;
    static std::wstring* s_Folder;
    static std::wstring* s_ManagedImage;
};

StackWalkGame* CrashStackWalkerTest::s_Game = nullptr;
bool CrashStackWalkerTest::s_Started = false;
std::wstring* CrashStackWalkerTest::s_Folder = nullptr;
std::wstring* CrashStackWalkerTest::s_ManagedImage = nullptr;

TEST_F(CrashStackWalkerTest, LoadStatusOfEachRuntime)
{
    // A copy that the game never loaded.
    const std::wstring stranger = *s_Folder + L"\\MonoStandIn.dll";
    ASSERT_TRUE(CopyFileW(GetProgramBesideTests(L"MonoStandIn.dll").c_str(), stranger.c_str(), FALSE));
    // A null text in logged means that the log is not checked. The table count is compared for
    // failed loads too, where a missing reader counts as zero tables.
    struct Case
    {
        std::wstring path;
        int32_t status;
        size_t tables;
        const char* logged = nullptr;
    };
    // The good runtime and its copy share content and file name, so just the path tells them
    // apart. A cursor that repeats or runs on without end must stop with a status instead of
    // hanging, while a single reversed range is skipped and the load still succeeds, with no
    // tables left.
    const Case cases[] = {
        {GetProgramBesideTests(L"MonoStandIn.dll"), kStatusLoaded, 1},
        {GetProgramBesideTests(L"MonoStandInNoDetails.dll"), kStatusLoaded, 1},
        {L"", kStatusNoPath, 0},
        {GetProgramBesideTests(L"MonoStandInNoInit.dll"), kStatusNotLoadable, 0},
        {stranger, kStatusNotLoadable, 0, "is not loaded by the game"},
        {*s_Folder + L"\\Missing.dll", kStatusNoFile, 0},
        {L"MonoStandIn.dll", kStatusNoFile, 0, "refused the relative path"},
        {GetProgramBesideTests(L"MonoStandInNoTables.dll"), kStatusNoTableExports, 0},
        {GetProgramBesideTests(L"MonoStandInLoopingCursor.dll"), kStatusNoTableExports, 0, "repeats"},
        {GetProgramBesideTests(L"MonoStandInEndlessCursor.dll"), kStatusNoTableExports, 0, "more than 4096"},
        {GetProgramBesideTests(L"MonoStandInReversedRange.dll"), kStatusLoaded, 0, "skipped function table"},
        {GetProgramBesideTests(L"MonoStandInUnreadable.dll"), kStatusReadFailed, 0},
        {GetProgramBesideTests(L"MonoStandInHugeCount.dll"), kStatusReadFailed, 0},
    };
    for (const Case& c : cases)
    {
        LogText log;
        // A fresh reader for each case, so that one left by the case before cannot supply the
        // table count.
        std::unique_ptr<RuntimeReader> reader;
        EXPECT_EQ(OpenRuntime(c.path, reader), c.status) << ConvertWideToUtf8(c.path);
        if (c.logged != nullptr)
        {
            EXPECT_NE(log.Text().find(c.logged), std::string::npos) << ConvertWideToUtf8(c.path) << ": " << log.Text();
        }
        EXPECT_EQ(reader ? reader->GetTables().size() : 0u, c.tables) << ConvertWideToUtf8(c.path);
    }
}

TEST_F(CrashStackWalkerTest, LoadingEndsInAStatusWhenTheRuntimeFaultsOrNamesTooManyEntries)
{
    // The reader column is separate from the status because a failed load may still hand out a
    // reader.
    struct Case
    {
        const wchar_t* runtime;
        int32_t status;
        bool reader;
        size_t tables;
        const char* logged;
    };
    const Case cases[] = {
        {L"MonoStandIn.dll", kStatusLoaded, true, 1, nullptr},
        // Eight tables at the per-table cap: the fifth passes the cap on all of them together.
        {L"MonoStandInManyTables.dll", kStatusReadFailed, true, 0, "function tables hold more than 4194304 entries"},
        {L"MonoStandInInitFault.dll", kStatusNotLoadable, false, 0,
         "Exception 0xC0000005 while loading the scripting runtime"},
        {L"MonoStandInTableFault.dll", kStatusReadFailed, false, 0,
         "Exception 0xC0000005 while loading the scripting runtime"},
    };
    for (const Case& c : cases)
    {
        LogText log;
        std::unique_ptr<RuntimeReader> reader;
        // The whole load runs in one call here, unlike OpenRuntime, which takes the steps one by
        // one. An access violation in the runtime's own code must come back as a status and a null
        // reader. Passing the total entry cap keeps the reader but also discards the tables that
        // were still below the cap.
        const int32_t status = LoadRuntime(s_Game->GetProcess(), GetProgramBesideTests(c.runtime).c_str(),
                                           s_Game->runtimeContext, s_Game->firstTableCursor, reader);
        const std::string name = ConvertWideToUtf8(std::wstring(c.runtime));
        EXPECT_EQ(status, c.status) << name << ": " << log.Text();
        ASSERT_EQ(reader != nullptr, c.reader) << name;
        if (reader)
            EXPECT_EQ(reader->GetTables().size(), c.tables) << name;
        if (c.logged != nullptr)
            EXPECT_NE(log.Text().find(c.logged), std::string::npos) << name << ": " << log.Text();
    }
}

// Ranges include their begin and exclude their end. An address in the middle of an entry finds
// that entry, a gap between entries gives null although the table covers it, and codeEnd itself is
// already outside.
TEST_F(CrashStackWalkerTest, TablesHoldTheGeneratedCode)
{
    const auto reader = Runtime(L"MonoStandIn.dll");
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->GetTables().size(), 1u);
    const FunctionTable& table = reader->GetTables()[0];
    EXPECT_EQ(table.begin, s_Game->codeBegin);
    EXPECT_EQ(table.end, s_Game->codeEnd);
    ASSERT_EQ(table.entries.size(), 2u);
    EXPECT_EQ(reader->FindEntry(s_Game->namedBegin + 3), &table.entries[0]);
    EXPECT_EQ(reader->FindEntry(s_Game->unnamedBegin), &table.entries[1]);
    // Inside the range but in no entry; outside every range.
    EXPECT_EQ(reader->FindEntry(s_Game->namedEnd + 4), nullptr);
    EXPECT_EQ(reader->FindEntry(s_Game->codeEnd), nullptr);
    // The callback form receives the reader as an integer and must find the same entry as
    // FindEntry. The process handle plays no part in this lookup, so null will do.
    EXPECT_EQ(LookupFunctionEntry(nullptr, s_Game->unnamedBegin, reinterpret_cast<ULONG64>(reader.get())),
              &table.entries[1]);
}

TEST_F(CrashStackWalkerTest, ManagedFramesAreNamedThroughTheRuntime)
{
    const auto reader = Runtime(L"MonoStandIn.dll");
    ASSERT_TRUE(reader);
    const RecordingWalkListener listener = WalkGenerated(reader.get());
    const auto managed = ManagedFrames(listener);

    // The unnamed method is the innermost of the two, called by the named one. The first frame
    // thus shows the fallback texts and the second the details that come from the runtime and the
    // image file.
    ASSERT_EQ(managed.size(), 2u);
    EXPECT_EQ(managed[0].symbolName, "<unknown class>.<unknown method>");
    EXPECT_EQ(managed[0].moduleName, "Mono JIT Code");
    EXPECT_GE(managed[0].address, s_Game->unnamedBegin);
    EXPECT_LT(managed[0].address, s_Game->unnamedEnd);
    EXPECT_EQ(managed[0].managedImagePath, "");
    EXPECT_EQ(managed[1].symbolName, "Enemy.Update");
    EXPECT_EQ(managed[1].managedImagePath, ConvertWideToUtf8(*s_ManagedImage));
    EXPECT_EQ(managed[1].pdbPath, "C:\\build\\Enemy.pdb");
    EXPECT_EQ(managed[1].debugId, kManagedDebugId);
    // A managed frame has no native module base and, here, no source line, so both stay zero.
    EXPECT_EQ(managed[1].baseOfImage, 0u);
    EXPECT_EQ(managed[1].lineNumber, 0u);
    // The walk unwound through the generated code to the native frames that called it.
    EXPECT_EQ(listener.CountFrames("SampleGeneratedCallee"), 1u);
    EXPECT_EQ(listener.CountFrames("GeneratedThread"), 1u);
}

// With a context of zero the runtime cannot name a method, so both frames get the fallback texts
// and no debug id. They are still recognized as managed because their addresses lie in the
// function tables.
TEST_F(CrashStackWalkerTest, WithoutRuntimeContextFramesAreKnownFromTheTables)
{
    const auto reader = Runtime(L"MonoStandIn.dll", 0);
    ASSERT_TRUE(reader);
    const auto managed = ManagedFrames(WalkGenerated(reader.get()));

    ASSERT_EQ(managed.size(), 2u);
    for (const auto& frame : managed)
    {
        EXPECT_EQ(frame.symbolName, "<unknown class>.<unknown method>");
        EXPECT_EQ(frame.moduleName, "Mono JIT Code");
        EXPECT_EQ(frame.debugId, "");
    }
}

// Missing detail exports cost the names, not the walk: both generated frames are marked and the
// native caller beyond them is still reached.
TEST_F(CrashStackWalkerTest, RuntimeWithoutFrameDetailsStillMarksGeneratedFrames)
{
    const auto reader = Runtime(L"MonoStandInNoDetails.dll");
    ASSERT_TRUE(reader);
    const RecordingWalkListener listener = WalkGenerated(reader.get());

    EXPECT_EQ(ManagedFrames(listener).size(), 2u);
    EXPECT_EQ(listener.CountFrames("GeneratedThread"), 1u);
}

TEST_F(CrashStackWalkerTest, UnterminatedRuntimeTextsAreCutToTheirFields)
{
    const auto reader = Runtime(L"MonoStandInUnterminated.dll");
    ASSERT_TRUE(reader);
    LogText log;
    const RecordingWalkListener listener = WalkGenerated(reader.get());

    ASSERT_FALSE(listener.frames.empty());
    const auto& frame = listener.frames[0];
    EXPECT_EQ(frame.managed, 1u);
    // The runtime supplies texts without a terminator. Each must stop at 1023 characters, one less
    // than the field, with nothing of a neighbouring field running into it.
    EXPECT_EQ(frame.moduleName, std::string(1023, 'd'));
    EXPECT_EQ(frame.symbolName, std::string(1023, 'c'));
    EXPECT_EQ(frame.managedImagePath, std::string(1023, 'i'));
    // The cut path names no readable image, so the lookup of its PDB data fails. That is logged as
    // a warning, and the frame is still delivered.
    EXPECT_NE(log.Text().find("WARNING:  Failed to resolve PDB info for iii"), std::string::npos);
}

// The guard is the walk's last line: whatever fails inside it, the thread runs on and the lock
// is free for the next walk.
void ExpectWalkerLeftNothingBehind(const CrashStackWalker& walker, DWORD threadId)
{
    // Four views of the same cleanup: the thread's real suspend count, the walker's own count of
    // lock holds, the thread it believes it has suspended, and the lock itself. A thread left
    // suspended would also spoil later tests that walk the same game.
    EXPECT_EQ(GetSuspendCount(threadId), 0u) << "the thread was left suspended";
    EXPECT_EQ(walker.GetLockHolds(), 0);
    EXPECT_EQ(walker.GetSuspendedThread(), nullptr);
    EXPECT_FALSE(DbgHelpLock().IsHeldByCurrentThread());
}

TEST_F(CrashStackWalkerTest, FaultInTheRuntimeEndsTheWalkAndIsCounted)
{
    const auto reader = Runtime(L"MonoStandInFault.dll");
    ASSERT_TRUE(reader);
    CrashStackWalker walker(s_Game->GetProcess(), CrashStackWalker::kCrashOptions, 1000, reader.get());
    walker.LoadModules(false);
    RecordingWalkListener listener;
    walker.SetListener(&listener);
    // The counter runs for the whole process and other tests raise it too, so the check is for one
    // more than the value taken here.
    const uint64_t caught = GetCaughtStructuredExceptionCount();
    LogText log;
    HANDLE thread = StackWalkGame::OpenForWalk(s_Game->workerIds[0]);
    EXPECT_FALSE(WalkThreadSafely(walker, thread));
    CloseHandle(thread);

    EXPECT_EQ(GetCaughtStructuredExceptionCount(), caught + 1);
    EXPECT_NE(log.Text().find("Exception 0xC0000005 during stack walk\n"), std::string::npos) << log.Text();
    // The fault comes before the first frame is reported, so the listener has received nothing.
    EXPECT_TRUE(listener.frames.empty());
    ExpectWalkerLeftNothingBehind(walker, s_Game->workerIds[0]);
}

TEST_F(CrashStackWalkerTest, FaultWhileTheThreadIsSuspendedResumesIt)
{
    CrashStackWalker walker(s_Game->GetProcess(), CrashStackWalker::kCrashOptions, 1000, nullptr);
    walker.LoadModules(false);
    // A table lookup that faults, as a corrupt table would, while StackWalk64 unwinds.
    walker.SetCodeRangeLookup(CodeRangeLookup{[](void*, uint64_t) -> const RUNTIME_FUNCTION*
                                              {
                                                  // Reading through a volatile keeps the compiler from
                                                  // seeing the constant address, so the read stays in
                                                  // the program. Nothing is mapped at 0x10, and the
                                                  // access raises 0xC0000005.
                                                  volatile uint64_t nowhere = 0x10;
                                                  return *reinterpret_cast<RUNTIME_FUNCTION* const*>(uint64_t(nowhere));
                                              },
                                              nullptr, nullptr});
    LogText log;
    HANDLE thread = StackWalkGame::OpenForWalk(s_Game->workerIds[1]);
    EXPECT_FALSE(WalkThreadSafely(walker, thread));
    CloseHandle(thread);

    EXPECT_NE(log.Text().find("Exception 0xC0000005 during stack walk\n"), std::string::npos) << log.Text();
    ExpectWalkerLeftNothingBehind(walker, s_Game->workerIds[1]);
    // The symbol engine is usable again by the next walk.
    RecordingWalkListener listener;
    // The second walker is created while the failed one still exists, so the recovery cannot
    // depend on the first one's destructor.
    CrashStackWalker next(s_Game->GetProcess(), CrashStackWalker::kCrashOptions, 1000, nullptr);
    next.SetListener(&listener);
    thread = StackWalkGame::OpenForWalk(s_Game->workerIds[1]);
    EXPECT_TRUE(WalkThreadSafely(next, thread));
    CloseHandle(thread);
    // All 40 recursive frames must be there, which shows a complete walk of the thread that was
    // suspended when the fault struck.
    EXPECT_EQ(listener.CountFrames("SampleDeepFrame"), 40u);
}

// The exception code differs from the access violation in the tests above, so the guard must catch
// more than memory faults and clean up in the same way.
TEST_F(CrashStackWalkerTest, ReadFailureInsideTheRuntimeEndsTheWalk)
{
    const auto reader = Runtime(L"MonoStandInThrow.dll");
    ASSERT_TRUE(reader);
    CrashStackWalker walker(s_Game->GetProcess(), CrashStackWalker::kCrashOptions, 1000, reader.get());
    walker.LoadModules(false);
    LogText log;
    HANDLE thread = StackWalkGame::OpenForWalk(s_Game->workerIds[2]);
    EXPECT_FALSE(WalkThreadSafely(walker, thread));
    CloseHandle(thread);

    EXPECT_NE(log.Text().find("Exception 0x20474343 during stack walk\n"), std::string::npos) << log.Text();
    ExpectWalkerLeftNothingBehind(walker, s_Game->workerIds[2]);
}

TEST_F(CrashStackWalkerTest, WalkOneThreadBracketsTheWalkAndRecordsFailure)
{
    const auto faulty = Runtime(L"MonoStandInFault.dll");
    ASSERT_TRUE(faulty);
    CrashStackWalker good(s_Game->GetProcess(), CrashStackWalker::kCrashOptions, 1000, nullptr);
    CrashStackWalker bad(s_Game->GetProcess(), CrashStackWalker::kCrashOptions, 1000, faulty.get());
    RecordingWalkListener listener;
    // One context serves both walks: it starts at thread index 0 with success assumed, and the
    // calls below update it.
    ThreadWalkContext context{&listener, &good, 0, true};
    HANDLE first = StackWalkGame::OpenForWalk(s_Game->workerIds[0]);
    HANDLE second = StackWalkGame::OpenForWalk(s_Game->workerIds[1]);
    LogText log;

    WalkOneThread(context, first, true);
    EXPECT_TRUE(context.allWalksSucceeded);
    // Just the walker is swapped; the index and the success flag carry over from the first walk.
    context.walker = &bad;
    WalkOneThread(context, second, false);
    CloseHandle(first);
    CloseHandle(second);

    EXPECT_FALSE(context.allWalksSucceeded);
    // The index also moves on after a failed walk, so a later thread would not reuse the number.
    EXPECT_EQ(context.threadIndex, 2u);
    ASSERT_EQ(listener.begins.size(), 2u);
    EXPECT_EQ(listener.begins[0], "0 Thread " + std::to_string(s_Game->workerIds[0]) + " crashed");
    EXPECT_EQ(listener.begins[1], "1 Thread " + std::to_string(s_Game->workerIds[1]));
    // The failed walk gets its end event too, so a listener is not left with an open thread.
    EXPECT_EQ(listener.ends, 2);
    EXPECT_NE(log.Text().find("Exception encountered during stack walk of thread " +
                              std::to_string(s_Game->workerIds[1]) + "\n"),
              std::string::npos);
}
} // namespace
