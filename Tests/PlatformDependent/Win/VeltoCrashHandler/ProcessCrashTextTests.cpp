// A crash of a game installed under a folder whose name is not ASCII, handled by the real crash
// handler in editor mode: what the handler writes is UTF-8, checked by the host's own JSON
// reader, and the names it matches are compared in UTF-8.

#include "Core/TextUtility.h"
#include "Tests/Support/FileSystemFixtures.h"
#include "Tests/Support/SampleGameRun.h"
#include "Tools/FrameBytes/FrameBytes.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace
{
constexpr const char* kZeroHash = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr const char* kReplacement = "\xEF\xBF\xBD";
constexpr const char* kQvrHeader = "{\"appid\":\"app-1\",\"userid\":\"u\",\"machineid\":\"m\",\"runmode\":\"editor\"}";
constexpr const char* kQvrEvent = "{\"type\":\"analytics.crash\",\"msg\":{\"ts\":1700000000000,\"eventData\":{\"key\":"
                                  "\"CrashDetails\",\"value\":{\"from\":\"editor\"}},\"tag\":\"x/y\"}}";

// Checks one JSON file with the host's python3: strict UTF-8, then json.load. Prints what it
// found into the result file.
constexpr const char* kJsonCheck = "import json, sys\n"
                                   "try:\n"
                                   "    with open(sys.argv[1], 'rb') as f:\n"
                                   "        json.loads(f.read().decode('utf-8', 'strict'))\n"
                                   "    verdict = 'valid'\n"
                                   "except Exception as e:\n"
                                   "    verdict = 'invalid: ' + repr(e)\n"
                                   "with open(sys.argv[2] + '.part', 'w') as f:\n"
                                   "    f.write(verdict)\n"
                                   "import os\n"
                                   "os.rename(sys.argv[2] + '.part', sys.argv[2])\n";

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string LowerAscii(std::string text)
{
    for (char& c : text)
    {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return text;
}

// Whether the text holds the name in the ANSI code page: only then does the name test the
// conversion rather than pass through unchanged.
bool AnsiCodePageHolds(const std::wstring& name)
{
    BOOL usedDefault = FALSE;
    char buffer[256];
    const int bytes = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name.c_str(), int(name.size()), buffer,
                                          sizeof buffer, nullptr, &usedDefault);
    return bytes > 0 && !usedDefault && std::string(buffer, size_t(bytes)) != Narrow(name);
}

class ProcessCrashTextTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Folder = MakeTestFolder(L"CrashText");
        // The editor's user-code folder is two levels above the handler's own folder.
        m_Install = m_Folder + L"\\Spiel-\u00e9";
        m_Game = m_Install + L"\\Spiel-\u00e9.exe";
        m_Handler = m_Install + L"\\Data\\Tools\\VeltoCrashHandler64.exe";
        m_Reports = m_Folder + L"\\reports";
        ASSERT_TRUE(CreateDirectoryW(m_Install.c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryW((m_Install + L"\\Data").c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryW((m_Install + L"\\Data\\Tools").c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryW(m_Reports.c_str(), nullptr));
        ASSERT_TRUE(CopyFileW(GetProgramBesideTests(L"SampleGame.exe").c_str(), m_Game.c_str(), FALSE));
        ASSERT_TRUE(CopyFileW(GetProgramBesideTests(L"VeltoCrashHandler64.exe").c_str(), m_Handler.c_str(), FALSE));
        m_Stub = m_Folder + L"\\BugReporterStub.exe";
        ASSERT_TRUE(CopyFileW(GetProgramBesideTests(L"BugReporterStub.exe").c_str(), m_Stub.c_str(), FALSE));
    }
    void TearDown() override { RemoveTestFolder(m_Folder); }

    void Send(std::initializer_list<std::string> parts)
    {
        std::string payload;
        for (const std::string& part : parts)
            payload += part + '\0';
        m_Frames += MakeFrame(payload);
    }

    SampleGameRun Crash()
    {
        const std::wstring frames = m_Folder + L"\\frames.bin";
        EXPECT_TRUE(WriteTestFile(frames, m_Frames));
        SampleGameRun run = RunSampleGameAt(m_Game,
                                            L"--handler \"" + m_Handler +
                                                L"\" --handler-args --terminate --timeout-ms 15000 "
                                                L"--frames \"" +
                                                frames + L"\" crash",
                                            60000);
        RemoveCachedReports(run.output);
        return run;
    }

    // The bug reporter's arguments after its program.
    std::vector<std::string> StubArguments()
    {
        // The first line is the whole command line; the program follows it.
        std::vector<std::string> lines = ReadStubRecord(m_Stub);
        if (lines.size() >= 2)
            lines.erase(lines.begin(), lines.begin() + 2);
        return lines;
    }

    // The host's verdict on a JSON file: "valid" or "invalid: ...".
    std::string HostJsonVerdict(const std::wstring& file)
    {
        const std::wstring script = m_Folder + L"\\check.py";
        const std::wstring copy = m_Folder + L"\\checked.json";
        const std::wstring verdict = m_Folder + L"\\verdict.txt";
        DeleteFileW(verdict.c_str());
        EXPECT_TRUE(WriteTestFile(script, kJsonCheck));
        // The file is checked under an ASCII name, so the host's argument decoding plays no part.
        EXPECT_TRUE(CopyFileW(file.c_str(), copy.c_str(), FALSE));
        if (!StartHostProgram("/usr/bin/python3", "\"" + GetHostPath(Narrow(script)) + "\" \"" +
                                                      GetHostPath(Narrow(copy)) + "\" \"" +
                                                      GetHostPath(Narrow(verdict)) + "\""))
            return "python3 did not start";
        std::string text;
        for (int i = 0; i < 1500 && !ReadTestFile(verdict, text); ++i)
            Sleep(10);
        return text;
    }

    std::wstring m_Folder;
    std::wstring m_Install;
    std::wstring m_Game;
    std::wstring m_Handler;
    std::wstring m_Reports;
    std::wstring m_Stub;
    std::string m_Frames;
};

TEST_F(ProcessCrashTextTest, GameInANonAsciiFolderGetsUtf8ReportsAndARealCrashHash)
{
    if (!IsRunningUnderWine())
        GTEST_SKIP() << "the host's python3 checks the files";
    ASSERT_TRUE(AnsiCodePageHolds(L"Spiel-\u00e9")) << "ANSI code page " << GetACP();
    const std::wstring report = m_Folder + L"\\report.json";
    Send({"SetShowDialog", "false"});
    Send({"SetCrashReportPath", Narrow(m_Reports)});
    Send({"SetIsEditor", "true"});
    Send({"SetAnalyticsCrashFilePath", Narrow(m_Folder + L"\\crash.qvr")});
    Send({"SetAnalyticsCrashEventString", std::string(kQvrHeader) + "\n" + kQvrEvent});
    Send({"SetCrashReportingEnabled", "false"});
    Send({"SetQuorixCrashFilePath", Narrow(report)});
    // Bytes from the game that are not UTF-8, in the metadata, a log line and the device text.
    Send({"SetMetaData", "ReportJson", "{\"name\":\"Spiel-\xE9\",\"version\":\"1\xC0\xAF\"}"});
    Send({"SetUserMetaData", "k\x80", "v\xED\xA0\x80"});
    Send({"RecordLogMessage", "line \xF0\x9F\x98", "1", "2", "3"});
    Send({"AddDeviceInfo", "{\"gpu_device_name\":\"GPU \xFF\"}"});
    Send({"SetBugReporterAppPath", "\"" + Narrow(m_Stub) + "\" --hash <crashReportHash> <attachFile:--file <file>>"});

    SampleGameRun run = Crash();
    ASSERT_TRUE(run.handlerEnded) << run.output;
    EXPECT_EQ(run.handlerExitCode, 1) << run.output;
    EXPECT_TRUE(IsValidUtf8(StringView(run.output))) << run.output;

    const std::vector<std::string> args = StubArguments();
    ASSERT_GE(args.size(), 4u) << run.output;
    EXPECT_EQ(args[0], "--hash");
    EXPECT_EQ(args[1].size(), 64u);
    // The game's frames lie in the user-code folder once both sides are UTF-8.
    EXPECT_NE(args[1], kZeroHash) << run.output;
    const std::wstring details = Widen(args[3]);

    std::string reportText;
    ASSERT_TRUE(ReadTestFile(report, reportText)) << run.output;
    EXPECT_EQ(HostJsonVerdict(report), "valid") << reportText;
    const std::string gameName = Narrow(L"Spiel-\u00e9");
    // The symbol engine may give the module's name in lower case; é is the same either way.
    EXPECT_TRUE(Contains(LowerAscii(reportText), "\"image_name\":\"" + LowerAscii(gameName) + "\"")) << reportText;
    EXPECT_TRUE(Contains(reportText, "\"name\":\"Spiel-" + std::string(kReplacement) + "\"")) << reportText;
    EXPECT_TRUE(Contains(reportText, "\"message\":\"line " + std::string(kReplacement) + "\"")) << reportText;
    EXPECT_TRUE(Contains(reportText, "\"key\":\"k" + std::string(kReplacement) + "\"")) << reportText;

    std::string detailsText;
    ASSERT_TRUE(ReadTestFile(details, detailsText)) << args[3];
    EXPECT_EQ(HostJsonVerdict(details), "valid") << detailsText;
    EXPECT_TRUE(Contains(detailsText, "\"code_file\":\"" + gameName + ".exe\"")) << detailsText;
    EXPECT_TRUE(Contains(detailsText, "\"crash_hash\":\"" + args[1] + "\"")) << detailsText;
    EXPECT_TRUE(Contains(detailsText, "\"gpu_device_name\":\"GPU " + std::string(kReplacement) + "\"")) << detailsText;
    DeleteFileW(details.c_str());
}
} // namespace
