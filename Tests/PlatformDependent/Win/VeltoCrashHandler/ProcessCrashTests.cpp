// Real crashes of the sample game handled by the real crash handler under Wine: the crash folder
// with its dump and copies, the cached report, the QVR crash file and the details file, the answer
// to the game and the bug reporter.

#include "Tests/Support/FileSystemFixtures.h"
#include "Tests/Support/SampleGameRun.h"
#include "Tools/FrameBytes/FrameBytes.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <initializer_list>
#include <thread>
#include <string>
#include <vector>

namespace
{
constexpr const char* kAppId = "5b2f7c1e-3a4d-4e8f-9b1c-0d2e3f4a5b6c";
// The hash the bug reporter receives when the game sent no report metadata, as long as a real one:
// 64 digits.
constexpr const char* kZeroHash = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr const char* kQvrHeader = "{\"appid\":\"app-1\",\"userid\":\"u\",\"machineid\":\"m\",\"runmode\":\"editor\"}";
constexpr const char* kQvrEvent = "{\"type\":\"analytics.crash\",\"msg\":{\"ts\":1700000000000,\"eventData\":{\"key\":"
                                  "\"CrashDetails\",\"value\":{\"from\":\"editor\"}},\"tag\":\"x/y\"}}";

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The search goes on one character after each match, so overlapping matches count too: \"aa\" is
// found twice in \"aaa\".
size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// A folder of the same name does not count as a file, and neither does a path whose attributes
// cannot be read.
bool IsFile(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Names in folder matching pattern, in listing order.
std::vector<std::wstring> List(const std::wstring& folder, const wchar_t* pattern)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((folder + L"\\" + pattern).c_str(), &entry);
    // A search without any match also ends here, so an empty list covers both nothing found and a
    // folder that does not exist.
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do
    {
        if (wcscmp(entry.cFileName, L".") != 0 && wcscmp(entry.cFileName, L"..") != 0)
            names.push_back(entry.cFileName);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    return names;
}

// The text after prefix up to the end of its line, from the first line holding prefix.
std::string LineAfter(const std::string& text, const std::string& prefix)
{
    size_t at = text.find(prefix);
    if (at == std::string::npos)
        return std::string();
    at += prefix.size();
    // On a last line without a newline, find returns npos; the length is then larger than what is
    // left and substr stops at the end of the text.
    return text.substr(at, text.find('\n', at) - at);
}

// Gathers the messages for the handler as frames in memory and starts nothing until Crash writes
// them to a file and runs the sample game with it. Settings therefore have to be sent before
// Crash. Where a test sends a setting that SetUp has already sent, it relies on the later one
// taking effect.
class ProcessCrashTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Folder = MakeTestFolder(L"ProcessCrash");
        m_Reports = m_Folder + L"\\reports";
        CreateDirectoryW(m_Reports.c_str(), nullptr);
        Send({"SetShowDialog", "false"});
        Send({"SetCrashReportPath", Narrow(m_Reports)});
    }
    void TearDown() override { RemoveTestFolder(m_Folder); }

