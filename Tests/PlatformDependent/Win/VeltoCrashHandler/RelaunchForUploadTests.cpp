// The relaunch's command line and fallback header, and the real relaunch after an attach run.

#include "PlatformDependent/Win/VeltoCrashHandler/RelaunchForUpload.h"

#include "Core/StringConversion.h"
#include "Tests/Support/FileSystemFixtures.h"
#include "Tests/Support/LogText.h"
#include "Tests/Support/LoopbackCollector.h"
#include "Tests/Support/SampleGameRun.h"
#include "Tools/FrameBytes/FrameBytes.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{
const std::string kHeader = "{\"appid\":\"app-1\",\"userid\":\"user-1\",\"machineid\":\"machine-1\",\"runmode\":\"B\"}";

std::vector<std::wstring> SplitCommandLine(const EngineWideString& commandLine)
{
    int count = 0;
    wchar_t** split = CommandLineToArgvW(commandLine.c_str(), &count);
    std::vector<std::wstring> arguments(split, split + count);
    LocalFree(split);
    return arguments;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST(RelaunchForUploadTests, CommandLineQuotesEveryArgumentAndAddsTheOptionsOfTheRawLine)
{
    std::wstring program = L"C:\\Program Files\\Velto\\VeltoCrashHandler64.exe";
    std::wstring pid = L"1234";
    std::wstring address = L"5678";
    wchar_t* arguments[] = {program.data(), pid.data(), address.data(), address.data()};

    const EngineWideString line =
        BuildRelaunchCommandLine(4, arguments, EngineString("http://127.0.0.1:9/v1/events"),
                                 L"x --attach --wait-for-debugger --terminate --enable-file-log --CONSOLE 1234 5678");

    EXPECT_EQ(std::wstring(line.c_str()),
              L"\"C:\\Program Files\\Velto\\VeltoCrashHandler64.exe\" \"1234\" \"5678\" \"5678\" --wait-for-debugger "
              L"--enable-file-log \"qvrUrl=http://127.0.0.1:9/v1/events\" ");
}

TEST(RelaunchForUploadTests, AnalyticsUrlReachesTheChildAsOneArgumentOrNotAtAll)
{
    std::wstring program = L"handler.exe";
    wchar_t* arguments[] = {program.data()};
    struct Case
    {
        const char* url;
        const char* received;
    };
    const Case cases[] = {
        {"", "qvrUrl="},
        {"https://user:secret@events.test/v1/events?a=1 b", "qvrUrl=https://user:secret@events.test/v1/events?a=1 b"},
        {"https://events.test/dir\\", "qvrUrl=https://events.test/dir\\"},
        {"https://events.test/\\\\\" --attach 1 2", "qvrUrl="},
        {"https://events.test/\" --attach 1 2 \"", "qvrUrl="},
        {"https://events.test/\r\nline", "qvrUrl="},
        {"https://events.test/\ttab", "qvrUrl="},
    };
    for (const Case& c : cases)
    {
        LogText log;
        const std::vector<std::wstring> split =
            SplitCommandLine(BuildRelaunchCommandLine(1, arguments, EngineString(c.url), L"handler.exe"));
        ASSERT_EQ(split.size(), 2u) << c.url;
        EXPECT_EQ(split[0], program);
        EXPECT_EQ(ConvertWideToUtf8(split[1]), c.received) << c.url;
        // Nothing of a URL, credentials included, is logged.
        EXPECT_FALSE(Contains(log.Text(), "events.test")) << log.Text();
    }
}

TEST(RelaunchForUploadTests, FallbackHeaderIsWrittenOnlyFromAValidHeaderLine)
{
    struct Case
    {
        std::string eventString;
        bool written;
    };
    const Case cases[] = {
        {"", false},
        {kHeader, false}, // no line feed
        {"{\"appid\":\"a\",\"userid\":\"u\",\"machineid\":\"\"}\n{}", false},
        {"{\"appid\":\"a\",\"userid\":\"u\"}\n{}", false},
        {"not json\n{}", false},
        {kHeader + "\n{\"msg\":{}}", true},
    };
    for (const Case& c : cases)
    {
        TemporaryFolder folder;
        WriteTestFile(folder / ".header", "older");
        std::string path = folder.Path() + "/";
        for (char& ch : path)
            if (ch == '/')
                ch = '\\';

        EXPECT_EQ(
            WriteFallbackHeader(EngineString(c.eventString.c_str()), ConvertUtf8ToWide(EngineString(path.c_str()))),
            c.written)
            << c.eventString;

        EXPECT_EQ(ReadTestFile(folder / ".header"), c.written ? kHeader : "older") << c.eventString;
        EXPECT_FALSE(TestPathExists(folder / ".header.tmp"));
    }
}

// The child environment of this test's game: a temp folder of the test's own. The cached reports
// are the user's, shared with every other run: this test never lets the service accept one.
class RelaunchEndToEndTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Collector.IsRunning());
        m_Temp = MakeTestFolder(L"Relaunch");
        for (const wchar_t* name : {L"TEMP", L"TMP"})
        {
            wchar_t value[2048] = {};
            const DWORD length = GetEnvironmentVariableW(name, value, 2048);
            m_Saved.emplace_back(name, length == 0 ? std::wstring() : std::wstring(value, length));
        }
        SetEnvironmentVariableW(L"TEMP", m_Temp.c_str());
        SetEnvironmentVariableW(L"TMP", m_Temp.c_str());
    }
    void TearDown() override
    {
        for (const auto& [name, value] : m_Saved)
            SetEnvironmentVariableW(name.c_str(), value.empty() ? nullptr : value.c_str());
        RemoveTestFolder(m_Temp);
    }

    LoopbackCollector m_Collector;
    std::wstring m_Temp;
    std::vector<std::pair<std::wstring, std::wstring>> m_Saved;
};

