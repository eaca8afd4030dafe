// The real crash handler attached to the real sample game under Wine.

#include "Tests/Support/SampleGameRun.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <psapi.h>
#include <winternl.h>

#include <string>
#include <vector>

namespace
{
bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The result ends in a blank, so callers can append the next argument directly.
std::wstring FramesFile(const std::wstring& folder, const std::string& bytes)
{
    std::wstring path = folder + L"\\frames.bin";
    EXPECT_TRUE(WriteTestFile(path, bytes));
    return L"--frames \"" + path + L"\" ";
}

// The handler started directly, attached to this test process (which never signals a crash), with
// the given standard input; its output goes to NUL.
class DirectHandler
{
public:
    // The input handle must be inheritable. It stays the caller's to close, and the caller may do
    // so as soon as the constructor returns, since the handler holds its own copy.
    explicit DirectHandler(HANDLE input)
    {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        m_Output = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                               0, nullptr);
        std::wstring handler = GetProgramBesideTests(L"VeltoCrashHandler64.exe");
        std::wstring commandLine = L"\"" + handler + L"\" --attach " + std::to_wstring(GetCurrentProcessId()) + L" 0";
        // CreateProcessW may write into the command line, so it gets a buffer of its own with a
        // closing NUL.
        std::vector<wchar_t> writable(commandLine.begin(), commandLine.end());
        writable.push_back(L'\0');
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input;
        startup.hStdOutput = m_Output;
        startup.hStdError = m_Output;
        PROCESS_INFORMATION process{};
        // When the start fails m_Process stays null. Tests check Started() first, because the
        // other methods use the handle as it is.
        if (CreateProcessW(handler.c_str(), writable.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                           &process))
        {
            CloseHandle(process.hThread);
            m_Process = process.hProcess;
        }
    }
    ~DirectHandler()
    {
        if (m_Process != nullptr)
        {
            // A test that fails halfway leaves the handler running. It is ended here so that it
            // does not outlive the test.
            if (WaitForSingleObject(m_Process, 0) != WAIT_OBJECT_0)
                TerminateProcess(m_Process, 1);
            CloseHandle(m_Process);
        }
        CloseHandle(m_Output);
    }

    bool Started() const { return m_Process != nullptr; }
    // The handler's exit code, or nothing when it still runs after timeoutMs.
    bool WaitForExit(uint32_t timeoutMs, int32_t& exitCode) const
    {
        DWORD code = 0;
        if (WaitForSingleObject(m_Process, timeoutMs) != WAIT_OBJECT_0 || !GetExitCodeProcess(m_Process, &code))
            return false;
        // The system stores exit codes unsigned. The cast gives back negative ones such as -891.
        exitCode = int32_t(code);
        return true;
    }
    // Its private bytes (the commit charge) and its working set.
    PROCESS_MEMORY_COUNTERS_EX Memory() const
    {
        PROCESS_MEMORY_COUNTERS_EX counters{};
        counters.cb = sizeof counters;
        EXPECT_TRUE(
            GetProcessMemoryInfo(m_Process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters));
        return counters;
    }
    // Its address space in use. Wine counts only touched pages as private bytes, so memory that
    // was committed but not yet touched shows here alone.
    uint64_t VirtualSize() const
    {
        using QueryFunction = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
        // Taken from ntdll at run time, which is loaded in every Windows process, so the tests
        // need no import library for it.
        auto query = reinterpret_cast<QueryFunction>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
        VM_COUNTERS counters{};
        constexpr int kProcessVmCounters = 3;
        // A failed query gives 0, which no running process has, so the caller can tell it from a
        // real size.
        if (query == nullptr || query(m_Process, kProcessVmCounters, &counters, sizeof counters, nullptr) != 0)
            return 0;
        return counters.VirtualSize;
    }

private:
    HANDLE m_Process = nullptr;
    HANDLE m_Output = INVALID_HANDLE_VALUE;
};