    // Ends every part with a NUL and wraps them all in one frame: SetInfo and 2.5 become a payload
    // of 8 + 4 = 12 bytes.
    void Send(std::initializer_list<std::string> parts)
    {
        std::string payload;
        for (const std::string& part : parts)
            payload += part + '\0';
        m_Frames += MakeFrame(payload);
    }
    // The extra text is inserted right before the closing brace, so anything passed in has to
    // start with a comma to keep the JSON valid.
    void SendReportJson(const std::string& extra = std::string())
    {
        Send({"SetMetaData", "ReportJson",
              std::string("{\"appid\":\"") + kAppId + "\",\"name\":\"Sample Game\"" + extra + "}"});
    }
    // Puts the handler in editor mode and names the QVR file to write. The event string holds two
    // JSON lines, the header and then the event, separated by a newline.
    void SendEditor()
    {
        Send({"SetIsEditor", "true"});
        Send({"SetAnalyticsCrashFilePath", Narrow(QvrPath())});
        Send({"SetAnalyticsCrashEventString", std::string(kQvrHeader) + "\n" + kQvrEvent});
    }
    std::wstring QvrPath() const { return m_Folder + L"\\crash.qvr"; }
    // A copy of the stand-in bug reporter in the test's folder, so its record of the arguments
    // is this test's own. Sends the template.
    void SendBugReporter(const std::string& arguments)
    {
        m_Stub = m_Folder + L"\\BugReporterStub.exe";
        ASSERT_TRUE(CopyFileW(GetProgramBesideTests(L"BugReporterStub.exe").c_str(), m_Stub.c_str(), FALSE));
        // The program is quoted so that a space in the test folder's path does not split it from
        // its arguments.
        Send({"SetBugReporterAppPath", "\"" + Narrow(m_Stub) + "\" " + arguments});
    }
    std::vector<std::string> StubArguments()
    {
        // The first line is the whole command line; the program follows it.
        std::vector<std::string> lines = ReadStubRecord(m_Stub);
        if (lines.size() >= 2)
            lines.erase(lines.begin(), lines.begin() + 2);
        return lines;
    }

    // Writes all frames gathered so far and does not clear them, so repeated calls in one test run
    // with the same settings. The game timeout limits how long the game waits for the handler's
    // answer; tests that expect no answer pass a short one, well below the 60 seconds allowed for
    // the whole run.
    SampleGameRun Crash(const std::wstring& handlerArgs = std::wstring(), const std::wstring& game = L"crash",
                        uint32_t gameTimeoutMs = 15000)
    {
        const std::wstring frames = m_Folder + L"\\frames.bin";
        EXPECT_TRUE(WriteTestFile(frames, m_Frames));
        std::wstring arguments = L"--timeout-ms " + std::to_wstring(gameTimeoutMs) + L" --frames \"" + frames + L"\" ";
        if (!handlerArgs.empty())
            arguments += L"--handler-args \"" + handlerArgs + L"\" ";
        return RunSampleGame(arguments + game, 60000);
    }

    // The one crash folder that the run made under the report path.
    std::wstring CrashFolder()
    {
        // Also checks that there is exactly one crash folder, so calling this is a test in itself,
        // even where the caller expects no dump inside. Without any folder it returns an empty
        // path.
        std::vector<std::wstring> folders = List(m_Reports, L"Crash_*");
        EXPECT_EQ(folders.size(), 1u);
        return folders.empty() ? std::wstring() : m_Reports + L"\\" + folders[0];
    }

    std::string QvrText()
    {
        std::string text;
        ReadTestFile(QvrPath(), text);
        return text;
    }

    std::wstring m_Folder;
    std::wstring m_Reports;
    std::wstring m_Stub;
    std::string m_Frames;
};

// The plain player case: one crash, no options for the handler. Follows the run from the dump and
// the cached report to the answer, after which the game ends with its own access violation code.
TEST_F(ProcessCrashTest, CrashTheGameDoesNotSurviveIsDumpedReportedAndAnswered)
{
    SendReportJson();
    SampleGameRun run = Crash();
    ASSERT_TRUE(run.handlerEnded) << run.output;
    EXPECT_EQ(run.handlerExitCode, 0) << run.output;
    // Without --terminate the game is answered and ends on its own.
    EXPECT_TRUE(Contains(run.output, "crash response signalled\n")) << run.output;
    EXPECT_EQ(uint32_t(run.gameExitCode), 0xC0000005u);
    EXPECT_TRUE(Contains(run.output, "writing minidump\n")) << run.output;
    EXPECT_FALSE(Contains(run.output, "Failed to generate minidump")) << run.output;
    EXPECT_FALSE(Contains(run.output, "Exception encountered during stack walk")) << run.output;
    EXPECT_TRUE(Contains(run.output, "Crash report cached at \"")) << run.output;
    const std::wstring folder = CrashFolder();
    EXPECT_TRUE(IsFile(folder + L"\\crash.dmp"));
    // The prefix ends in an opening quote, so the text found is the path followed by the closing
    // quote, which is cut off two lines below.
    const std::wstring cached = Widen(LineAfter(run.output, "Crash report cached at \""));
    ASSERT_GT(cached.size(), 1u);
    const std::wstring cachedPath = cached.substr(0, cached.size() - 1);
    EXPECT_TRUE(IsFile(cachedPath)) << Narrow(cachedPath);
    // The last three characters are exchanged for the new ending, so a name such as abc.xy would
    // give abc.meta.
    EXPECT_TRUE(IsFile(cachedPath.substr(0, cachedPath.size() - 3) + L".meta")) << Narrow(cachedPath);
    // TearDown removes only the test folder; the cached report is cleaned up separately, guided by
    // the output of the run.
    RemoveCachedReports(run.output);
}

