#include "PlatformDependent/Win/VeltoCrashHandler/BugReporter.h"
#include "PlatformDependent/Win/VeltoCrashHandler/BugReporterCommandLine.h"

#include "Tests/Support/LogText.h"
#include "Core/StringConversion.h"
#include "Tests/Support/SampleGameRun.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <optional>
#include <string>
#include <vector>

namespace
{

// The arguments the started program will see.
std::vector<std::string> Arguments(const EngineWideString& commandLine)
{
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(commandLine.c_str(), &count);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(ConvertWideToUtf8(std::wstring(arguments[i])));
    LocalFree(arguments);
    return out;
}

class BugReporterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Log.emplace();
        m_Settings.appName = EngineString("My \"Quoted\" Game");
        m_Settings.vendor = EngineString("Studio");
        m_Settings.info = EngineString("1.0 beta");
        m_Settings.crashReportPath = EngineString("C:\\Crash Reports\\");
        m_Settings.metadata[EngineString("user")] = EngineString("a b\" --evil");
    }
    void TearDown() override { m_Log.reset(); }

    std::vector<std::string> Build(const char* commandTemplate)
    {
        m_Line = BuildBugReporterCommandLine(EngineString(commandTemplate), m_Settings, m_Attachments,
                                             EngineString("hash123"), EngineString("report-id"));
        return Arguments(m_Line);
    }

    std::optional<LogText> m_Log;
    CrashHandlerSettings m_Settings;
    dynamic_array<EngineWideString> m_Attachments;
    EngineWideString m_Line;
};

TEST_F(BugReporterTest, EachValueBecomesExactlyOneArgument)
{
    std::vector<std::string> args =
        Build("\"C:\\Program Files\\Bug\\bug.exe\" <appName> --vendor=<vendor> \"<version>\" <crashReportPath> "
              "<crashReportHash> <clientReportID> <meta:user> <appName>");
    std::vector<std::string> expected = {"C:\\Program Files\\Bug\\bug.exe",
                                         "My \"Quoted\" Game",
                                         "--vendor=Studio",
                                         "1.0 beta",
                                         "C:\\Crash Reports\\",
                                         "hash123",
                                         "report-id",
                                         "a b\" --evil",
                                         "My \"Quoted\" Game"};
    EXPECT_EQ(args, expected) << ConvertWideToUtf8(std::wstring(m_Line.c_str()));
}