// A pipe whose read end the handler inherits as its standard input.
struct InputPipe
{
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    InputPipe()
    {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        EXPECT_TRUE(CreatePipe(&read, &write, &inheritable, 0));
        // The handler must not inherit the write end. With a copy of its own, it would never see
        // the pipe end when the test closes this one.
        SetHandleInformation(write, HANDLE_FLAG_INHERIT, 0);
    }
    ~InputPipe()
    {
        CloseWriteEnd();
        CloseHandle(read);
    }
    void Write(const std::string& bytes)
    {
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(write, bytes.data(), DWORD(bytes.size()), &written, nullptr));
    }
    // Waits until the reader has taken every byte written so far.
    bool WaitUntilRead() const
    {
        // Polls for about 10 seconds. That the pipe is empty shows only that the bytes were taken,
        // not that the handler has finished with them.
        for (int i = 0; i < 1000; ++i)
        {
            // Starts at 1 so that a failed peek does not look like an empty pipe.
            DWORD waiting = 1;
            if (PeekNamedPipe(read, nullptr, 0, nullptr, &waiting, nullptr) && waiting == 0)
                return true;
            Sleep(10);
        }
        return false;
    }
    void CloseWriteEnd()
    {
        if (write != nullptr)
            CloseHandle(write);
        // Makes a second call harmless: a test may close this end itself before the destructor
        // does.
        write = nullptr;
    }
};

class AttachModeTest : public ::testing::Test
{
protected:
    void SetUp() override { m_Folder = MakeTestFolder(L"AttachMode"); }
    void TearDown() override { RemoveTestFolder(m_Folder); }

    // No window, and the crash folder in the test's own folder.
    std::wstring QuietCrashMessages() const
    {
        // Ends in a blank like FramesFile, so the two can be put in front of further arguments.
        return L"--message \"SetShowDialog|false\" --message \"SetCrashReportPath|" + m_Folder + L"\" ";
    }

    std::wstring m_Folder;
};

TEST_F(AttachModeTest, BadArgumentsAreUsageErrors)
{
    struct Case
    {
        const wchar_t* gameArguments;
        const char* why;
    };
    // The numbers lie just past the limits: 4294967295 is the largest 32-bit value and
    // 18446744073709551615 the largest 64-bit one. Signs, hexadecimal and blanks are refused
    // although common number parsers accept them.
    const Case cases[] = {
        {L"--attach-args \"1 2 3\"", "an extra positional argument"},
        {L"--attach-args \"4294967296 0\"", "a process ID of 2^32"},
        {L"--attach-args \"-1 0\"", "a process ID with a sign"},
        {L"--attach-args \"0x10 0\"", "a process ID in hexadecimal"},
        {L"--attach-args \"\\\" 12\\\" 0\"", "a process ID with a leading blank"},
        {L"--attach-args \"12 18446744073709551616\"", "an address of 2^64"},
        {L"--attach-args \"12\"", "a missing address"},
        {L"--handler-args --bogus", "an unknown option"},
        {L"--handler-args \"--terminate --terminate\"", "two adjacent copies of an option"},
        {L"--handler-args \"--console --console\"", "two adjacent copies of a common option"},
    };
    for (const Case& c : cases)
    {
        SampleGameRun run = RunSampleGame(std::wstring(c.gameArguments) + L" wait");
        ASSERT_TRUE(run.handlerEnded) << c.why;
        // The code for usage errors. It differs from -899 and -898 below, where the arguments were
        // read but attaching failed.
        EXPECT_EQ(run.handlerExitCode, -900) << c.why;
        EXPECT_TRUE(Contains(run.output, "Usage: ")) << c.why << "\n" << run.output;
        EXPECT_TRUE(Contains(run.output, " <process ID> <shared region address>\n")) << c.why;
    }
}

TEST_F(AttachModeTest, ProcessThatCannotBeOpenedEndsWithMinus899)
{
    // An empty process ID parses as 0, which names no process that can be opened.
    for (const wchar_t* attachArguments : {L"\"\\\"\\\" 0\"", L"\"4000000000 0\""})
    {
        // 4000000000 still fits in 32 bits, so it passes the argument check that refuses 2^32 and
        // fails only when the process is opened.
        SampleGameRun run = RunSampleGame(std::wstring(L"--attach-args ") + attachArguments + L" wait");
        ASSERT_TRUE(run.handlerEnded);
        EXPECT_EQ(run.handlerExitCode, -899) << run.output;
        EXPECT_TRUE(Contains(run.output, "Couldn't attach to process PID ")) << run.output;
    }
}

