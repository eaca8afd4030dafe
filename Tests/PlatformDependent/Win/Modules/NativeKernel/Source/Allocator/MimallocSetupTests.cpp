/*
 * Checks that the mimalloc options the program fixes hold whatever the environment says, and that
 * the allocator's error and output hooks write to the program's log. Environment values have to be
 * in place before a process starts, so one test in the parent launches this same program again
 * with hostile values and a filter that selects the child suite. A marker variable tells the two
 * runs apart, and the child tests skip themselves without it. The parent then judges the child by
 * its exit code and captured output. The child tests share the recorded lines and run in the order
 * written, which matters to the one that needs a process without a log stream.
 */
#include "PlatformDependent/Win/Modules/NativeKernel/Source/Allocator/MimallocSetup.h"

#include "Core/LogOutput.h"
#include "Tests/Support/LogText.h"
#include "Tests/Support/SampleGameRun.h"

#include <gtest/gtest.h>
#include <mimalloc.h>
#include <string>
#include <vector>
#include <windows.h>

namespace
{
// The child run of this program: the environment of the parent test below.
constexpr wchar_t kChildVariable[] = L"VELTO_MIMALLOC_SETUP_CHILD";

// With a null buffer the call returns the size the value needs, so "1" gives 2 and a variable that
// is not set gives 0.
bool IsChildRun()
{
    return GetEnvironmentVariableW(kChildVariable, nullptr, 0) != 0;
}

// What the environment asks of mimalloc in the child: the opposite of every fixed option, and a
// value for one option that follows the environment.
struct EnvironmentValue
{
    const wchar_t* name;
    const wchar_t* value;
};
const EnvironmentValue kChildEnvironment[] = {
    {L"MIMALLOC_EAGER_COMMIT", L"1"},
    {L"MIMALLOC_LARGE_OS_PAGES", L"1"},
    {L"MIMALLOC_RESERVE_OS_MEMORY", L"65536"},
    {L"MIMALLOC_DECOMMIT_DELAY", L"7"},
    {L"MIMALLOC_SEGMENT_DECOMMIT_DELAY", L"7"},
    {L"MIMALLOC_MAX_WARNINGS", L"7"},
    {kChildVariable, L"1"},
};

std::vector<std::string> g_ChildLines; // written by the child's log callback on the test's thread
// What the callback returns. The tests set it to true before a LogPrintf that has to bring the log
// stream into being.
bool g_ChildLinesGoOn = false;

bool RecordChildLine(int, const char* text, int length)
{
    g_ChildLines.emplace_back(text, size_t(length));
    return g_ChildLinesGoOn;
}

// The tests compare the joined text because mimalloc may hand over one line in several pieces.
std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line;
    return text;
}

