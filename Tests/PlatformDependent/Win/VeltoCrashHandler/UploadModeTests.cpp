// Upload mode against the loopback collector: real cached reports in fresh folders, real HTTP on
// 127.0.0.1, and once the real program in a process of its own.

#include "PlatformDependent/Win/VeltoCrashHandler/UploadMode.h"

#include "Core/StringConversion.h"
#include "CrashReporting/CrashReport.h"
#include "CrashReporting/ReportMetaFile.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashFileHelpers.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/ReportCache.h"
#include "Tests/Support/FileSystemFixtures.h"
#include "Tests/Support/LogText.h"
#include "Tests/Support/LoopbackCollector.h"
#include "Tests/Support/SampleGameRun.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
const std::string kBoundary = "----------V2ymHFg03ehbqgZCaKO6jy";

bool Exists(const EngineWideString& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The status text of a report's line: " .. <path>: " and, after any lines the transport logged
// in between, the text alone on its line.
std::string StatusOf(const std::string& log, const EngineWideString& report)
{
    const std::string marker = " .. " + Utf8(report) + ": ";
    size_t at = log.find(marker);
    if (at == std::string::npos)
        return "<no line>";
    at += marker.size();
    for (;;)
    {
        const size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        for (const char* status : {"OK", "Missing metadata", "Missing report", "Failed to upload", "Unknown error"})
            if (line == status)
                return line;
        if (end == std::string::npos)
            return "<no status>";
        at = end + 1;
    }
}

// The form as the crash-report service expects it, spelled out here on its own.
std::string ExpectedBody(const std::string& report)
{
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"ver\"\r\n\r\n1.0\r\n" + "--" + kBoundary +
           "\r\nContent-Disposition: form-data; name=\"lan\"\r\n\r\nen\r\n" + "--" + kBoundary +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"data.crashreportevent.gz\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           report + "\r\n--" + kBoundary + "--\r\n";
}

class UploadModeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Collector.IsRunning());
        m_Places.reportsFolder = WidePath(m_Reports.Path());
        m_Places.reportServiceUrl = EngineString(m_Collector.Url("").c_str());
        m_Places.pendingQvrFolder = WidePath(m_Pending.Path() + "/");
    }

    EngineWideString Cache(const char* project)
    {
        CrashReport report;
        report.appid.assign(project, strlen(project));
        report.name.assign("Sample Game", 11);
        EngineWideString path;
        EXPECT_TRUE(CacheForUpload(report, m_Places.reportsFolder, &path));
        return path;
    }

    // Runs the mode in this process with the program path first; returns its log.
    std::string Run(std::vector<std::wstring> arguments = {})
    {
        arguments.insert(arguments.begin(), L"VeltoCrashHandler64.exe");
        std::vector<wchar_t*> list;
        for (std::wstring& argument : arguments)
            list.push_back(argument.data());
        LogText log;
        EXPECT_EQ(RunUploadMode(int(list.size()), list.data(), m_Places), 0);
        return log.Text();
    }

    LoopbackCollector m_Collector;
    TemporaryFolder m_Reports;
    TemporaryFolder m_Pending;
    UploadModePlaces m_Places;
};

TEST_F(UploadModeTest, NoCachedReportsStillRunsTheQvrPass)
{
    const std::string log = Run();

    EXPECT_EQ(log, "Found 0 potential reports:\nFound 0 pending QVR crash files\nDone.\n");
    EXPECT_TRUE(m_Collector.Requests().empty());
}

TEST_F(UploadModeTest, AcceptedReportIsSentAsTheFixedFormAndRemovedWithItsCompanion)
{
    const EngineWideString path = Cache("proj-accept");
    std::string cached;
    ASSERT_TRUE(ReadTestFile(std::wstring(path.c_str()), cached));

    const std::string log = Run();

    EXPECT_EQ(StatusOf(log, path), "OK") << log;
    EXPECT_FALSE(Exists(path));
    EXPECT_FALSE(Exists(GetMetaFilePath(path)));
    const auto requests = m_Collector.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/v2/projects/proj-accept/reports");
    EXPECT_TRUE(requests[0].problems.empty()) << requests[0].problems[0];
    EXPECT_EQ(requests[0].body, ExpectedBody(cached));
    EXPECT_EQ(requests[0].body.size(), cached.size() + 373);
    EXPECT_EQ(requests[0].headers.at("Content-Type"), "multipart/form-data; boundary=" + kBoundary);
    EXPECT_EQ(requests[0].headers.at("Content-Length"), std::to_string(cached.size() + 373));
    EXPECT_EQ(kBoundary.size(), 32u);
}