TEST_F(AttachModeTest, EventThatCannotBeCreatedEndsWithMinus898)
{
    SampleGameRun run = RunSampleGame(L"--terminate-name-taken wait");
    ASSERT_TRUE(run.handlerEnded);
    EXPECT_EQ(run.handlerExitCode, -898) << run.output;
    EXPECT_TRUE(Contains(run.output, "Couldn't create shared event for PID ")) << run.output;
}

TEST_F(AttachModeTest, GameExitEndsTheWatchWithZeroAndLogsTheGameCode)
{
    SampleGameRun run = RunSampleGame(L"exit 7");
    ASSERT_TRUE(run.handlerEnded);
    // The two codes are separate: the game's 7 appears in the handler's log, while the handler
    // itself reports 0 because it saw no crash.
    EXPECT_EQ(run.gameExitCode, 7);
    EXPECT_EQ(run.handlerExitCode, 0);
    EXPECT_TRUE(Contains(run.output, " exited with code 7\n")) << run.output;
    EXPECT_TRUE(Contains(run.output, "VeltoCrashHandler: Crash handling completed successfully\n"));
}

// mimalloc is set up in the handler: what it prints (here its statistics at exit, which the
// environment may ask for) reaches the handler's log, and the run ends as usual.
TEST_F(AttachModeTest, HandlerRunsWithTheAllocatorInPlace)
{
    // Set in this process so that the game, and through it the handler, inherits them. They are
    // removed before the first assertion, since a failure there would otherwise leave them set for
    // later tests.
    SetEnvironmentVariableW(L"MIMALLOC_SHOW_STATS", L"1");
    SetEnvironmentVariableW(L"MIMALLOC_LARGE_OS_PAGES", L"1");
    SampleGameRun run = RunSampleGame(L"exit 3");
    SetEnvironmentVariableW(L"MIMALLOC_SHOW_STATS", nullptr);
    SetEnvironmentVariableW(L"MIMALLOC_LARGE_OS_PAGES", nullptr);

    ASSERT_TRUE(run.handlerEnded);
    EXPECT_EQ(run.gameExitCode, 3);
    EXPECT_EQ(run.handlerExitCode, 0);
    EXPECT_TRUE(Contains(run.output, "VeltoCrashHandler: Crash handling completed successfully\n")) << run.output;
    EXPECT_TRUE(Contains(run.output, "reserved:")) << run.output;
    EXPECT_FALSE(Contains(run.output, "Mimalloc fatal error")) << run.output;
}

TEST_F(AttachModeTest, TerminateEventEndsTheWatchWithZero)
{
    SampleGameRun run = RunSampleGame(L"--message \"SetAppName|Sample\" terminate");
    ASSERT_TRUE(run.handlerEnded);
    EXPECT_EQ(run.handlerExitCode, 0);
    // The number in brackets counts the parts of the message, here its name and one value. The
    // line ends in a blank before the line break.
    EXPECT_TRUE(Contains(run.output, "Message payload [2]: 'SetAppName' 'Sample' \n")) << run.output;
}

TEST_F(AttachModeTest, OptionsAreAcceptedInAnyLetterCase)
{
    SampleGameRun run =
        RunSampleGame(L"--handler-args \"--TERMINATE --Wait-For-User --skip-MINIDUMP-collection\" terminate");
    ASSERT_TRUE(run.handlerEnded);
    // An option that was not recognised would give the usage error -900 instead.
    EXPECT_EQ(run.handlerExitCode, 0) << run.output;
}

TEST_F(AttachModeTest, ClosedPipeEndsTheWatchWithZeroAfterEveryMessage)
{
    SampleGameRun run = RunSampleGame(L"--message \"SetVendor|Studio\" --message \"SetInfo|1.2.3\" close-pipe");
    ASSERT_TRUE(run.handlerEnded);
    EXPECT_EQ(run.handlerExitCode, 0);
    // The end of the pipe ends the watch, but messages sent before it must still be handled first.
    EXPECT_TRUE(Contains(run.output, "'SetVendor' 'Studio'")) << run.output;
    EXPECT_TRUE(Contains(run.output, "'SetInfo' '1.2.3'")) << run.output;
}