TEST_F(ProcessCrashTest, TerminateEndsTheGameWithItsExceptionCode)
{
    SendReportJson();
    Send({"SetCrashReportingEnabled", "false"});
    Send({"SetQuorixCrashFilePath", Narrow(m_Folder + L"\\quorix.json")});
    // Two workers beside the crashing thread give the stack walk at least three threads to list in
    // the Quorix file.
    SampleGameRun run = Crash(L"--terminate", L"--workers 2 crash");
    ASSERT_TRUE(run.handlerEnded) << run.output;
    EXPECT_EQ(run.handlerExitCode, 0) << run.output;
    EXPECT_EQ(uint32_t(run.gameExitCode), 0xC0000005u);
    EXPECT_TRUE(Contains(run.output, "TerminateProcess called with exit code 0xc0000005, result: success\n"))
        << run.output;
    // A game ended from outside gets no chance to print that it was answered or that it timed out.
    EXPECT_FALSE(Contains(run.output, "crash response")) << run.output;
    EXPECT_TRUE(IsFile(CrashFolder() + L"\\crash.dmp"));
    // Reporting disabled: the report is built and the Quorix file written, but nothing is cached.
    EXPECT_TRUE(Contains(run.output, "Crash reporting disabled, skipping crash report caching.\n")) << run.output;
    EXPECT_FALSE(Contains(run.output, "Crash report cached")) << run.output;
    std::string quorix;
    ASSERT_TRUE(ReadTestFile(m_Folder + L"\\quorix.json", quorix));
    EXPECT_TRUE(Contains(quorix, std::string("\"appid\":\"") + kAppId + "\"")) << quorix;
    // The player walks every thread of the game; only the crashing one is marked.
    EXPECT_GE(Count(quorix, "\"crashed\":"), 3u) << quorix;
    EXPECT_EQ(Count(quorix, "\"crashed\":true"), 1u) << quorix;
}

TEST_F(ProcessCrashTest, CrashTheGameSurvivesIsAnsweredAndTheNextCrashIsHandledToo)
{
    SendReportJson();
    SampleGameRun run = Crash(L"--terminate --skip-minidump-collection", L"crash twice");
    ASSERT_TRUE(run.handlerEnded) << run.output;
    EXPECT_EQ(run.handlerExitCode, 0) << run.output;
    // The first crash is answered even with --terminate, as the game goes on.
    const size_t answered = run.output.find("crash response signalled\n");
    ASSERT_NE(answered, std::string::npos) << run.output;
    // Searching from the position of the answer checks the order as well: the game reports that it
    // survived only after the handler has replied.
    EXPECT_NE(run.output.find("crash survived\n", answered), std::string::npos) << run.output;
    // Each crash is processed from fresh objects: two walks, two cached reports, two folders.
    EXPECT_EQ(Count(run.output, "Skipping minidump collection as requested.\n"), 2u) << run.output;
    EXPECT_EQ(Count(run.output, "Crash report cached at \""), 2u) << run.output;
    // Only the second crash, which the game does not survive, leads to the game being terminated.
    EXPECT_EQ(Count(run.output, "TerminateProcess called"), 1u) << run.output;
    EXPECT_EQ(uint32_t(run.gameExitCode), 0xC0000005u);
    EXPECT_EQ(List(m_Reports, L"Crash_*").size(), 2u);
    RemoveCachedReports(run.output);
}

