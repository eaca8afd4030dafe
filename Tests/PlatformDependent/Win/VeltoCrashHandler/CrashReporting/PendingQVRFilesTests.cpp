// The pass over pending QVR crash files against the loopback collector, in fresh folders.

#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/PendingQVRFiles.h"

#include "Core/RuntimeStatics.h"
#include "Core/StringConversion.h"
#include "CrashReporting/CrashDetailsData.h"
#include "Modules/JSONSerialize/Public/JSONRead.h"
#include "Modules/JSONSerialize/Public/JSONWrite.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashFileHelpers.h"
#include "PlatformDependent/Win/VeltoCrashHandler/LogFile.h"
#include "Tests/Support/FileSystemFixtures.h"
#include "Tests/Support/LogText.h"
#include "Tests/Support/LoopbackCollector.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{
// A header the pass takes as valid although "clouduserid" is empty. Its run mode is "B" so that
// tests with "A" in the file's own header can tell which of the two survived. It has no line end;
// each use adds the "\n" that splits header from event.
const std::string kHeader =
    "{\"appid\":\"app-1\",\"userid\":\"user-1\",\"clouduserid\":\"\",\"machineid\":\"machine-1\","
    "\"deviceid\":\"dev\",\"osplatform\":\"Windows\",\"platformid\":\"2\",\"runmode\":\"B\"}";

// Tests join paths with '/', so the slashes are turned before the conversion. The listing test
// relies on this when it cuts names at the last '\\'.
EngineWideString Wide(const std::string& utf8)
{
    std::string windows = utf8;
    std::replace(windows.begin(), windows.end(), '/', '\\');
    EngineWideString wide;
    ConvertUtf8ToWide(StringView(windows.data(), windows.size()), wide);
    return wide;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A crash event as the editor prepares it, carrying record as its value text.
std::string Event(const std::string& valueText)
{
    // The record travels as a JSON string inside the event, not as a nested object. Setting it on
    // the parsed document leaves the escaping of its quotes to the writer, and it also lets a test
    // pass text that is no JSON at all, such as "{not json".
    JSONDocument event;
    event.Parse(R"({"type":"crash","msg":{"ts":7,"eventData":{"key":"CrashDetails","value":""}}})");
    event["msg"]["eventData"]["value"].SetString(valueText.c_str(), rapidjson::SizeType(valueText.size()),
                                                 event.GetAllocator());
    EngineString text;
    WriteCompactJSON(event, text);
    return text.c_str();
}

// Goes through the record's own AddError and Transfer, so the text has the shape that ErrorsOf
// reads back with the same Transfer.
std::string RecordText(const std::vector<std::string>& errors)
{
    CrashDetailsData record;
    record.crash_hash = EngineString("abc123");
    for (const std::string& error : errors)
        record.AddError(EngineString(error.c_str()));
    JSONWrite writer;
    record.Transfer(writer);
    EngineString text;
    writer.OutputToString(text);
    return text.c_str();
}

// The error keys of the record that a pending file's event carries.
std::vector<std::string> ErrorsOf(const std::string& content)
{
    // Undoes Event and RecordText: it skips the header line, parses the event, then parses the
    // string inside it. Content without a line end or without a JSON object gives a marker entry
    // instead, so a failing comparison prints what was wrong.
    const size_t newline = content.find('\n');
    if (newline == std::string::npos)
        return {"<no line end>"};
    JSONDocument event;
    // Parsing starts at the line end itself, which JSON allows as leading white space, so pointer
    // and length need no correction by one.
    event.Parse(content.c_str() + newline, content.size() - newline);
    if (event.HasParseError() || !event.IsObject())
        return {"<no event>"};
    const JSONValue& value = event["msg"]["eventData"]["value"];
    CrashDetailsData record;
    JSONRead reader(value.GetString(), value.GetStringLength());
    record.Transfer(reader);
    std::vector<std::string> errors;
    for (const EngineString& error : record.errors)
        errors.emplace_back(error.c_str());
    return errors;
}

// Points the process-wide analytics URL at a collector of its own for the length of one test.
// Tests that need other answers script the collector before they run the pass.
class PendingQVRFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Collector.IsRunning());
        // The getter hands out the setting itself, so the old value has to be taken before the
        // next line overwrites it.
        m_SavedUrl = GetDefaultAnalyticsEventsUrl();
        GetDefaultAnalyticsEventsUrl() = EngineString(m_Collector.Url("/v1/events").c_str());
    }
    void TearDown() override
    {
        GetDefaultAnalyticsEventsUrl() = m_SavedUrl;
        // FailFirstWrite, once installed, would otherwise still be in place for the next test.
        SetPendingQVRWriteFunction(nullptr);
    }

    // The log capture is created before the pass so that it sees the pass from its first line. The
    // folder is handed over with its trailing separator.
    std::string Run()
    {
        LogText log;
        ProcessPendingQVRFiles(Wide(m_Folder.Path() + "/"));
        return log.Text();
    }

    LoopbackCollector m_Collector;
    TemporaryFolder m_Folder;
    EngineString m_SavedUrl;
};