TEST_F(AttachModeTest, FramesSplitAtAnyByteBoundaryArriveWhole)
{
    // The lengths are given because a plain string literal would stop at its first NUL. The first
    // payload is 10 + 1 + 10 + 1 = 22 bytes. The second is 11 + 1 + 3 + 1 + 5 = 21 and has no
    // closing NUL, so its last argument ends where the payload ends.
    std::string stream = MakeFrame(std::string("SetAppName\0Split Game\0", 22)) +
                         MakeFrame(std::string("SetMetaData\0Key\0Value", 21)) + MakeFrame(std::string());
    for (const wchar_t* chunk : {L"1", L"3", L"7"})
    {
        // Chunks of 1 byte put a break between any two bytes. Chunks of 3 and 7 fall across the
        // 8-byte lengths and the payloads at changing places.
        SampleGameRun run = RunSampleGame(FramesFile(m_Folder, stream) + L"--chunk " + chunk + L" close-pipe");
        ASSERT_TRUE(run.handlerEnded);
        EXPECT_EQ(run.handlerExitCode, 0);
        EXPECT_TRUE(Contains(run.output, "Message payload [2]: 'SetAppName' 'Split Game' \n")) << run.output;
        // The value is user data: only its length reaches the log.
        EXPECT_TRUE(Contains(run.output, "Message payload [3]: 'SetMetaData' 'Key' '<5 bytes>' \n")) << run.output;
        EXPECT_FALSE(Contains(run.output, "Value"));
        // A zero-length message is one empty argument.
        EXPECT_TRUE(Contains(run.output, "Message payload [1]: '' \n")) << run.output;
        EXPECT_TRUE(Contains(run.output, "Corrupt message sent to crash handler: Unknown message\n"));
    }
}

TEST_F(AttachModeTest, LengthOverTheLimitFailsTheReaderWithMinus891)
{
    std::string stream = MakeFrame(std::string("SetInfo\0before\0", 15));
    // The length comes as 8 bytes, lowest first, so this announces 0x80000000 or 2147483648 bytes.
    // That is one more than the 0x7FFFFFFF used in HugeAnnouncedLengthIsNotReservedUpFront, which
    // is accepted.
    stream += std::string("\x00\x00\x00\x80\x00\x00\x00\x00", 8) + std::string("SetInfo\0never\0", 14);
    SampleGameRun run = RunSampleGame(FramesFile(m_Folder, stream) + L"wait");
    ASSERT_TRUE(run.handlerEnded);
    EXPECT_EQ(run.handlerExitCode, -891) << run.output;
    EXPECT_TRUE(Contains(run.output, "'SetInfo' 'before'"));
    // After a refused length the reader cannot know where the next message starts, so nothing
    // behind it may be taken for one.
    EXPECT_FALSE(Contains(run.output, "never"));
    EXPECT_TRUE(Contains(run.output, "Inter-process communication between Velto and the crash handler prematurely "
                                     "exited with code 13\n"))
        << run.output;
    EXPECT_TRUE(Contains(run.output, "VeltoCrashHandler: Crash handling completed with error code -891\n"));
}

TEST_F(AttachModeTest, PipeBrokenInMidPayloadDeliversNothingAndEndsWithZero)
{
    std::string stream = MakeFrame(std::string("SetInfo\0whole\0", 14));
    // Announces 0x40 = 64 bytes but sends only 11 before the pipe closes.
    stream += std::string("\x40\x00\x00\x00\x00\x00\x00\x00", 8) + std::string("SetInfo\0cut", 11);
    SampleGameRun run = RunSampleGame(FramesFile(m_Folder, stream) + L"close-pipe");
    ASSERT_TRUE(run.handlerEnded);
    // A pipe that ends inside a message counts as a normal end, unlike the refused length above.
    // Only the incomplete message is lost.
    EXPECT_EQ(run.handlerExitCode, 0);
    EXPECT_TRUE(Contains(run.output, "'SetInfo' 'whole'"));
    EXPECT_FALSE(Contains(run.output, "cut")) << run.output;
}