// One argument of the game's command line, quoted for CommandLineToArgvW.
std::wstring Quoted(const std::string& text)
{
    EngineWideString out;
    AppendQuotedArgument(out, ConvertUtf8ToWide(text).c_str());
    return out.c_str();
}

TEST_F(RelaunchEndToEndTest, AfterTheAttachRunTheChildUploadsThePendingFileWithTheGamesHeader)
{
    const std::wstring pending = m_Temp + L"\\VeltoQVRCrashes";
    ASSERT_TRUE(CreateDirectoryW(pending.c_str(), nullptr));
    const std::string event = "{\"msg\":{\"eventData\":{\"key\":\"CrashDetails\",\"value\":\"{}\"}}}";
    // Left by an earlier crash, its header lacking the machine ID.
    ASSERT_TRUE(WriteTestFile(pending + L"\\earlier.qvr",
                              "{\"appid\":\"app-1\",\"userid\":\"user-1\",\"runmode\":\"A\"}\n" + event));

    const std::wstring arguments = L"--message " + Quoted("SetAnalyticsURL|" + m_Collector.Url("/v1/events")) +
                                   L" --message " + Quoted("SetAnalyticsCrashEventString|" + kHeader + "\n" + event) +
                                   L" exit 0";
    const SampleGameRun run = RunSampleGame(arguments);
    ASSERT_TRUE(run.handlerEnded) << run.output;

    std::vector<CollectedRequest> requests;
    for (int waited = 0; waited < 300 && requests.empty(); ++waited)
    {
        Sleep(50);
        requests = m_Collector.Requests();
    }
    ASSERT_EQ(requests.size(), 1u) << run.output;
    EXPECT_EQ(requests[0].kind, "events");
    EXPECT_TRUE(requests[0].problems.empty()) << requests[0].problems[0];
    std::string expected = kHeader;
    expected.replace(expected.find("\"runmode\":\"B\""), 13, "\"runmode\":\"A\"");
    EXPECT_EQ(requests[0].body, "{\"common\":" + expected + "}\n" + event);
    std::string header;
    EXPECT_TRUE(ReadTestFile(pending + L"\\.header", header));
    EXPECT_EQ(header, kHeader);
    for (int waited = 0;
         waited < 100 && GetFileAttributesW((pending + L"\\earlier.qvr").c_str()) != INVALID_FILE_ATTRIBUTES; ++waited)
        Sleep(50);
    EXPECT_EQ(GetFileAttributesW((pending + L"\\earlier.qvr").c_str()), INVALID_FILE_ATTRIBUTES);
}
} // namespace