TEST_F(UploadModeTest, OnlyA2xxAnswerRemovesTheReport)
{
    struct Case
    {
        int status;
        bool removed;
        const char* line;
    };
    const Case cases[] = {{201, true, "OK"},
                          {204, true, "OK"},
                          {500, false, "Failed to upload"},
                          {404, false, "Failed to upload"},
                          {302, false, "Failed to upload"}};
    for (const Case& c : cases)
    {
        const EngineWideString path = Cache("proj-status");
        m_Collector.Script("[{\"status\":" + std::to_string(c.status) + "}]");

        const std::string log = Run();

        EXPECT_EQ(StatusOf(log, path), c.line) << c.status << "\n" << log;
        EXPECT_EQ(Exists(path), !c.removed) << c.status;
        EXPECT_EQ(Exists(GetMetaFilePath(path)), !c.removed) << c.status;
        DeleteFileW(path.c_str());
        DeleteFileW(GetMetaFilePath(path).c_str());
    }
}

TEST_F(UploadModeTest, RedirectIsAFailureThatKeepsTheReport)
{
    for (const int status : {302, 307})
    {
        SCOPED_TRACE(status);
        const EngineWideString path = Cache("proj-redirect");
        m_Collector.Script("[{\"status\":" + std::to_string(status) + ",\"location\":\"" +
                           m_Collector.Url("/api/v2/projects/proj-redirect/reports") + "\"}]");
        const size_t before = m_Collector.Requests().size();

        const std::string log = Run();

        EXPECT_EQ(StatusOf(log, path), "Failed to upload") << log;
        EXPECT_TRUE(Exists(path));
        EXPECT_TRUE(Exists(GetMetaFilePath(path)));
        // Nothing went to the new place.
        EXPECT_EQ(m_Collector.Requests().size(), before + 1);
        DeleteFileW(path.c_str());
        DeleteFileW(GetMetaFilePath(path).c_str());
    }
}

TEST_F(UploadModeTest, AcceptedReportThatCannotBeDeletedKeepsItsCompanion)
{
    const EngineWideString path = Cache("proj-undeletable");
    // A read-only report reads and uploads as any other, but refuses to be deleted.
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));

    const std::string log = Run();

    EXPECT_EQ(StatusOf(log, path), "OK") << log;
    EXPECT_TRUE(Contains(log, "The uploaded report cannot be deleted (error 5); it stays with its companion\n")) << log;
    EXPECT_TRUE(Exists(path));
    EXPECT_TRUE(Exists(GetMetaFilePath(path)));
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);

    // The next run sends it again and cleans up both.
    EXPECT_EQ(StatusOf(Run(), path), "OK");
    EXPECT_FALSE(Exists(path));
    EXPECT_FALSE(Exists(GetMetaFilePath(path)));
}

TEST_F(UploadModeTest, NoDeleteInAnyLetterCaseKeepsAnAcceptedReport)
{
    for (const wchar_t* option : {L"--no-delete", L"--NO-DELETE", L"--No-Delete"})
    {
        const EngineWideString path = Cache("proj-keep");
        const std::string log = Run({L"qvrFile=C:\\anything.qvr", option});

        EXPECT_EQ(StatusOf(log, path), "OK") << log;
        EXPECT_TRUE(Exists(path));
        EXPECT_TRUE(Exists(GetMetaFilePath(path)));
        DeleteFileW(path.c_str());
        DeleteFileW(GetMetaFilePath(path).c_str());
    }
    EXPECT_EQ(m_Collector.Requests().size(), 3u);
}