TEST_F(ProcessCrashTest, CorruptRecordEndsWithMinus894AndOnlyItsFirstFailedCheck)
{
    struct Case
    {
        const wchar_t* corrupt;
        const char* message;
        const char* key;
    };
    // The key for a wrong magic number carries the value found in decimal: 0x1234 is 4660. The
    // last case breaks all three fields and expects the message of the first alone, which fixes
    // the order of the checks: magic, size, process ID.
    const Case cases[] = {
        {L"magic", "expected magic '0x56656c746f434883' but got '0x1234'", "corrupt_magic:4660"},
        {L"size", "expected size 2480 but got 100", "corrupt_size:100"},
        {L"pid", "expected to agree on PID but got ", "corrupt_pid"},
        {L"magic,size,pid", "expected magic '0x56656c746f434883' but got '0x1234'", "corrupt_magic:4660"},
    };
    SendEditor();
    for (const Case& c : cases)
    {
        // The game waits in vain for an answer here, so the short timeout keeps each of the four
        // runs brief.
        SampleGameRun run = Crash(L"--terminate", L"--corrupt " + std::wstring(c.corrupt) + L" crash", 1500);
        ASSERT_TRUE(run.handlerEnded) << run.output;
        EXPECT_EQ(run.handlerExitCode, -894) << run.output;
        EXPECT_TRUE(Contains(run.output, c.message)) << run.output;
        // The game is neither ended nor answered.
        EXPECT_TRUE(Contains(run.output, "crash response timed out\n")) << run.output;
        EXPECT_FALSE(Contains(run.output, "writing minidump")) << run.output;
        const std::string qvr = QvrText();
        EXPECT_TRUE(Contains(qvr, c.key)) << qvr;
        // The four runs share one QVR path, so a count of 1 shows both that the later checks were
        // skipped and that a run does not add its error to the text of the one before.
        EXPECT_EQ(Count(qvr, "corrupt_"), 1u) << qvr;
        // A refused record ends the run before a crash folder is made, so the report path stays
        // empty.
        EXPECT_TRUE(List(m_Reports, L"Crash_*").empty());
    }
}

TEST_F(ProcessCrashTest, ExceptionRecordIsTrustedOnlyWithinItsOwnBounds)
{
    // A parameter count past the record's array and a chain pointer into the game: the dump still
    // carries the exception and the handler reads nothing beyond its copy of the record.
    SampleGameRun run = Crash(std::wstring(), L"--corrupt params crash");
    ASSERT_TRUE(run.handlerEnded) << run.output;
    EXPECT_EQ(run.handlerExitCode, 0) << run.output;
    EXPECT_TRUE(Contains(run.output, "crash response signalled\n")) << run.output;
    EXPECT_FALSE(Contains(run.output, "Failed to generate minidump")) << run.output;
    std::string dump;
    ASSERT_TRUE(ReadTestFile(CrashFolder() + L"\\crash.dmp", dump));
    // Minidump files begin with these four characters, so this tells a written dump from an empty
    // or broken file.
    EXPECT_EQ(dump.substr(0, 4), "MDMP");
}