TEST_F(AttachModeTest, MessageOfManyNulsCostsOneReportAndTheNextMessageStillArrives)
{
    // Each NUL ends an argument, so 1 MiB of them would make 1048576 empty ones.
    std::string stream = MakeFrame(std::string(1024 * 1024, '\0')) + MakeFrame(std::string("SetInfo\0after\0", 14));
    SampleGameRun run = RunSampleGame(FramesFile(m_Folder, stream) + L"close-pipe");
    ASSERT_TRUE(run.handlerEnded);
    EXPECT_EQ(run.handlerExitCode, 0);
    EXPECT_TRUE(Contains(run.output, "Corrupt message sent to crash handler: Too many parameters\n")) << run.output;
    EXPECT_TRUE(Contains(run.output, "'SetInfo' 'after'")) << run.output;
    // Listing the arguments one by one would take far more than 16 KiB, so this shows that the
    // message was reported once and not spelled out.
    EXPECT_LT(run.output.size(), 16u * 1024);
}

TEST_F(AttachModeTest, HugeAnnouncedLengthIsNotReservedUpFront)
{
    // 2 GiB announced and 16 bytes sent: while the rest is pending the handler holds memory for
    // what arrived, not for what was announced; closing the pipe then ends the watch normally.
    InputPipe input;
    // Declared after the pipe and therefore destroyed before it, so the handler is gone when the
    // pipe's read end closes.
    DirectHandler handler(input.read);
    ASSERT_TRUE(handler.Started());
    input.Write(MakeFrame(std::string("SetInfo\0before\0", 15)));
    ASSERT_TRUE(input.WaitUntilRead());
    // The bytes have left the pipe, but the handler may still be working on the message. The pause
    // lets its memory settle before the first measurement.
    Sleep(200);
    PROCESS_MEMORY_COUNTERS_EX before = handler.Memory();
    uint64_t virtualBefore = handler.VirtualSize();

    // The length bytes give 0x7FFFFFFF = 2147483647, the largest value below the refused 2^31.
    // With 16 bytes sent the message stays incomplete and the handler keeps waiting for the rest.
    input.Write(std::string("\xFF\xFF\xFF\x7F\x00\x00\x00\x00", 8) + std::string(16, 'x'));
    ASSERT_TRUE(input.WaitUntilRead());
    Sleep(500);
    PROCESS_MEMORY_COUNTERS_EX pending = handler.Memory();
    uint64_t virtualPending = handler.VirtualSize();
    // 64 MiB leaves room for ordinary growth, yet is a small part of the 2 GiB that reserving the
    // announced length would add.
    const uint64_t kAllowed = 64 * 1024 * 1024;
    EXPECT_LT(pending.PrivateUsage, before.PrivateUsage + kAllowed)
        << before.PrivateUsage << " -> " << pending.PrivateUsage;
    EXPECT_LT(pending.WorkingSetSize, before.WorkingSetSize + kAllowed)
        << before.WorkingSetSize << " -> " << pending.WorkingSetSize;
    // VirtualSize gives 0 when its query fails, and the comparison below would then mean nothing.
    EXPECT_NE(virtualBefore, 0u);
    EXPECT_LT(virtualPending, virtualBefore + kAllowed) << virtualBefore << " -> " << virtualPending;

    // This was the last write handle, so the handler now sees the end of the pipe in the middle of
    // the message.
    input.CloseWriteEnd();
    int32_t exitCode = 99;
    ASSERT_TRUE(handler.WaitForExit(20000, exitCode));
    EXPECT_EQ(exitCode, 0);
}

// Reading from NUL reports the end of the data at once, so the handler must treat an input that
// never held a message like a closed pipe.
TEST_F(AttachModeTest, NulStandardInputEndsTheStreamAndTheWatchWithZero)
{
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE nul =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(nul, INVALID_HANDLE_VALUE);
    DirectHandler handler(nul);
    CloseHandle(nul);
    ASSERT_TRUE(handler.Started());
    int32_t exitCode = 99;
    ASSERT_TRUE(handler.WaitForExit(20000, exitCode));
    EXPECT_EQ(exitCode, 0);
}