namespace
{
// The whole chain: the game crashes, crash processing caches the report, the handler relaunches
// itself in upload mode and that run posts the report to the service. Every answer is a failure,
// so the report, which sits in the user's cache folder shared with every other run, stays there
// for this test to remove instead of being taken away from another run.
TEST_F(RelaunchEndToEndTest, ReportCachedByACrashReachesTheServiceThroughTheRelaunchedRun)
{
    std::string script = "[";
    for (int i = 0; i < 40; ++i)
        script += std::string(i == 0 ? "" : ",") + "{\"status\":500}";
    m_Collector.Script(script + "]");
    wchar_t savedUrl[2048] = {};
    const DWORD savedLength = GetEnvironmentVariableW(L"VELTO_CRASH_REPORT_SERVICE_URL", savedUrl, 2048);
    SetEnvironmentVariableW(L"VELTO_CRASH_REPORT_SERVICE_URL", ConvertUtf8ToWide(m_Collector.Url("")).c_str());

    char appId[64];
    snprintf(appId, sizeof appId, "c4a1e2f0-7d3b-4e5a-9c8d-%04x%08lx", unsigned(GetCurrentProcessId() & 0xFFFF),
             GetTickCount());
    const std::wstring reports = m_Temp + L"\reports";
    CreateDirectoryW(reports.c_str(), nullptr);
    std::string frames;
    for (const std::vector<std::string>& parts : std::vector<std::vector<std::string>>{
             {"SetShowDialog", "false"},
             {"SetCrashReportPath", ConvertWideToUtf8(reports)},
             {"SetMetaData", "ReportJson", std::string("{\"appid\":\"") + appId + "\",\"name\":\"Chain Game\"}"}})
    {
        std::string payload;
        for (const std::string& part : parts)
            payload += part + '\0';
        frames += MakeFrame(payload);
    }
    const std::wstring framesPath = m_Temp + L"\\frames.bin";
    ASSERT_TRUE(WriteTestFile(framesPath, frames));

    const SampleGameRun run = RunSampleGame(L"--timeout-ms 15000 --frames \"" + framesPath + L"\" crash", 60000);
    SetEnvironmentVariableW(L"VELTO_CRASH_REPORT_SERVICE_URL", savedLength == 0 ? nullptr : savedUrl);
    ASSERT_TRUE(run.handlerEnded) << run.output;
    const std::string marker = "Crash report cached at \"";
    const size_t at = run.output.find(marker);
    ASSERT_NE(at, std::string::npos) << run.output;
    const size_t start = at + marker.size();
    const std::wstring cached = ConvertUtf8ToWide(run.output.substr(start, run.output.find('"', start) - start));

    std::vector<CollectedRequest> mine;
    for (int waited = 0; waited < 400 && mine.empty(); ++waited)
    {
        Sleep(50);
        for (const CollectedRequest& request : m_Collector.Requests())
            if (request.project == appId)
                mine.push_back(request);
    }
    DeleteFileW(cached.c_str());
    DeleteFileW((cached.substr(0, cached.rfind(L'.')) + L".meta").c_str());

    ASSERT_EQ(mine.size(), 1u) << run.output;
    EXPECT_EQ(mine[0].kind, "report");
    EXPECT_TRUE(mine[0].problems.empty()) << mine[0].problems[0];
    EXPECT_TRUE(Contains(mine[0].report, "\"name\":\"Chain Game\"")) << mine[0].report;
}
} // namespace