// The record's address is passed on but its memory cannot be read. The handler gives up with its
// own exit code and, despite --terminate, neither ends nor answers the game.
TEST_F(ProcessCrashTest, UnreadableRecordEndsWithMinus895AndLeavesTheGameAlone)
{
    SendEditor();
    SampleGameRun run = Crash(L"--terminate", L"--unreadable-record crash", 1500);
    ASSERT_TRUE(run.handlerEnded) << run.output;
    EXPECT_EQ(run.handlerExitCode, -895) << run.output;
    EXPECT_TRUE(Contains(run.output, "'s memory at ")) << run.output;
    EXPECT_TRUE(Contains(run.output, " (2480 bytes)\n")) << run.output;
    EXPECT_TRUE(Contains(run.output, "crash response timed out\n")) << run.output;
    const std::string qvr = QvrText();
    EXPECT_TRUE(Contains(qvr, "read_memory")) << qvr;
    // The two messages enclose the failure: processing had begun, but the step that follows a
    // successful read of the record was never reached.
    EXPECT_TRUE(Contains(qvr, "VCH started to process crash data")) << qvr;
    EXPECT_FALSE(Contains(qvr, "Exception data populated")) << qvr;
}
// Runs every output of an editor crash at once: attachments, dump, details file, QVR file and bug
// reporter. The arguments recorded by the bug reporter then tie them together, since the report ID
// among them names the details file and also appears inside it.
TEST_F(ProcessCrashTest, EditorCrashWritesTheQvrFileAndDetailsAndHandsEveryAttachmentToTheBugReporter)
{
    SendEditor();
    SendReportJson();
    // Two files with the same name in different folders have to end up side by side in one crash
    // folder, so one of the copies needs another name.
    CreateDirectoryW((m_Folder + L"\\a").c_str(), nullptr);
    CreateDirectoryW((m_Folder + L"\\b").c_str(), nullptr);
    ASSERT_TRUE(WriteTestFile(m_Folder + L"\\a\\log.txt", "first log\n"));
    ASSERT_TRUE(WriteTestFile(m_Folder + L"\\b\\log.txt", "second log\n"));
    Send({"AddFile", Narrow(m_Folder + L"\\a\\log.txt"), "first"});
    // A missing file and a folder are both reported as not found and left out; the attachments
    // after them are still copied.
    Send({"AddFile", Narrow(m_Folder + L"\\missing.txt"), "missing"});
    Send({"AddFile", Narrow(m_Folder + L"\\a"), "a folder"});
    Send({"AddFile", Narrow(m_Folder + L"\\b\\log.txt"), "same name"});
    // The runtime the game names does not exist: native frames only.
    Send({"SetMonoPath", Narrow(m_Folder + L"\\no-runtime.dll")});
    // The attachFile part is repeated for each attachment, with the file's path put in its place.
    SendBugReporter("--hash <crashReportHash> --id <clientReportID> <attachFile:--file <file>>");

    SampleGameRun run = Crash(L"--terminate");
    ASSERT_TRUE(run.handlerEnded) << run.output;
    // Runs that start the bug reporter are expected to exit with 1, where completed runs without
    // it exit with 0.
    EXPECT_EQ(run.handlerExitCode, 1) << run.output;
    EXPECT_TRUE(Contains(run.output, "Failed to find file \"" + Narrow(m_Folder + L"\\missing.txt") + "\"\n"))
        << run.output;
    EXPECT_TRUE(Contains(run.output, "Failed to find file \"" + Narrow(m_Folder + L"\\a") + "\"\n")) << run.output;

    const std::wstring folder = CrashFolder();
    const std::vector<std::wstring> copies = List(folder, L"log*.txt");
    ASSERT_EQ(copies.size(), 2u);
    std::string first, second;
    ReadTestFile(folder + L"\\log.txt", first);
    EXPECT_EQ(first, "first log\n");

    const std::vector<std::string> args = StubArguments();
    // Four arguments for the hash and the ID, then two for each of the four attachments: 4 + 4 * 2
    // = 12.
    ASSERT_EQ(args.size(), 12u) << run.output;
    EXPECT_EQ(args[0], "--hash");
    EXPECT_EQ(args[1].size(), 64u);
    EXPECT_EQ(args[2], "--id");
    const std::string id = args[3];
    EXPECT_FALSE(id.empty());
    // Details file, dump, then the copies in the order the game added them.
    EXPECT_EQ(args[4], "--file");
    EXPECT_TRUE(Contains(args[5], "\\BugReporterCrashReportJson\\CrashReport_" + id + ".json")) << args[5];
    EXPECT_EQ(args[7], Narrow(folder + L"\\crash.dmp"));
    EXPECT_EQ(args[9], Narrow(folder + L"\\log.txt"));
    // Only the beginning of the second copy's name is checked, together with its being different
    // from the first, so the way a free name is chosen may change.
    EXPECT_EQ(args[11].rfind(Narrow(folder + L"\\log"), 0), 0u) << args[11];
    EXPECT_NE(args[11], args[9]);

    std::string details;
    ASSERT_TRUE(ReadTestFile(Widen(args[5]), details));
    EXPECT_TRUE(Contains(details, "\"crash_guid\":\"" + id + "\"")) << details;
    EXPECT_TRUE(Contains(details, "\"mono_load_status\":3")) << details;
    EXPECT_TRUE(Contains(details, "\"debug_hint\":\"Completed stack walk and crash report generation\"")) << details;
    // The details file is deleted by the path from the arguments, after its text has been read for
    // the checks above.
    DeleteFileW(Widen(args[5]).c_str());
    RemoveCachedReports(run.output);

    const std::string qvr = QvrText();
    // The handler's own record is stored as a string inside the JSON, so its quotes appear with a
    // backslash in the file.
    EXPECT_TRUE(Contains(qvr, "\\\"stage\\\":700")) << qvr;
    EXPECT_TRUE(Contains(qvr, "\\\"stage\\\":1000")) << qvr;
    // The attachments that were not found and the runtime that could not be loaded do not count as
    // errors in this record.
    EXPECT_TRUE(Contains(qvr, "\\\"errors\\\":[]")) << qvr;
}