// Runs this test program again with the child environment, its output into a file.
std::string RunChild(const wchar_t* filter, DWORD& exitCode)
{
    const std::wstring folder = MakeTestFolder(L"MimallocSetup");
    const std::wstring outputPath = folder + L"\\child.txt";
    // The handle must be inheritable, or the child could not write to the file as its standard
    // output.
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE output = CreateFileW(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The path is quoted because it may contain blanks. The string is not const, since
    // CreateProcessW may write into the command line it is given.
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" --gtest_filter=" + filter;

    // The child gets a copy of this process's environment, so the values are set just before the
    // start and removed right after it. Left in place, the marker would make later tests here take
    // themselves for the child.
    for (const EnvironmentValue& variable : kChildEnvironment)
        SetEnvironmentVariableW(variable.name, variable.value);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION process = {};
    const BOOL started =
        CreateProcessW(self, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    for (const EnvironmentValue& variable : kChildEnvironment)
        SetEnvironmentVariableW(variable.name, nullptr);
    CloseHandle(output);

    // Stays in place when the child could not be started, so that a failed start is not read as
    // exit code 0.
    exitCode = 0xFFFFFFFF;
    if (started)
    {
        // A child that hangs for a minute is ended with a code other than 0, which fails the
        // caller's check instead of blocking the whole run.
        if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0)
            TerminateProcess(process.hProcess, 9999);
        GetExitCodeProcess(process.hProcess, &exitCode);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    std::string text;
    ReadTestFile(outputPath, text);
    RemoveTestFolder(folder);
    return text;
}

TEST(MimallocSetupTests, OptionsStayFixedWhateverTheEnvironmentSays)
{
    if (IsChildRun())
        GTEST_SKIP() << "the child run checks the options itself";
    DWORD exitCode = 0;
    const std::string output = RunChild(L"MimallocSetupInChild.*", exitCode);
    EXPECT_EQ(exitCode, 0u) << output;
    // The count is that of the MimallocSetupInChild tests and has to change with them. The exit
    // code alone is not enough, because gtest also returns 0 when tests skip themselves or the
    // filter matches none.
    EXPECT_NE(output.find("[  PASSED  ] 3 tests."), std::string::npos) << output;
    EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
}

TEST(MimallocSetupTests, SetUpBeforeTheProgramStarts)
{
    // Nothing in this test sets mimalloc up, so the values must already be in force when the test
    // runs.
    EXPECT_TRUE(IsMimallocSetUp());
    for (const FixedMimallocOption& fixed : kFixedMimallocOptions)
        EXPECT_EQ(mi_option_get(mi_option_t(fixed.option)), fixed.value) << fixed.name;
}

TEST(MimallocSetupTests, ErrorTextsFollowTheCode)
{
    struct Case
    {
        int code;
        const char* text;
    };
    // The last two codes have no text of their own and check the fallback.
    const Case cases[] = {
        {11, "Double free was detected"},
        {12, "Not enough memory available to satisfy the request."},
        {14, "Corrupted free list or meta-data was detected"},
        {22, "Trying to free or re-allocate an invalid pointer."},
        {132, "Too large a request. The count and size parameters are too large."},
        {0, "Internal error"},
        {75, "Internal error"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(MimallocErrorText(c.code), c.text) << c.code;
}

TEST(MimallocSetupTests, ErrorReportReachesTheLogAndTheProgramGoesOn)
{
    LogText log;
    // One byte more than the largest request mimalloc accepts. It is volatile so that the compiler
    // cannot judge the size at compile time.
    volatile size_t tooLarge = size_t(PTRDIFF_MAX) + 1;
    void* block = mi_malloc(tooLarge);
    EXPECT_EQ(block, nullptr);
    // mimalloc may go on to report that it found no memory either; the first report is the size.
    EXPECT_EQ(log.Text().rfind("Mimalloc fatal error (132): Too large a request. The count and size parameters are "
                               "too large.\n",
                               0),
              0u)
        << log.Text();

    log.Clear();
    MimallocErrorHook(14, nullptr);
    MimallocErrorHook(14, nullptr); // each report runs to its end, so the next one is made too
    EXPECT_EQ(log.Text(), "Mimalloc fatal error (14): Corrupted free list or meta-data was detected\n"
                          "Mimalloc fatal error (14): Corrupted free list or meta-data was detected\n");
}

// The child run, in a fresh process whose environment asks for other option values.
TEST(MimallocSetupInChild, FixedOptionsIgnoreTheEnvironment)
{
    if (!IsChildRun())
        GTEST_SKIP() << "runs only as the child of OptionsStayFixedWhateverTheEnvironmentSays";
    // Without this check the test would pass just as well if the environment had never reached the
    // child.
    ASSERT_NE(GetEnvironmentVariableW(L"MIMALLOC_LARGE_OS_PAGES", nullptr, 0), 0u);
    for (const FixedMimallocOption& fixed : kFixedMimallocOptions)
        EXPECT_EQ(mi_option_get(mi_option_t(fixed.option)), fixed.value) << fixed.name;
    // Both decommit delays, by name: neither may be left to the environment.
    EXPECT_EQ(mi_option_get(mi_option_decommit_delay), 100);
    EXPECT_EQ(mi_option_get(mi_option_segment_decommit_delay), 100);
    // The other options still follow the environment.
    EXPECT_EQ(mi_option_get(mi_option_max_warnings), 7);
}

TEST(MimallocSetupInChild, OutputBeforeTheFirstLogLineIsDropped)
{
    if (!IsChildRun())
        GTEST_SKIP() << "needs a process that has not logged yet";
    // The precondition of this test. MimallocPrintsThroughTheLog below writes to the log, so it
    // has to stay after this one.
    ASSERT_EQ(GetLogStream(), nullptr);
    g_ChildLines.clear();
    g_ChildLinesGoOn = false;
    SetLogOutputCallback(&RecordChildLine);
    MimallocOutputHook("early text\n", nullptr);
    EXPECT_TRUE(g_ChildLines.empty());

    g_ChildLinesGoOn = true;
    // The first log line creates the stream. From here on the same hook that dropped "early text"
    // delivers its text.
    LogPrintf("first line\n");
    ASSERT_NE(GetLogStream(), nullptr);
    MimallocOutputHook("later text\n", nullptr);
    SetLogOutputCallback(nullptr);
    EXPECT_EQ(Joined(g_ChildLines), "first line\nlater text\n");
}

TEST(MimallocSetupInChild, MimallocPrintsThroughTheLog)
{
    if (!IsChildRun())
        GTEST_SKIP() << "runs only as the child of OptionsStayFixedWhateverTheEnvironmentSays";
    g_ChildLines.clear();
    g_ChildLinesGoOn = true;
    LogPrintf("so that the log stream exists\n");
    // Set only after the line above, so that the recorded text comes from mimalloc and not from
    // this test.
    SetLogOutputCallback(&RecordChildLine);
    mi_stats_print(nullptr);
    SetLogOutputCallback(nullptr);
    EXPECT_NE(Joined(g_ChildLines).find("reserved"), std::string::npos) << Joined(g_ChildLines);
}
} // namespace