TEST_F(UploadModeTest, ReportsThatCannotBeLoadedAreKeptAndNotSent)
{
    // A report without its companion.
    const EngineWideString lonely = Cache("proj-lonely");
    ASSERT_TRUE(DeleteFileW(GetMetaFilePath(lonely).c_str()));
    // A report of 0 bytes whose companion matches it.
    const std::wstring empty = std::wstring(m_Places.reportsFolder.c_str()) + L"\\CrashReportEmpty.json.gz";
    ASSERT_TRUE(WriteTestFile(empty, ""));
    dynamic_array<uint8_t> nothing;
    uint8_t digest[16];
    ComputeReportDigestOfBytes(nothing, digest);
    const ReportMetaFile meta = BuildReportMetaFile(digest, StringView("proj-empty", 10));
    ASSERT_TRUE(WriteTestFile(std::wstring(GetMetaFilePath(EngineWideString(empty.c_str())).c_str()),
                              std::string(reinterpret_cast<const char*>(&meta), sizeof meta)));

    const std::string log = Run();

    EXPECT_TRUE(Contains(log, "Found 2 potential reports:\n")) << log;
    EXPECT_EQ(StatusOf(log, lonely), "Missing metadata") << log;
    EXPECT_EQ(StatusOf(log, EngineWideString(empty.c_str())), "Missing report") << log;
    EXPECT_TRUE(Exists(lonely));
    EXPECT_TRUE(Exists(EngineWideString(empty.c_str())));
    EXPECT_TRUE(m_Collector.Requests().empty());
}

TEST_F(UploadModeTest, ServerThatDropsTheConnectionMidBodyLosesNothing)
{
    const EngineWideString path = Cache("proj-drop");
    m_Collector.Script("[{\"drop_after_bytes\":100}]");

    std::string log = Run();

    EXPECT_EQ(StatusOf(log, path), "Failed to upload") << log;
    EXPECT_TRUE(Exists(path));
    EXPECT_TRUE(Exists(GetMetaFilePath(path)));

    // The next run sends it.
    log = Run();
    EXPECT_EQ(StatusOf(log, path), "OK") << log;
    EXPECT_FALSE(Exists(path));
    const auto requests = m_Collector.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].answer, "dropped");
    EXPECT_TRUE(requests[1].problems.empty());
}

TEST_F(UploadModeTest, LastQvrUrlArgumentWinsAndAnEmptyOneFailsEveryPendingFile)
{
    const std::wstring pending(m_Places.pendingQvrFolder.c_str());
    const std::string qvr = "{\"appid\":\"a\",\"userid\":\"u\",\"machineid\":\"m\"}\n"
                            "{\"msg\":{\"eventData\":{\"key\":\"CrashDetails\",\"value\":\"{}\"}}}";
    ASSERT_TRUE(WriteTestFile(pending + L"one.qvr", qvr));
    const std::wstring collector = L"qvrUrl=" + ConvertUtf8ToWide(m_Collector.Url("/v1/events"));

    Run({collector, L"qvrUrl="});

    std::string after;
    ASSERT_TRUE(ReadTestFile(pending + L"one.qvr", after));
    EXPECT_TRUE(Contains(after, "upload:8")) << after;
    EXPECT_TRUE(Contains(after, "upload_win32:")) << after;
    EXPECT_TRUE(m_Collector.Requests().empty());

    Run({L"qvrUrl=", collector});

    EXPECT_FALSE(Exists(EngineWideString((pending + L"one.qvr").c_str())));
    ASSERT_EQ(m_Collector.Requests().size(), 1u);
    EXPECT_EQ(m_Collector.Requests()[0].kind, "events");
}

TEST_F(UploadModeTest, CredentialsInTheUrlsNeverReachTheLog)
{
    const std::string withCredentials = "http://uploader:s3cret-word@127.0.0.1:" + std::to_string(m_Collector.Port());
    m_Places.reportServiceUrl = EngineString(withCredentials.c_str());
    const EngineWideString path = Cache("proj-secret");
    const std::wstring pending(m_Places.pendingQvrFolder.c_str());
    ASSERT_TRUE(WriteTestFile(pending + L"one.qvr",
                              "{\"appid\":\"a\",\"userid\":\"u\",\"machineid\":\"m\"}\n"
                              "{\"msg\":{\"eventData\":{\"key\":\"CrashDetails\",\"value\":\"{}\"}}}"));
    m_Collector.Script("[{\"status\":500},{\"status\":503}]");

    const std::string log = Run({L"qvrUrl=" + ConvertUtf8ToWide(withCredentials + "/v1/events")});

    EXPECT_EQ(StatusOf(log, path), "Failed to upload") << log;
    EXPECT_TRUE(Contains(log, "QVRCrashUploader::UploadContent: Failed (status: 8, HTTP: 503")) << log;
    EXPECT_FALSE(Contains(log, "s3cret")) << log;
    EXPECT_EQ(m_Collector.Requests().size(), 2u);
}