// Shows that the bug reporter does not depend on a report: without metadata nothing is cached, yet
// it is started with placeholder values filled in as far as they are known. The game is answered
// as usual, as --terminate is not given.
TEST_F(ProcessCrashTest, PlayerWithoutReportJsonStillStartsTheBugReporterAndSkipsTheDumpOnRequest)
{
    SendBugReporter("--hash <crashReportHash> --id <clientReportID> <attachFile:--file <file>>");
    SampleGameRun run = Crash(L"--skip-minidump-collection");
    ASSERT_TRUE(run.handlerEnded) << run.output;
    EXPECT_EQ(run.handlerExitCode, 1) << run.output;
    EXPECT_TRUE(
        Contains(run.output, "Warning: InitializeCrashReport returned null (no ReportJson metadata available)\n"))
        << run.output;
    EXPECT_TRUE(Contains(run.output, "Skipping minidump collection as requested.\n")) << run.output;
    EXPECT_FALSE(Contains(run.output, "writing minidump")) << run.output;
    EXPECT_FALSE(Contains(run.output, "Crash report cached")) << run.output;
    // The crash folder is still made when the dump is skipped; only the dump is absent.
    EXPECT_FALSE(IsFile(CrashFolder() + L"\\crash.dmp"));
    EXPECT_TRUE(Contains(run.output, "crash response signalled\n")) << run.output;
    // Without a report there is no client report ID: an argument made only of that empty value
    // is left out.
    EXPECT_EQ(StubArguments(), (std::vector<std::string>{"--hash", kZeroHash, "--id"}));
}