TEST_F(AttachModeTest, MissingStandardInputEndsWithMinus892)
{
    SampleGameRun run = RunSampleGame(L"--no-pipe wait");
    ASSERT_TRUE(run.handlerEnded);
    // No input at all is an error with its own code, while an input that ends at once, as in the
    // test above, is a normal end.
    EXPECT_EQ(run.handlerExitCode, -892) << run.output;
    EXPECT_TRUE(Contains(run.output, "Invalid pipe specified for STDIN.\n"));
}

TEST_F(AttachModeTest, CrashEventReachesCrashProcessingAndTheWatchGoesOn)
{
    // The game's time-out is set to 10 seconds so that the handler's answer has time to arrive
    // before it.
    SampleGameRun run = RunSampleGame(QuietCrashMessages() + L"--timeout-ms 10000 crash continue");
    ASSERT_TRUE(run.handlerEnded);
    // The code of an access violation. The handler logs the same 32 bits as a signed number:
    // 3221225477 - 4294967296 = -1073741819.
    EXPECT_EQ(uint32_t(run.gameExitCode), 0xC0000005u);
    EXPECT_TRUE(Contains(run.output, "writing minidump\n")) << run.output;
    // A game that goes on is answered rather than left to its own time-out.
    EXPECT_TRUE(Contains(run.output, "crash response signalled\n")) << run.output;
    // Back to waiting after the crash: the game's own exit then ends the watch.
    EXPECT_TRUE(Contains(run.output, " exited with code -1073741819\n")) << run.output;
    // A crash that was handled is no failure of the handler, so its own code stays 0.
    EXPECT_EQ(run.handlerExitCode, 0);
}

class LogFileEndToEndTest : public AttachModeTest
{
protected:
    void SetUp() override
    {
        // Comes first because it creates m_Folder, which the variable then names as the place for
        // the handler's logs.
        AttachModeTest::SetUp();
        SetEnvironmentVariableW(L"VELTO_CRASH_HANDLER_LOGS_DIR", m_Folder.c_str());
    }
    void TearDown() override
    {
        // Removed before the folder is, so that no later run is pointed at a folder that is gone.
        SetEnvironmentVariableW(L"VELTO_CRASH_HANDLER_LOGS_DIR", nullptr);
        AttachModeTest::TearDown();
    }

    // The log files in the folder; with a process ID, only that process's. An attach run that ends
    // well relaunches the handler in upload mode, whose own log may still be open when the game's
    // run returns.
    std::vector<std::wstring> LogFiles(uint32_t processId = 0) const
    {
        std::vector<std::wstring> names;
        // The underscores on both sides keep process 12 from matching the log of process 112 or
        // 123.
        const std::wstring pid = L"_" + std::to_wstring(processId) + L"_";
        WIN32_FIND_DATAW entry;
        // The search matches names only, so a directory with a fitting name would be listed as
        // well.
        HANDLE search = FindFirstFileW((m_Folder + L"\\VeltoCrashHandler_*.log").c_str(), &entry);
        if (search == INVALID_HANDLE_VALUE)
            return names;
        do
        {
            if (processId == 0 || std::wstring(entry.cFileName).find(pid) != std::wstring::npos)
                names.push_back(entry.cFileName);
        } while (FindNextFileW(search, &entry));
        FindClose(search);
        return names;
    }

    // A failed assertion in here ends only this function. The calling test records the failure and
    // goes on.
    void MakeLogFile(const std::wstring& name, int64_t ageSeconds)
    {
        std::wstring path = m_Folder + L"\\" + name;
        ASSERT_TRUE(WriteTestFile(path, "old run\n"));
        // The right to write attributes is all that SetFileTime needs.
        HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        ULARGE_INTEGER time{{now.dwLowDateTime, now.dwHighDateTime}};
        // File times count 100 ns units, 10000000 to the second, so an age of 3600 seconds takes
        // off 36000000000. The subtraction needs the joined 64-bit value, since it can borrow from
        // the high half.
        time.QuadPart -= uint64_t(ageSeconds) * 10000000ull;
        FILETIME then{time.LowPart, time.HighPart};
        // Only the time of the last write is moved back. The creation time stays that of the test
        // run, so the age has to be read from the last write.
        ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &then));
        CloseHandle(file);
    }
};