TEST_F(BugReporterTest, MissingMetadataWarnsOnceAndLeavesAnEmptyArgument)
{
    std::vector<std::string> args = Build("bug.exe --a <meta:absent> --b <meta:absent>");
    EXPECT_EQ(args, (std::vector<std::string>{"bug.exe", "--a", "", "--b", ""}));
    size_t first = m_Log->Text().find("Warning: couldn't find metadata 'absent'\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(m_Log->Text().find("Warning: couldn't find metadata", first + 1), std::string::npos);
}

TEST_F(BugReporterTest, ValuesAreNeverSearchedForPlaceholders)
{
    m_Settings.appName = EngineString("<appName> <vendor> <meta:user>");
    std::vector<std::string> args = Build("bug.exe <appName>");
    EXPECT_EQ(args, (std::vector<std::string>{"bug.exe", "<appName> <vendor> <meta:user>"}));
}

TEST_F(BugReporterTest, AttachFilePlaceholderRepeatsItsInnerTextPerFile)
{
    m_Attachments.push_back(EngineWideString(L"C:\\Crash_1\\crash.dmp"));
    m_Attachments.push_back(EngineWideString(L"C:\\Crash 1\\player log.txt"));
    m_Attachments.push_back(EngineWideString(L"C:\\Crash_1\\\"odd\".txt"));
    std::vector<std::string> args = Build("bug.exe <attachFile:--attach <file>> --end");
    EXPECT_EQ(args, (std::vector<std::string>{"bug.exe", "--attach", "C:\\Crash_1\\crash.dmp", "--attach",
                                              "C:\\Crash 1\\player log.txt", "--attach", "C:\\Crash_1\\\"odd\".txt",
                                              "--end"}));

    m_Attachments.clear();
    EXPECT_EQ(Build("bug.exe <attachFile:--attach <file>> --end"), (std::vector<std::string>{"bug.exe", "--end"}));
}

TEST_F(BugReporterTest, SecondAttachPlaceholderOnTheLineIsInsideTheGreedyFirst)
{
    m_Attachments.push_back(EngineWideString(L"a.dmp"));
    std::vector<std::string> args = Build("bug.exe <attachFile:-f <file>> <attachFile:-g <file>>");
    // The match runs to the last ">", so its inner text holds the second placeholder too.
    EXPECT_EQ(args, (std::vector<std::string>{"bug.exe", "-f", "a.dmp>", "<attachFile:-g", "a.dmp"}));
}

TEST_F(BugReporterTest, PlaceholdersFollowTheirPatternsExactly)
{
    m_Attachments.push_back(EngineWideString(L"a.dmp"));
    m_Settings.metadata[EngineString("k_1")] = EngineString("v");
    struct Case
    {
        const char* commandTemplate;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        // A key is one or more word characters.
        {"bug.exe <meta:> <meta:a-b> <meta:k_1>", {"bug.exe", "<meta:>", "<meta:a-b>", "v"}},
        {"bug.exe <meta:<meta:k_1>>", {"bug.exe", "<meta:v>"}},
        // The attach placeholder ends at the last ">" of its own line.
        {"bug.exe <attachFile:-f <file>>\n>", {"bug.exe", "-f", "a.dmp\n>"}},
        {"bug.exe <attachFile:-f\n<file>>", {"bug.exe", "<attachFile:-f\n<file>>"}},
        {"bug.exe <attachFile:-f <file> <attachFile:-g <file>>", {"bug.exe", "-f", "a.dmp", "<attachFile:-g", "a.dmp"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Build(c.commandTemplate), c.arguments) << c.commandTemplate;
}

TEST_F(BugReporterTest, ControlCharactersOfTheTemplateArePlainText)
{
    m_Settings.appName = EngineString("Game");
    std::vector<std::string> args = Build("bug.exe \x01"
                                          "5\x02 <appName> \x01 x\x02");
    EXPECT_EQ(args, (std::vector<std::string>{"bug.exe",
                                              "\x01"
                                              "5\x02",
                                              "Game", "\x01", "x\x02"}));
}

TEST_F(BugReporterTest, TemplateAsLongAsACommandLineIsFilled)
{
    m_Attachments.push_back(EngineWideString(L"a.dmp"));
    std::string filler(16000, 'x');
    std::vector<std::string> args =
        Build(("bug.exe <attachFile:-f" + filler + " <file> " + filler + "> <meta:" + filler + ">").c_str());
    EXPECT_EQ(args, (std::vector<std::string>{"bug.exe", "-f" + filler, "a.dmp", filler, ""}));
}

class BugReporterLaunchTest : public BugReporterTest
{
protected:
    void SetUp() override
    {
        BugReporterTest::SetUp();
        m_Folder = MakeTestFolder(L"BugReporter");
        m_StubFolder = m_Folder + L"\\Bug Reporter";
        ASSERT_TRUE(CreateDirectoryW(m_StubFolder.c_str(), nullptr));
        m_Stub = m_StubFolder + L"\\stub.exe";
        ASSERT_TRUE(CopyFileW(GetProgramBesideTests(L"BugReporterStub.exe").c_str(), m_Stub.c_str(), FALSE));
    }
    void TearDown() override
    {
        RemoveTestFolder(m_Folder);
        BugReporterTest::TearDown();
    }

    // Waits for the stub to record its arguments.
    std::vector<std::string> StubArguments(const std::wstring& stub)
    {
        std::string text;
        for (int i = 0; i < 1000 && !ReadTestFile(stub + L".args.txt", text); ++i)
            Sleep(10);
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }

    std::wstring m_Folder;
    std::wstring m_StubFolder;
    std::wstring m_Stub;
};

TEST_F(BugReporterLaunchTest, StubInAPathWithSpacesSeesOneArgumentPerValue)
{
    m_Attachments.push_back(EngineWideString(L"C:\\Crash 1\\crash.dmp"));
    std::string commandTemplate =
        "\"" + ConvertWideToUtf8(m_Stub) + "\" --app <appName> --user=<meta:user> <attachFile:-a <file>>";
    EngineWideString line = BuildBugReporterCommandLine(EngineString(commandTemplate.c_str()), m_Settings,
                                                        m_Attachments, EngineString("h"), EngineString("id"));
    uint32_t error = 99;
    ASSERT_TRUE(LaunchBugReporter(line, EngineString(commandTemplate.c_str()), error));
    EXPECT_EQ(error, 0u);
    std::vector<std::string> seen = StubArguments(m_Stub);
    ASSERT_EQ(seen.size(), 7u) << m_Log->Text(); // the raw command line, then six arguments
    EXPECT_EQ(seen[1], ConvertWideToUtf8(m_Stub));
    EXPECT_EQ(std::vector<std::string>(seen.begin() + 2, seen.end()),
              (std::vector<std::string>{"--app", "My \"Quoted\" Game", "--user=a b\" --evil", "-a",
                                        "C:\\Crash 1\\crash.dmp"}));
    EXPECT_NE(m_Log->Text().find("Launching custom bug reporter with command line:\n  "), std::string::npos);
}

TEST_F(BugReporterLaunchTest, UnquotedPathWithSpacesDoesNotStartItsFirstWord)
{
    // A decoy named by the first word of the unquoted path, as a search would complete it.
    std::wstring decoy = m_Folder + L"\\Bug.exe";
    ASSERT_TRUE(CopyFileW(GetProgramBesideTests(L"BugReporterStub.exe").c_str(), decoy.c_str(), FALSE));
    std::string commandTemplate = ConvertWideToUtf8(m_Stub) + " --app <appName>";
    EngineWideString line = BuildBugReporterCommandLine(EngineString(commandTemplate.c_str()), m_Settings,
                                                        m_Attachments, EngineString("h"), EngineString("id"));
    uint32_t error = 0;
    EXPECT_FALSE(LaunchBugReporter(line, EngineString(commandTemplate.c_str()), error));
    EXPECT_EQ(error, uint32_t(ERROR_FILE_NOT_FOUND));
    Sleep(500);
    EXPECT_EQ(GetFileAttributesW((decoy + L".args.txt").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(m_Log->Text().find("Failed to launch bug reporter: \"" + commandTemplate + "\" (error 2)\n"),
              std::string::npos)
        << m_Log->Text();
}

TEST_F(BugReporterLaunchTest, BlankTemplateStartsNothing)
{
    // An empty command line would otherwise name the running program itself.
    for (const char* commandTemplate : {" ", " \t "})
    {
        EngineWideString line = BuildBugReporterCommandLine(EngineString(commandTemplate), m_Settings, m_Attachments,
                                                            EngineString("h"), EngineString("id"));
        uint32_t error = 0;
        EXPECT_FALSE(LaunchBugReporter(line, EngineString(commandTemplate), error)) << "'" << commandTemplate << "'";
        EXPECT_EQ(error, uint32_t(ERROR_FILE_NOT_FOUND));
    }
}

TEST_F(BugReporterLaunchTest, MissingProgramFailsWithError2)
{
    std::string commandTemplate = "\"" + ConvertWideToUtf8(m_Folder) + "\\missing.exe\" <appName>";
    EngineWideString line = BuildBugReporterCommandLine(EngineString(commandTemplate.c_str()), m_Settings,
                                                        m_Attachments, EngineString("h"), EngineString("id"));
    uint32_t error = 0;
    EXPECT_FALSE(LaunchBugReporter(line, EngineString(commandTemplate.c_str()), error));
    EXPECT_EQ(error, 2u);
}
} // namespace