TEST_F(ProcessCrashTest, EditorWithoutReportJsonWalksIntoAnEmptyReport)
{
    SendEditor();
    // The Quorix file makes the walked threads visible here, as no report can be cached to look
    // at.
    Send({"SetQuorixCrashFilePath", Narrow(m_Folder + L"\\quorix.json")});
    SampleGameRun run = Crash(L"--terminate --skip-minidump-collection");
    ASSERT_TRUE(run.handlerEnded) << run.output;
    EXPECT_EQ(run.handlerExitCode, 0) << run.output;
    std::string quorix;
    ASSERT_TRUE(ReadTestFile(m_Folder + L"\\quorix.json", quorix)) << run.output;
    // The editor walks the crashing thread alone.
    EXPECT_EQ(Count(quorix, "\"crashed\":"), 1u) << quorix;
    EXPECT_TRUE(Contains(quorix, "\"crashed\":true")) << quorix;
    // An empty report has no project to be cached under.
    EXPECT_TRUE(Contains(run.output, "Failed to cache crash report.\n")) << run.output;
    // The failed caching is recorded as an error, but the run still exits with 0 and goes on to
    // record the stage checked next.
    EXPECT_TRUE(Contains(QvrText(), "cache_report"));
    EXPECT_TRUE(Contains(QvrText(), "\\\"stage\\\":600"));
}
TEST_F(ProcessCrashTest, ProgressWindowIsShownWhileTheCrashIsProcessedAndClosedAfter)
{
    // The fixture turned the window off; the game turns it back on.
    Send({"SetShowDialog", "true"});
    Send({"SetAppName", "Window Game"});
    Send({"SetInfo", "2.5"});
    std::atomic<bool> stop{false};
    std::atomic<bool> seen{false};
    // Crash blocks until the run is over, and the window exists only during that time, so another
    // thread has to look for it. The two flags are atomic because both threads use them.
    std::thread watcher(
        [&]
        {
            while (!stop && !seen)
            {
                // The title is made of the two settings sent above, the application name and the
                // info text, joined by a dash.
                if (FindWindowW(nullptr, L"Window Game - 2.5") != nullptr)
                    seen = true;
                Sleep(10);
            }
        });
    SampleGameRun run = Crash(L"--terminate --skip-minidump-collection");
    stop = true;
    // Joined before the first fatal check, since returning from the test with a thread that can
    // still be joined would terminate the test program.
    watcher.join();
    ASSERT_TRUE(run.handlerEnded) << run.output;
    EXPECT_EQ(run.handlerExitCode, 0) << run.output;
    EXPECT_FALSE(Contains(run.output, "ProgressWindow: ")) << run.output;
    EXPECT_TRUE(seen);
    // By the time the run has ended, the window must be gone.
    EXPECT_EQ(FindWindowW(nullptr, L"Window Game - 2.5"), nullptr);
}

TEST_F(ProcessCrashTest, DumpThatCannotBeCreatedIsReportedAsItsHResult)
{
    // Neither the report path nor the temp folder can hold a crash folder: both name a file.
    const std::wstring file = m_Folder + L"\\not-a-folder";
    ASSERT_TRUE(WriteTestFile(file, "x"));
    SendEditor();
    Send({"SetCrashReportPath", Narrow(file)});
    wchar_t tmp[MAX_PATH] = {};
    wchar_t temp[MAX_PATH] = {};
    // The game and the handler inherit this process's environment, so it is changed here for the
    // run and put back directly afterwards, before a failing check can leave the test early.
    GetEnvironmentVariableW(L"TMP", tmp, MAX_PATH);
    GetEnvironmentVariableW(L"TEMP", temp, MAX_PATH);
    // Windows looks for the temp folder in TMP first and then in TEMP, so both have to lead to the
    // file.
    SetEnvironmentVariableW(L"TMP", file.c_str());
    SetEnvironmentVariableW(L"TEMP", file.c_str());
    SampleGameRun run = Crash(L"--terminate");
    SetEnvironmentVariableW(L"TMP", tmp);
    SetEnvironmentVariableW(L"TEMP", temp);

    ASSERT_TRUE(run.handlerEnded) << run.output;
    EXPECT_EQ(run.handlerExitCode, 0) << run.output;
    EXPECT_TRUE(Contains(run.output, "Couldn't create crash dump directory: ")) << run.output;
    // ERROR_PATH_NOT_FOUND as an HRESULT, 0x80070003.
    EXPECT_TRUE(Contains(run.output, "\\crash.dmp' (80070003)\n")) << run.output;
    const std::string qvr = QvrText();
    EXPECT_TRUE(Contains(qvr, "create_dump_dir")) << qvr;
    // The same HRESULT as a signed decimal number: 0x80070003 - 0x100000000 = -2147024893.
    EXPECT_TRUE(Contains(qvr, "gen_minidump:-2147024893")) << qvr;
    // The stage is recorded although the dump failed, so processing went on past that step.
    EXPECT_TRUE(Contains(qvr, "\\\"stage\\\":500")) << qvr;
    // The game is still ended as asked.
    EXPECT_EQ(uint32_t(run.gameExitCode), 0xC0000005u);
}