TEST_F(LogFileEndToEndTest, RunWithoutCrashDeletesItsLog)
{
    // The option's mixed case must not matter here either.
    SampleGameRun run = RunSampleGame(L"--handler-args --ENABLE-file-log terminate");
    ASSERT_TRUE(run.handlerEnded);
    EXPECT_EQ(run.handlerExitCode, 0);
    // Asks for this process's logs only, because other handler processes may write to the same
    // folder.
    EXPECT_TRUE(LogFiles(run.handlerProcessId).empty());
}

TEST_F(LogFileEndToEndTest, RunThatSawACrashKeepsItsLogUnderTheAttachName)
{
    SampleGameRun run =
        RunSampleGame(QuietCrashMessages() + L"--handler-args --enable-file-log --timeout-ms 1500 crash");
    ASSERT_TRUE(run.handlerEnded);
    std::vector<std::wstring> logs = LogFiles(run.handlerProcessId);
    ASSERT_EQ(logs.size(), 1u) << run.output;
    std::wstring prefix = L"VeltoCrashHandler_attach_" + std::to_wstring(run.handlerProcessId) + L"_";
    EXPECT_EQ(logs[0].rfind(prefix, 0), 0u);
    // The time stamp: "YYYY-MM-DD_hhmmssmmm", then ".log".
    EXPECT_EQ(logs[0].size(), prefix.size() + 20 + 4);

    std::string text;
    ASSERT_TRUE(ReadTestFile(m_Folder + L"\\" + logs[0], text));
    // The file holds CR LF where the captured output of the other tests has a plain line break.
    EXPECT_TRUE(Contains(text, "writing minidump\r\n")) << text;
    // Text mode: every line ends in CR LF.
    EXPECT_TRUE(Contains(text, "completed successfully\r\n")) << text;
}

TEST_F(LogFileEndToEndTest, AttachWrittenWithACapitalSelectsAttachModeButNamesTheLogUpload)
{
    // The mode word comes from a case-sensitive search of the raw command line.
    SampleGameRun run = RunSampleGame(
        QuietCrashMessages() + L"--attach-option --Attach --handler-args --enable-file-log --timeout-ms 1500 crash");
    ASSERT_TRUE(run.handlerEnded);
    // The minidump shows that the option was accepted in this spelling and that the handler did
    // attach.
    EXPECT_TRUE(Contains(run.output, "writing minidump\n")) << run.output;
    std::vector<std::wstring> logs = LogFiles(run.handlerProcessId);
    ASSERT_EQ(logs.size(), 1u) << run.output;
    // The name is all that differs: the search for the lower-case word misses "--Attach", so the
    // log is named as an upload although the run was an attach run.
    EXPECT_EQ(logs[0].rfind(L"VeltoCrashHandler_upload_", 0), 0u);
}

TEST_F(LogFileEndToEndTest, LogsOlderThanADayAreDeletedAndYoungerOnesKept)
{
    // Age and name both decide. The first file is two days old and has the handler's prefix, so it
    // goes. The second is an hour old and stays, and the third is as old as the first but does not
    // match the prefix.
    MakeLogFile(L"VeltoCrashHandler_attach_1_old.log", 2 * 86400);
    MakeLogFile(L"VeltoCrashHandler_upload_2_young.log", 3600);
    MakeLogFile(L"Other_3_old.log", 2 * 86400);
    // A directory whose name fits the pattern must survive the clean-up too.
    ASSERT_TRUE(CreateDirectoryW((m_Folder + L"\\VeltoCrashHandler_dir.log").c_str(), nullptr));

    SampleGameRun run = RunSampleGame(L"--handler-args --enable-file-log terminate");
    ASSERT_TRUE(run.handlerEnded);

    std::vector<std::wstring> logs = LogFiles();
    EXPECT_EQ(GetFileAttributesW((m_Folder + L"\\VeltoCrashHandler_attach_1_old.log").c_str()),
              INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(GetFileAttributesW((m_Folder + L"\\VeltoCrashHandler_upload_2_young.log").c_str()),
              INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(GetFileAttributesW((m_Folder + L"\\Other_3_old.log").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(GetFileAttributesW((m_Folder + L"\\VeltoCrashHandler_dir.log").c_str()), INVALID_FILE_ATTRIBUTES);
}
} // namespace