TEST_F(PendingQVRFilesTest, AcceptedFileIsSentAsTwoLinesAndDeleted)
{
    const std::string event = Event(RecordText({}));
    WriteTestFile(m_Folder / "one.qvr", kHeader + "\n" + event);
    // The header in the file is already valid, so the fallback is neither needed nor consumed: it
    // has to be there unchanged afterwards, and it does not count towards the "Found 1".
    WriteTestFile(m_Folder / ".header", kHeader);

    const std::string log = Run();

    EXPECT_TRUE(Contains(log, "Found 1 pending QVR crash files\n")) << log;
    EXPECT_FALSE(TestPathExists(m_Folder / "one.qvr"));
    EXPECT_EQ(ReadTestFile(m_Folder / ".header"), kHeader);
    const auto requests = m_Collector.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, "events");
    // The streamed problems[0] is evaluated only when the expectation fails, which means the list
    // has at least one entry. It would be out of range otherwise.
    EXPECT_TRUE(requests[0].problems.empty()) << requests[0].problems[0];
    // The body is two lines: the header wrapped as "common", then the event exactly as it stood in
    // the file.
    EXPECT_EQ(requests[0].body, "{\"common\":" + kHeader + "}\n" + event);
    EXPECT_EQ(requests[0].headers.at("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].headers.at("Accept"), "*/*");
}

TEST_F(PendingQVRFilesTest, ListingLeavesOutTheFallbackTemporaryFilesAndFolders)
{
    // The filter works on exact names: ".header" is left out but ".header.old" is listed, and
    // "next.tmp" is left out while "a.TMP" is listed because the case differs. A name without an
    // extension counts as a pending file too.
    for (const char* name : {".header", "next.tmp", "a.TMP", ".header.old", "plain"})
        WriteTestFile(m_Folder / name, "x");
    CreateDirectoryW(Wide(m_Folder / "sub").c_str(), nullptr);
    dynamic_array<EngineWideString> files;

    ListPendingQVRFiles(Wide(m_Folder.Path() + "/"), files);

    std::vector<std::string> names;
    for (const EngineWideString& file : files)
    {
        const std::string path = ConvertWideToUtf8(file.c_str()).c_str();
        names.push_back(path.substr(path.find_last_of('\\') + 1));
    }
    // The test does not depend on the order in which the folder is read. After sorting, '.' comes
    // before the letters.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".header.old", "a.TMP", "plain"}));
}

TEST_F(PendingQVRFilesTest, HeaderWithoutMachineIdIsRepairedFromTheFallbackKeepingItsRunMode)
{
    // The missing "machineid" is what makes this header invalid. Its run mode "A" differs from the
    // "B" of the fallback.
    const std::string own = "{\"appid\":\"app-1\",\"userid\":\"user-1\",\"runmode\":\"A\"}";
    const std::string event = Event(RecordText({}));
    WriteTestFile(m_Folder / "one.qvr", own + "\n" + event);
    WriteTestFile(m_Folder / ".header", kHeader);

    const std::string log = Run();

    EXPECT_TRUE(Contains(log, "QVR: Valid fallback header loaded from ")) << log;
    EXPECT_TRUE(Contains(log, "QVR: Patched invalid header in \"")) << log;
    const auto requests = m_Collector.Requests();
    ASSERT_EQ(requests.size(), 1u);
    std::string expected = kHeader;
    // The 13 is the length of "runmode":"B" with its quotes and colon: 9 + 1 + 3. The expected
    // header is therefore the fallback with just the run mode taken from the file.
    expected.replace(expected.find("\"runmode\":\"B\""), 13, "\"runmode\":\"A\"");
    EXPECT_EQ(requests[0].body, "{\"common\":" + expected + "}\n" + event);
    EXPECT_FALSE(TestPathExists(m_Folder / "one.qvr"));
}

TEST_F(PendingQVRFilesTest, FailedUploadRecordsItsErrorKeysInTheFile)
{
    struct Case
    {
        const char* why;
        std::string header;
        std::string fallback; // empty: none
        // Left empty, no script is set and the collector keeps its own default answer.
        std::string script;
        std::string url; // empty: the collector
        // The keys the record must start with, in this order. They are compared in full.
        std::vector<std::string> expectedPrefix;
        // Whether one more key, starting with "upload_win32:", comes last. Its number is left
        // open, as it depends on how the connection failed.
        bool expectWin32Key;
        // Requests that reach the collector. A followed redirect would show up here as a second
        // one.
        size_t requests;
    };
    // An empty "machineid" makes a header as invalid as a missing one does.
    const std::string noMachine = "{\"appid\":\"a\",\"userid\":\"u\",\"machineid\":\"\"}";
    // An answer from the server leaves "upload:8" and its HTTP status; a failure before any answer
    // leaves "upload:8" and a Win32 key. With a header that cannot be repaired nothing is sent,
    // and "invalid_metrics_header" stands alone.
    const std::vector<Case> cases = {
        {"HTTP 503", kHeader, "", "[{\"status\":503}]", "", {"upload:8", "upload_http:503"}, false, 1},
        // A redirect is the answer; followed, the new place's 200 would delete the file.
        {"a 302 redirect",
         kHeader,
         "",
         "[{\"status\":302,\"location\":\"/v1/events\"}]",
         "",
         {"upload:8", "upload_http:302"},
         false,
         1},
        {"a 307 redirect",
         kHeader,
         "",
         "[{\"status\":307,\"location\":\"/v1/events\"}]",
         "",
         {"upload:8", "upload_http:307"},
         false,
         1},
        {"a connection refused", kHeader, "", "", "http://127.0.0.1:1/v1/events", {"upload:8"}, true, 0},
        {"an empty analytics URL", kHeader, "", "", "<empty>", {"upload:8"}, true, 0},
        {"an invalid header and no fallback", noMachine, "", "", "", {"invalid_metrics_header"}, false, 0},
        {"an invalid header and an invalid fallback",
         noMachine,
         noMachine,
         "",
         "",
         {"invalid_metrics_header"},
         false,
         0},
    };
    for (const Case& c : cases)
    {
        // Each case has its own folder and collector instead of the fixture's, so that request
        // counts start at zero and no ".header" of an earlier case can repair a later one.
        TemporaryFolder folder;
        LoopbackCollector collector;
        ASSERT_TRUE(collector.IsRunning());
        if (!c.script.empty())
            collector.Script(c.script);
        // An empty url already means the collector, so a really empty setting needs the marker
        // "<empty>".
        GetDefaultAnalyticsEventsUrl() = EngineString(c.url.empty()        ? collector.Url("/v1/events").c_str()
                                                      : c.url == "<empty>" ? ""
                                                                           : c.url.c_str());
        if (!c.fallback.empty())
            WriteTestFile(folder / ".header", c.fallback);
        WriteTestFile(folder / "one.qvr", c.header + "\n" + Event(RecordText({})));
        LogText log;

        ProcessPendingQVRFiles(Wide(folder.Path() + "/"));

        ASSERT_TRUE(TestPathExists(folder / "one.qvr")) << c.why;
        const std::string content = ReadTestFile(folder / "one.qvr");
        // The rewrite touches the event only. Even an invalid header stays in the file as it was.
        EXPECT_EQ(content.substr(0, content.find('\n')), c.header) << c.why;
        std::vector<std::string> errors = ErrorsOf(content);
        // The count has to be right before the loop below may index errors. For the refused
        // connection it is 1 + 1 = 2.
        ASSERT_EQ(errors.size(), c.expectedPrefix.size() + (c.expectWin32Key ? 1 : 0)) << c.why << "\n" << content;
        for (size_t i = 0; i < c.expectedPrefix.size(); ++i)
            EXPECT_EQ(errors[i], c.expectedPrefix[i]) << c.why;
        if (c.expectWin32Key)
        {
            // Searching backwards from position 0 can match only at the start, so this is a test
            // for the prefix.
            EXPECT_EQ(errors.back().rfind("upload_win32:", 0), 0u) << c.why << ": " << errors.back();
        }
        EXPECT_EQ(collector.Requests().size(), c.requests) << c.why;
        EXPECT_TRUE(Contains(log.Text(), "QVRCrashUploader::UploadContent: ")) << c.why;
    }
}

TEST_F(PendingQVRFilesTest, SixthDistinctKeyDropsTheOldestAndARepeatAddsNothing)
{
    // Four keys are there already. "upload:8" makes five, and "upload_http:503" would be the
    // sixth, so "e1" goes.
    WriteTestFile(m_Folder / "one.qvr", kHeader + "\n" + Event(RecordText({"e1", "e2", "e3", "e4"})));
    m_Collector.Script("[{\"status\":503},{\"status\":503}]");

    Run();
    const std::vector<std::string> expected = {"e2", "e3", "e4", "upload:8", "upload_http:503"};
    EXPECT_EQ(ErrorsOf(ReadTestFile(m_Folder / "one.qvr")), expected);

    // Both keys of the second failure are already in the record, so nothing is added, dropped or
    // moved. The request count below shows that the second run did upload again and was not simply
    // skipped.
    Run();
    EXPECT_EQ(ErrorsOf(ReadTestFile(m_Folder / "one.qvr")), expected);
    EXPECT_EQ(m_Collector.Requests().size(), 2u);
}

TEST_F(PendingQVRFilesTest, ValueThatIsNoJsonGetsADefaultRecordWithTheKeys)
{
    // The event line itself is valid JSON with the right key, so the file still counts as a crash
    // file and is sent. Only the text inside the value is broken, and the record that replaces it
    // names that first.
    WriteTestFile(m_Folder / "one.qvr", kHeader + "\n" + Event("{not json"));
    m_Collector.Script("[{\"status\":503}]");

    Run();

    EXPECT_EQ(ErrorsOf(ReadTestFile(m_Folder / "one.qvr")),
              (std::vector<std::string>{"malformed_crash_json", "upload:8", "upload_http:503"}));
}

TEST_F(PendingQVRFilesTest, FilesOfAnotherShapeAreNeitherSentNorChanged)
{
    // Each file misses the shape in another way: a second line that is no JSON, no second line at
    // all, an event with a different key, and an event that breaks off.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"notes.txt", "just some notes\nof the user"},
        {"oneline.qvr", kHeader},
        {"other.json", kHeader + "\n{\"msg\":{\"eventData\":{\"key\":\"Other\",\"value\":\"{}\"}}}"},
        {"broken.qvr", kHeader + "\n{\"msg\":"},
    };
    for (const auto& [name, content] : files)
        WriteTestFile(m_Folder / name, content);
    // If one of these files were sent after all, the 503 would lead to error keys being written
    // into it, and the comparison of the contents would show that too.
    m_Collector.Script("[{\"status\":503},{\"status\":503},{\"status\":503},{\"status\":503}]");

    const std::string log = Run();

    for (const auto& [name, content] : files)
    {
        EXPECT_EQ(ReadTestFile(m_Folder / name), content) << name;
        EXPECT_TRUE(Contains(log, name + "\" (not a QVR crash file)\n")) << name << "\n" << log;
    }
    EXPECT_TRUE(m_Collector.Requests().empty());
}

TEST_F(PendingQVRFilesTest, FileHeldByAnotherProcessIsSkipped)
{
    const std::string content = kHeader + "\n" + Event(RecordText({}));
    WriteTestFile(m_Folder / "held.qvr", content);
    // With a share mode of 0 every further open fails with a sharing violation, also from the same
    // process. That is why a handle held by the test can play the other process.
    HANDLE held = CreateFileW(Wide(m_Folder / "held.qvr").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    const std::string log = Run();
    // ReadTestFile below needs the file to itself, so the handle goes first.
    CloseHandle(held);

    EXPECT_TRUE(Contains(log, "QVR: Skipping \"")) << log;
    EXPECT_TRUE(Contains(log, "held.qvr\" (in use by another process)\n")) << log;
    EXPECT_EQ(ReadTestFile(m_Folder / "held.qvr"), content);
    EXPECT_TRUE(m_Collector.Requests().empty());
}

// A write that stops half way, as a full disk does.
bool WriteHalf(void* file, const void* data, uint32_t size, uint32_t* written)
{
    // Half of the data really lands in the file and is reported through written. The error code is
    // set last, so that it is the one the caller finds.
    DWORD count = 0;
    WriteFile(file, data, size / 2, &count, nullptr);
    *written = count;
    SetLastError(ERROR_DISK_FULL);
    return false;
}

// Counts the calls of FailFirstWrite across tests. It has to be set back to 0 before each use, or
// no write would fail.
int g_WritesSeen = 0;
// Only the first call fails, so that the second, which puts the old content back, can succeed.
bool FailFirstWrite(void* file, const void* data, uint32_t size, uint32_t* written)
{
    if (g_WritesSeen++ == 0)
        return WriteHalf(file, data, size, written);
    return WriteFileOnce(file, data, size, written);
}

TEST_F(PendingQVRFilesTest, FileOverTheReadCapIsSkippedWithALine)
{
    // A valid start, then the file grows (sparsely) to one byte past the cap.
    const std::string path = m_Folder / "huge.qvr";
    WriteTestFile(path, kHeader + "\n" + Event(RecordText({})));
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER end;
    // SetEndOfFile places the end at the file pointer, so moving the pointer past the data first
    // is what makes the file grow.
    end.QuadPart = LONGLONG(kMaxWholeFileBytes + 1);
    ASSERT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(file));
    CloseHandle(file);

    const std::string log = Run();

    // Built from the constant, so the expected line follows a change of the cap. The path goes
    // through Wide and back because the log shows it with backslashes.
    const std::string line = "QVR: Skipping \"" + Utf8(Wide(path)) + "\" (" + std::to_string(kMaxWholeFileBytes + 1) +
                             " bytes, more than the " + std::to_string(kMaxWholeFileBytes) +
                             " a crash file may hold)\n";
    EXPECT_TRUE(Contains(log, line)) << log;
    EXPECT_TRUE(m_Collector.Requests().empty());
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data));
    // The size is taken from the attributes, which avoids reading the huge file. It comes as two
    // 32-bit halves that have to be joined.
    EXPECT_EQ((uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow, kMaxWholeFileBytes + 1);
}

TEST_F(PendingQVRFilesTest, FailedRewriteLeavesTheFileAsItWas)
{
    const std::string content = kHeader + "\n" + Event(RecordText({"e1"}));
    WriteTestFile(m_Folder / "one.qvr", content);
    // The 503 is what brings the pass to rewrite the file at all.
    m_Collector.Script("[{\"status\":503}]");
    g_WritesSeen = 0;
    SetPendingQVRWriteFunction(&FailFirstWrite);

    const std::string log = Run();

    // One write for the new text, which stops half way, and one that puts the previous content
    // back. Without the second, the file would start with new text and go on with the old.
    EXPECT_EQ(g_WritesSeen, 2);
    EXPECT_EQ(ReadTestFile(m_Folder / "one.qvr"), content);
    EXPECT_TRUE(Contains(log, "its previous content is restored")) << log;
}

TEST_F(PendingQVRFilesTest, RewriteCutsTheFileOnlyAfterTheWholeTextIsWritten)
{
    const std::string original(300, 'o');
    WriteTestFile(m_Folder / "f", original);
    HANDLE file = CreateFileW(Wide(m_Folder / "f").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    dynamic_array<uint8_t> before;
    // RewritePendingFile does not get the old content from the file; the caller passes it in, and
    // the restore uses it.
    before.append(reinterpret_cast<const uint8_t*>(original.data()), original.size());

    // The new text is 5 bytes over an old 300, so the remaining 295 have to be cut off after the
    // write.
    EXPECT_TRUE(RewritePendingFile(file, EngineString("short"), before));
    CloseHandle(file);
    EXPECT_EQ(ReadTestFile(m_Folder / "f"), "short");

    WriteTestFile(m_Folder / "f", original);
    file = CreateFileW(Wide(m_Folder / "f").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LogText log;
    const std::string longer(500, 'n');
    g_WritesSeen = 0;
    // Here the write function is passed as an argument instead of being installed. The first write
    // leaves 250 of the 500 'n' over the 300 'o', and the restore has to write all 300 again.
    EXPECT_FALSE(RewritePendingFile(file, EngineString(longer.c_str()), before, &FailFirstWrite));
    CloseHandle(file);
    EXPECT_EQ(ReadTestFile(m_Folder / "f"), original);
}

TEST_F(PendingQVRFilesTest, FallbackHeaderLoadsOnlyWhenReadableAndValid)
{
    const std::string path = m_Folder / ".header";
    const EngineString utf8Path(path.c_str());
    EngineString text;
    {
        // A missing fallback is a normal state: the load fails without a line in the log. Each
        // capture has its own block, so the texts do not mix.
        LogText log;
        EXPECT_FALSE(LoadFallbackHeader(utf8Path, text)) << "missing";
        EXPECT_EQ(log.Text(), "");
    }
    WriteTestFile(path, "");
    EXPECT_FALSE(LoadFallbackHeader(utf8Path, text)) << "empty";
    {
        // Readable JSON, but without "machineid", so unlike the missing file it is reported.
        WriteTestFile(path, "{\"appid\":\"a\",\"userid\":\"u\"}");
        LogText log;
        EXPECT_FALSE(LoadFallbackHeader(utf8Path, text));
        EXPECT_TRUE(Contains(log.Text(), "QVR: Fallback header at " + path + " is invalid, cannot patch\n"))
            << log.Text();
    }
    WriteTestFile(path, kHeader);
    {
        // Another reader does not keep it from loading; a writer holding it without sharing does.
        HANDLE reader = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(reader, INVALID_HANDLE_VALUE);
        LogText log;
        EXPECT_TRUE(LoadFallbackHeader(utf8Path, text));
        CloseHandle(reader);
        EXPECT_EQ(std::string(text.c_str()), kHeader);
        EXPECT_TRUE(Contains(log.Text(), "QVR: Valid fallback header loaded from " + path + "\n")) << log.Text();
    }
    // No sharing this time, so each attempt to open the file for reading fails until the handle is
    // closed below.
    HANDLE writer = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    const DWORD before = GetTickCount();
    EXPECT_FALSE(LoadFallbackHeader(utf8Path, text));
    const DWORD waited = GetTickCount() - before;
    CloseHandle(writer);
    // The waits add up to 100 ms. The bound is lower because GetTickCount moves in steps of about
    // 10 to 16 ms. The unsigned subtraction stays right even when the counter wraps.
    EXPECT_GE(waited, 80u) << "two waits of 50 ms between three attempts";
}

TEST_F(PendingQVRFilesTest, FailedUploadKeepsTheRunsLogFileAndASuccessfulOneDoesNot)
{
    for (const bool fail : {false, true})
    {
        TemporaryFolder logs;
        // Has to be set before Open so that the log is created in the temporary folder, and is
        // removed again below because it applies to the whole process.
        SetEnvironmentVariableW(L"VELTO_CRASH_HANDLER_LOGS_DIR", Wide(logs.Path()).c_str());
        TemporaryFolder folder;
        WriteTestFile(folder / "one.qvr", kHeader + "\n" + Event(RecordText({})));
        // The empty script replaces the 503 of the first round, so the second upload is accepted.
        m_Collector.Script(fail ? "[{\"status\":503}]" : "[]");
        LogFile log;
        log.Open("upload");
        ASSERT_TRUE(log.IsOpen());
        // Taken while the log is open, since after Close the test has only this path to look for
        // the file.
        const EngineWideString path = log.GetPath();

        ProcessPendingQVRFiles(Wide(folder.Path() + "/"));
        log.Close();
        SetEnvironmentVariableW(L"VELTO_CRASH_HANDLER_LOGS_DIR", nullptr);

        EXPECT_EQ(GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES, fail) << fail;
        // Removes the log that the failed round keeps. In the other round there is nothing to
        // delete and the call just fails.
        DeleteFileW(path.c_str());
    }
}

TEST(PatchMetricsHeaderTests, FallbackReplacesTheHeaderAndOnlyANonEmptyRunModeSurvives)
{
    // Starts with the line end, so an empty own header still gives a text with a (blank) first
    // line, not one without a header line.
    const std::string rest = "\n{\"msg\":{}}";
    const std::string fallback = "{\"appid\":\"f\",\"runmode\":\"B\"}";
    struct Case
    {
        std::string own;
        std::string expectedHeader;
    };
    // Only the "A" is carried over. An empty string, a number, text that is no JSON and a blank
    // line all leave the fallback with its own "B".
    const Case cases[] = {
        {"{\"appid\":\"x\",\"runmode\":\"A\"}", "{\"appid\":\"f\",\"runmode\":\"A\"}"},
        {"{\"appid\":\"x\",\"runmode\":\"\"}", fallback},
        {"{\"appid\":\"x\",\"runmode\":5}", fallback},
        {"not json", fallback},
        {"", fallback},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(
                      PatchMetricsHeader(EngineString((c.own + rest).c_str()), EngineString(fallback.c_str())).c_str()),
                  c.expectedHeader + rest)
            << c.own;
    // Without a line end the header cannot be told from the event. The empty result is how the
    // caller learns that nothing could be patched.
    EXPECT_TRUE(PatchMetricsHeader(EngineString("no line end"), EngineString(fallback.c_str())).empty());
    // A fallback without "runmode" is taken as it is.
    EXPECT_EQ(std::string(PatchMetricsHeader(EngineString(("{\"runmode\":\"A\"}" + rest).c_str()),
                                             EngineString("{\"appid\":\"f\"}"))
                              .c_str()),
              "{\"appid\":\"f\"}" + rest);
}
} // namespace