TEST_F(ProcessCrashTest, CrashReportPathTooLongForAFolderPutsTheDumpInTheTempFolder)
{
    // Several hundred characters, in parts each short enough for a name: no folder can be made
    // there, so the crash folder goes under the temp folder, which is this test's own.
    std::wstring longPath = m_Reports;
    // Each pass adds a backslash and 100 equal letters, k to n, so the path grows by 404
    // characters and exceeds the usual limit of 260.
    for (int part = 0; part < 4; ++part)
        longPath += L"\\" + std::wstring(100, wchar_t(L'k' + part));
    const std::wstring temp = m_Folder + L"\\temp";
    ASSERT_TRUE(CreateDirectoryW(temp.c_str(), nullptr));
    const std::wstring attachment = m_Folder + L"\\player.log";
    ASSERT_TRUE(WriteTestFile(attachment, "log text"));
    SendReportJson();
    Send({"SetCrashReportPath", Narrow(longPath)});
    Send({"AddFile", Narrow(attachment), "the log"});
    wchar_t tmp[MAX_PATH] = {};
    wchar_t previousTemp[MAX_PATH] = {};
    GetEnvironmentVariableW(L"TMP", tmp, MAX_PATH);
    GetEnvironmentVariableW(L"TEMP", previousTemp, MAX_PATH);
    // Leads the fallback into a folder of this test's own, where the crash folder can be counted
    // and is removed with the rest.
    SetEnvironmentVariableW(L"TMP", temp.c_str());
    SetEnvironmentVariableW(L"TEMP", temp.c_str());
    SampleGameRun run = Crash();
    SetEnvironmentVariableW(L"TMP", tmp);
    SetEnvironmentVariableW(L"TEMP", previousTemp);

    ASSERT_TRUE(run.handlerEnded) << run.output;
    EXPECT_FALSE(Contains(run.output, "Failed to generate minidump")) << run.output;
    EXPECT_FALSE(Contains(run.output, "Couldn't create crash dump directory")) << run.output;
    // Searched under the temp folder and not with CrashFolder, which looks only under the report
    // path.
    const std::vector<std::wstring> folders = List(temp, L"Crash_*");
    ASSERT_EQ(folders.size(), 1u) << run.output;
    EXPECT_TRUE(IsFile(temp + L"\\" + folders[0] + L"\\crash.dmp")) << run.output;
    std::string copied;
    // The attachment has to follow the dump to the folder that was really used, not to the path
    // the game asked for.
    EXPECT_TRUE(ReadTestFile(temp + L"\\" + folders[0] + L"\\player.log", copied)) << run.output;
    EXPECT_EQ(copied, "log text");
    RemoveCachedReports(run.output);
}

TEST_F(ProcessCrashTest, DumpOfAGameThatHasGoneFailsWithoutLeavingAPartialFile)
{
    SendEditor();
    // The game ends while its modules are being loaded, after its record was read.
    SampleGameRun run = Crash(std::wstring(), L"--vanish-after-ms 300 crash");
    ASSERT_TRUE(run.handlerEnded) << run.output;
    EXPECT_TRUE(Contains(run.output, "game vanished\n")) << run.output;
    EXPECT_TRUE(Contains(run.output, "Failed to generate minidump at '")) << run.output;
    // The crash folder was made before the game went away, so it has to exist, but no incomplete
    // dump may be left in it.
    EXPECT_FALSE(IsFile(CrashFolder() + L"\\crash.dmp"));
    const std::string qvr = QvrText();
    // Only the name of the error is checked, since the code after the colon depends on how far the
    // game had got when it ended.
    EXPECT_TRUE(Contains(qvr, "gen_minidump:")) << qvr;
    EXPECT_TRUE(Contains(qvr, "\\\"stage\\\":500")) << qvr;
    // Losing the game stops the dump but not the handler, which still works through to its last
    // recorded stage.
    EXPECT_TRUE(Contains(qvr, "\\\"stage\\\":1000")) << qvr;
}
} // namespace