// The real program without "--attach": its service URL from the environment, its temp folder
// (and so its pending folder) a fresh one, and the analytics URL from "qvrUrl=".
TEST_F(UploadModeTest, ProgramUploadsCachedReportsAndPendingFiles)
{
    const EngineWideString cacheFolder = GetCrashReportsFolder();
    CrashReport report;
    const std::string project = "upload-program-" + std::to_string(GetCurrentProcessId());
    report.appid.assign(project.c_str(), project.size());
    EngineWideString path;
    ASSERT_TRUE(CacheForUpload(report, cacheFolder, &path));

    const std::wstring temp = std::wstring(WidePath(m_Pending.Path()).c_str());
    const std::wstring pending = temp + L"\\VeltoQVRCrashes";
    ASSERT_TRUE(CreateDirectoryW(pending.c_str(), nullptr));
    const std::string qvr = "{\"appid\":\"a\",\"userid\":\"u\",\"machineid\":\"m\"}\n"
                            "{\"msg\":{\"eventData\":{\"key\":\"CrashDetails\",\"value\":\"{}\"}}}";
    ASSERT_TRUE(WriteTestFile(pending + L"\\editor.qvr", qvr));

    // The child's environment: this one with the temp folder and the service URL replaced.
    std::wstring environment;
    for (const std::wstring& entry :
         {L"TEMP=" + temp, L"TMP=" + temp, L"VELTO_CRASH_REPORT_SERVICE_URL=" + ConvertUtf8ToWide(m_Collector.Url(""))})
        environment += entry + L'\0';
    wchar_t* inherited = GetEnvironmentStringsW();
    for (const wchar_t* entry = inherited; *entry != 0; entry += wcslen(entry) + 1)
    {
        const std::wstring text(entry);
        if (_wcsnicmp(entry, L"TEMP=", 5) != 0 && _wcsnicmp(entry, L"TMP=", 4) != 0 &&
            _wcsnicmp(entry, L"VELTO_CRASH_REPORT_SERVICE_URL=", 31) != 0)
            environment += text + L'\0';
    }
    FreeEnvironmentStringsW(inherited);
    environment += L'\0';

    const ProgramRun run =
        RunProgram(GetProgramBesideTests(L"VeltoCrashHandler64.exe"),
                   L"--no-delete \"qvrUrl=" + ConvertUtf8ToWide(m_Collector.Url("/v1/events")) + L"\"",
                   temp + L"\\output.txt", environment.c_str());
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.ended);
    const DWORD exitCode = run.exitCode;
    const std::string& text = run.output;
    const bool kept = Exists(path);
    DeleteFileW(path.c_str());
    DeleteFileW(GetMetaFilePath(path).c_str());
    EXPECT_EQ(exitCode, 0u);
    std::string lines;
    for (char c : text)
        if (c != '\r')
            lines.push_back(c);
    EXPECT_EQ(StatusOf(lines, path), "OK") << text;
    EXPECT_TRUE(kept);
    EXPECT_TRUE(Contains(text, "Done.")) << text;
    EXPECT_FALSE(Exists(EngineWideString((pending + L"\\editor.qvr").c_str()))) << text;
    bool reportSeen = false;
    bool eventSeen = false;
    for (const CollectedRequest& request : m_Collector.Requests())
    {
        reportSeen = reportSeen || request.project == project;
        eventSeen = eventSeen || (request.kind == "events" && request.problems.empty());
    }
    EXPECT_TRUE(reportSeen);
    EXPECT_TRUE(eventSeen);
}
} // namespace
