/*
 * Feeds a crash-details collector through its listener callbacks and checks the two parallel
 * records it builds: a plain one, and one whose names are hashed or left out. Most tests send
 * hand-made callstack entries between a begin-thread and an end-thread call; the last one walks
 * two threads of a live sample process. The exception has to be set first, because it makes the
 * thread entry that later frames are added to, and frames outside the crashing thread's begin and
 * end are ignored. Frames refer to modules by index, so the module lists of both records must keep
 * the same order.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/QVRCrashDetails.h"

#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/CrashStackWalker.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/CrashThreadWalk.h"
#include "Tests/Support/FileSystemFixtures.h"
#include "Tests/Support/StackWalkGame.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

namespace
{
// Copies by pointer and size, so a zero inside the text would show up in a comparison instead of
// cutting the text short.
std::string Text(const EngineString& text)
{
    return std::string(text.c_str(), text.size());
}

// The exception is built as a Windows EXCEPTION_RECORD and copied in as raw bytes, so the target
// field needs room for the whole structure. Everything not set here stays zero.
SharedCrashData CrashRecord(uint32_t threadId, uint32_t code, uint64_t address)
{
    SharedCrashData record{};
    record.crashingThreadId = threadId;
    EXCEPTION_RECORD exception{};
    exception.ExceptionCode = code;
    // This flag is not zero, yet the SetException test expects exception_flags to be 0: the
    // collector does not carry the flags over.
    exception.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    exception.ExceptionAddress = reinterpret_cast<void*>(uintptr_t(address));
    memcpy(record.exceptionRecord, &exception, sizeof(exception));
    return record;
}

// The tests fill this with brace lists, so the order of the fields matters: swapping two text
// fields would still compile and put names in the wrong place. The pointers are borrowed and must
// outlive the call to Entry.
struct EntryFields
{
    const char* debugId;
    const char* managedImage;
    const char* module;
    const char* image;
    uint64_t address;
    uint32_t managed;
    const char* symbol;
};

std::unique_ptr<CallstackEntry> Entry(const EntryFields& fields)
{
    auto entry = std::make_unique<CallstackEntry>();
    // Clearing has to come before the copies, or it would wipe them.
    ClearCallstackEntry(*entry);
    CopyCallstackText(entry->debugId, fields.debugId);
    CopyCallstackText(entry->managedImagePath, fields.managedImage);
    CopyCallstackText(entry->moduleName, fields.module);
    CopyCallstackText(entry->loadedImageName, fields.image);
    CopyCallstackText(entry->symbolName, fields.symbol);
    entry->address = fields.address;
    // Rounds the address down to a 64 KB boundary, where Windows places images: 0x140001000 and
    // 0x140002000 both give 0x140000000. The ull suffix keeps the upper half of the address in the
    // mask.
    entry->baseOfImage = fields.address & ~0xFFFFull;
    entry->managed = fields.managed;
    return entry;
}

class QVRCrashDetailsTest : public ::testing::Test
{
protected:
    // Replays the calls that a walk of the crashing thread makes. Each entry is a temporary that
    // dies when its callback returns, so the collector must have taken what it needs by then.
    void Collect(std::initializer_list<EntryFields> frames)
    {
        m_Details.SetException(CrashRecord(4242, 0xC0000005u, 0x140001234ull));
        m_Details.OnBeginThread(0, EngineString("Thread 4242"), true);
        for (const EntryFields& fields : frames)
            m_Details.OnCallstackEntry(FrameEventKind::Next, *Entry(fields));
        m_Details.OnEndThread();
    }

    QVRCrashDetails m_Details;
};
} // namespace

TEST_F(QVRCrashDetailsTest, ConstructionSetsTheRecordsIdentity)
{
    // Taken after the fixture has built m_Details, so the record's time stamp, in milliseconds
    // since the epoch, can be at most equal to it.
    const uint64_t now = uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    const CrashDetailsData& data = m_Details.GetData();
    EXPECT_LE(data.timestamp, now);
    // Allows one minute between construction and this test. Adding on the left avoids an unsigned
    // subtraction, which would wrap if the stamp were the later one.
    EXPECT_GT(data.timestamp + 60000, now);
    EXPECT_EQ(Text(data.arch), "x86_64");
    EXPECT_EQ(Text(data.version), "3.6.0");
    EXPECT_FALSE(m_Details.IsCollecting());
}

TEST_F(QVRCrashDetailsTest, CiJobIdIsTakenFromTheEnvironmentAtConstruction)
{
    // The fixture's m_Details already exists at this point, so only withJob can see the variable;
    // the empty id checked below shows that the environment is not read again later.
    _putenv("VORANT_JOB_ID=nightly-9");
    QVRCrashDetails withJob;
    // An empty value removes the variable from the environment, so objects built by later tests do
    // not pick it up.
    _putenv("VORANT_JOB_ID=");
    EXPECT_EQ(Text(withJob.GetData().ci.job_id), "nightly-9");
    EXPECT_TRUE(m_Details.GetData().ci.job_id.empty());
}

TEST_F(QVRCrashDetailsTest, SetExceptionMakesTheOneThreadEntryOfBothLists)
{
    m_Details.SetException(CrashRecord(4242, 0xC0000005u, 0x140001234ull));
    const CrashDetailsData& data = m_Details.GetData();
    ASSERT_EQ(data.hashed_threads.size(), 1u);
    ASSERT_EQ(data.plain_threads.size(), 1u);
    // Both lists get the same numbers here; hashing concerns names only.
    for (const ThreadInfoData* thread : {&data.hashed_threads[0], &data.plain_threads[0]})
    {
        EXPECT_EQ(thread->thread_id, 4242u);
        // The code has its top bit set. Passed through a signed 32-bit value it would become
        // 0xFFFFFFFFC0000005.
        EXPECT_EQ(thread->exception_code, 0xC0000005u) << "widened without sign extension";
        EXPECT_EQ(thread->exception_flags, 0u);
        EXPECT_EQ(thread->exception_address, 0x140001234ull);
        EXPECT_TRUE(thread->stacktrace.empty());
    }
    EXPECT_EQ(m_Details.GetCrashingThreadId(), 4242u);
}

TEST_F(QVRCrashDetailsTest, ModulesAreNumberedInTheOrderTheirFirstFrameWasSeen)
{
    // Covers three ways to find a module's key: the debug id for Game, the module name for
    // kernel32, and the managed image path for the script frame, whose module name is only a
    // placeholder.
    Collect({
        {"AAAA1", "", "Game", "C:\\Games\\Game.exe", 0x140001000ull, 0, "main"},
        {"AAAA1", "", "Game", "C:\\Games\\Game.exe", 0x140002000ull, 0, "run"},
        {"", "", "kernel32", "C:\\Windows\\System32\\kernel32.dll", 0x7FF800001000ull, 0, "BaseThreadInitThunk"},
        {"", "C:\\Games\\Scripts.dll", "(<unknown>)", "", 0x2A000010ull, 1, "Player.Update"},
        {"", "", "kernel32", "C:\\Windows\\System32\\kernel32.dll", 0x7FF800002000ull, 0, "other"},
    });
    const CrashDetailsData& data = m_Details.GetData();
    ASSERT_EQ(data.hashed_modules.size(), 3u);
    ASSERT_EQ(data.plain_modules.size(), 3u);
    EXPECT_EQ(Text(data.plain_modules[0].code_file), "Game.exe");
    EXPECT_EQ(Text(data.plain_modules[1].code_file), "kernel32.dll") << "keyed by module name without debug id";
    EXPECT_EQ(Text(data.plain_modules[2].code_file), "Scripts.dll") << "a managed frame keyed by its image path";
    for (uint64_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(data.hashed_modules[i].index, i);
        EXPECT_EQ(data.plain_modules[i].index, i);
        // Only the length is checked: 64 characters whatever the input, while the plain names are
        // 8 to 12 long.
        EXPECT_EQ(Text(data.hashed_modules[i].code_file).size(), 64u) << "hashed names in the hashed list";
    }

    // Frames 0 and 1 share a debug id and get module 0, kernel32 becomes 1, Scripts.dll becomes 2,
    // and the last frame finds kernel32 again at 1.
    const uint32_t expected[] = {0, 0, 1, 2, 1};
    for (const ThreadInfoData* thread : {&data.hashed_threads[0], &data.plain_threads[0]})
    {
        ASSERT_EQ(thread->stacktrace.size(), 5u);
        for (size_t i = 0; i < 5; ++i)
            EXPECT_EQ(thread->stacktrace[i].module_index, expected[i]) << i;
        EXPECT_EQ(thread->stacktrace[0].instruction_addr, 0x140001000ull) << "innermost first";
    }
    EXPECT_EQ(Text(data.plain_threads[0].stacktrace[0].function_name), "main");
    // A native function name is left empty in the hashed list, while the managed name of frame 3
    // is kept as a hash.
    EXPECT_EQ(Text(data.hashed_threads[0].stacktrace[0].function_name), "");
    EXPECT_EQ(Text(data.hashed_threads[0].stacktrace[3].function_name).size(), 64u);
}

TEST_F(QVRCrashDetailsTest, AllZeroDebugIdDoesNotMergeModules)
{
    // Modules without a CodeView record get a debug id of zeros from the symbol engine.
    const char* zeros = "000000000000000000000000000000000";
    // Were the shared id used as the key, all three frames would land in one module. The module
    // names tell them apart instead, so frames 0 and 2 get index 0 and ntdll gets 1.
    Collect({
        {zeros, "", "Game", "C:\\Games\\Game.exe", 0x140001000ull, 0, "main"},
        {zeros, "", "ntdll", "C:\\Windows\\System32\\ntdll.dll", 0x7FF900001000ull, 0, "RtlUserThreadStart"},
        {zeros, "", "Game", "C:\\Games\\Game.exe", 0x140002000ull, 0, "run"},
    });
    const CrashDetailsData& data = m_Details.GetData();
    ASSERT_EQ(data.plain_modules.size(), 2u);
    EXPECT_EQ(Text(data.plain_modules[1].code_file), "ntdll.dll");
    EXPECT_EQ(Text(data.plain_modules[1].debug_id), zeros) << "the id itself is kept";
    EXPECT_EQ(data.plain_threads[0].stacktrace[2].module_index, 0u);
}

TEST_F(QVRCrashDetailsTest, EntryWithoutAnyKeyIsDroppedWithAWarning)
{
    LogCapture log;
    // The first entry must leave neither a module nor a frame behind, and must not stop the second
    // from being collected.
    Collect({
        {"", "", "", "", 0, 0, ""},
        {"AAAA1", "", "Game", "C:\\Games\\Game.exe", 0x140001000ull, 0, "main"},
    });
    const CrashDetailsData& data = m_Details.GetData();
    EXPECT_EQ(data.hashed_modules.size(), 1u);
    EXPECT_EQ(data.plain_threads[0].stacktrace.size(), 1u);
    ASSERT_EQ(log.Lines().size(), 1u);
    // rfind with position 0 tests for a prefix, so the rest of the warning may vary.
    EXPECT_EQ(log.Lines()[0].rfind("WARNING: QVRCrashDetails::OnCallstackEntry: No valid key for entry: ", 0), 0u)
        << log.Lines()[0];
}

TEST_F(QVRCrashDetailsTest, OnlyTheCrashingThreadsFramesAreCollected)
{
    // The same entry is sent four times below and only the third may be kept: the first comes
    // before the exception is set, the second on another thread, the fourth after the thread has
    // ended.
    auto entry = Entry({"AAAA1", "", "Game", "C:\\Games\\Game.exe", 0x140001000ull, 0, "main"});
    // Before the crash record: nothing to collect into, even on the crashing thread.
    m_Details.OnBeginThread(0, EngineString("Thread 1"), true);
    m_Details.OnCallstackEntry(FrameEventKind::First, *entry);
    m_Details.OnEndThread();
    EXPECT_TRUE(m_Details.GetData().hashed_modules.empty());

    m_Details.SetException(CrashRecord(4242, 0xC0000005u, 0));
    m_Details.OnBeginThread(0, EngineString("Thread 17"), false);
    m_Details.OnCallstackEntry(FrameEventKind::First, *entry);
    m_Details.OnEndThread();
    m_Details.OnBeginThread(1, EngineString("Thread 4242"), true);
    EXPECT_TRUE(m_Details.IsCollecting());
    m_Details.OnCallstackEntry(FrameEventKind::First, *entry);
    m_Details.OnEndThread();
    EXPECT_FALSE(m_Details.IsCollecting());
    m_Details.OnCallstackEntry(FrameEventKind::Next, *entry);

    EXPECT_EQ(m_Details.GetData().hashed_threads[0].stacktrace.size(), 1u);
    EXPECT_EQ(m_Details.GetData().plain_threads[0].stacktrace.size(), 1u);
}

TEST_F(QVRCrashDetailsTest, ClearedLastEntryLogsAndIsDropped)
{
    LogCapture log;
    m_Details.SetException(CrashRecord(4242, 0xC0000005u, 0));
    m_Details.OnBeginThread(0, EngineString("Thread 4242"), true);
    auto cleared = std::make_unique<CallstackEntry>();
    ClearCallstackEntry(*cleared);
    // Collecting is on at this point, so the entry is dropped for having no key and not because of
    // its thread.
    m_Details.OnCallstackEntry(FrameEventKind::Last, *cleared);
    m_Details.OnEndThread();
    EXPECT_TRUE(m_Details.GetData().plain_threads[0].stacktrace.empty());
    EXPECT_EQ(log.Lines().size(), 1u);
}

TEST_F(QVRCrashDetailsTest, RealWalkCollectsOnlyTheCrashingThreadWithItsModules)
{
    StackWalkGame game;
    ASSERT_TRUE(game.Start(L"", L"2,6")) << "the sample game did not get ready";
    m_Details.SetException(CrashRecord(game.workerIds[1], 0xC0000005u, 0));
    StackWalkListenerList listeners;
    listeners.Add(&m_Details);
    CrashStackWalker walker(game.GetProcess(), CrashStackWalker::kCrashOptions, CrashStackWalker::kCrashMaxRecursion,
                            nullptr);
    walker.LoadModules(false);
    walker.SetListener(&listeners);
    ThreadWalkContext context;
    context.listeners = &listeners;
    context.walker = &walker;
    // Both workers are walked with the same listener, but only the second is flagged as crashing,
    // matching the id given to SetException. Frames of the first must not appear.
    for (size_t i = 0; i < 2; ++i)
    {
        HANDLE thread = StackWalkGame::OpenForWalk(game.workerIds[i]);
        WalkOneThread(context, thread, i == 1);
        CloseHandle(thread);
    }

    const CrashDetailsData& data = m_Details.GetData();
    const ThreadInfoData& plain = data.plain_threads[0];
    const ThreadInfoData& hashed = data.hashed_threads[0];
    ASSERT_GT(plain.stacktrace.size(), 6u);
    ASSERT_EQ(hashed.stacktrace.size(), plain.stacktrace.size());
    ASSERT_EQ(data.hashed_modules.size(), data.plain_modules.size());
    size_t gameFrames = 0;
    for (size_t i = 0; i < plain.stacktrace.size(); ++i)
    {
        const BaseStackFrameData& frame = plain.stacktrace[i];
        // An assertion that ends the test, because the index is used to access the module list a
        // few lines below.
        ASSERT_LT(frame.module_index, data.plain_modules.size());
        EXPECT_EQ(hashed.stacktrace[i].module_index, frame.module_index);
        EXPECT_EQ(hashed.stacktrace[i].instruction_addr, frame.instruction_addr);
        EXPECT_TRUE(hashed.stacktrace[i].function_name.empty()) << "native names stay out of the hashed copy";
        const ModuleData& module = data.plain_modules[frame.module_index];
        // Compared without regard to letter case, as Windows does with file names.
        if (_stricmp(module.code_file.c_str(), "SampleGame.exe") == 0)
        {
            ++gameFrames;
            EXPECT_GE(frame.instruction_addr, module.image_addr);
        }
    }
    EXPECT_GT(gameFrames, 6u) << "the crashing worker's recursion";
    for (uint64_t i = 0; i < data.plain_modules.size(); ++i)
    {
        EXPECT_EQ(data.plain_modules[i].index, i);
        EXPECT_EQ(data.hashed_modules[i].image_addr, data.plain_modules[i].image_addr);
        EXPECT_EQ(Text(data.hashed_modules[i].code_file).size(), 64u) << Text(data.plain_modules[i].code_file);
    }
    // The innermost frame is collected first, so its module must be number 0; modules taken from
    // the first worker's walk could break this.
    EXPECT_EQ(plain.stacktrace[0].module_index, 0u) << "numbered from the innermost frame";
    EXPECT_FALSE(m_Details.IsCollecting());
}
