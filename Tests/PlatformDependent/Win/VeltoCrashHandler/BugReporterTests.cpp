/*
 * Checks how a bug reporter command template is filled with crash values, how the resulting
 * Windows command line splits into arguments, and which program a launch starts. The tests of the
 * first fixture set up settings and attachments, build a line through Build and compare the
 * arguments that CommandLineToArgvW reads from it, so they pin what a program receives and not how
 * the line is quoted. The launch fixture adds a folder on disk with a copy of a stub program; the
 * stub leaves a record beside itself, and ReadStubRecord turns that into the arguments it really
 * got. Both fixtures capture the log from SetUp to TearDown, because warnings and launch messages
 * are part of what is checked.
 */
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
    // For an empty string CommandLineToArgvW returns the path of the running program instead of no
    // arguments, so an empty result here would show up as one unexpected argument.
    wchar_t** arguments = CommandLineToArgvW(commandLine.c_str(), &count);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(ConvertWideToUtf8(std::wstring(arguments[i])));
    // The pointer array and the strings it points to are one allocation, so a single LocalFree
    // releases both, and it has to come after the copies above.
    LocalFree(arguments);
    return out;
}

// Holds the inputs of a build. The default values contain quotes, spaces and a final backslash, so
// a test that uses them also checks escaping; a test that needs other values changes m_Settings or
// m_Attachments before it calls Build.
class BugReporterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Capture starts here and ends in TearDown instead of following the lifetime of the
        // fixture object, so it has to be in place before the first build or launch.
        m_Log.emplace();
        m_Settings.appName = EngineString("My \"Quoted\" Game");
        m_Settings.vendor = EngineString("Studio");
        m_Settings.info = EngineString("1.0 beta");
        // The space makes this value need quotes, and its last backslash would then stand right
        // before the closing quote and escape it unless it is doubled, as in "C:\Crash Reports\\".
        m_Settings.crashReportPath = EngineString("C:\\Crash Reports\\");
        // Wrapped in quotes without escaping, this value would end its argument at the inner
        // quote, and --evil would arrive as an option of its own.
        m_Settings.metadata[EngineString("user")] = EngineString("a b\" --evil");
    }
    void TearDown() override { m_Log.reset(); }

    // Fills the template from the current m_Settings and m_Attachments with a fixed hash and
    // report id, then splits the line again. The line stays in m_Line so that a failure message
    // can show the raw quoting as well as the arguments.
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

// Covers a placeholder standing alone, as the tail of an argument, between quotes of the template,
// and used twice. For example "<version>" with the value 1.0 beta has to stay one argument, with
// the template's quotes gone and the space kept.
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

TEST_F(BugReporterTest, MissingMetadataWarnsOnceAndLeavesItsArgumentOut)
{
    std::vector<std::string> args = Build("bug.exe --a <meta:absent> --b <meta:absent>");
    EXPECT_EQ(args, (std::vector<std::string>{"bug.exe", "--a", "--b"}));
    // The second search starts one character further on and leaves out the key, so a repeated
    // warning for any metadata key would fail the test, not just one for 'absent'.
    size_t first = m_Log->Text().find("Warning: couldn't find metadata 'absent'\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(m_Log->Text().find("Warning: couldn't find metadata", first + 1), std::string::npos);
}

// An argument vanishes when it consists of nothing but placeholders with empty values and has no
// quotes. A missing metadata key counts as empty, so <vendor><meta:absent> vanishes too, while
// --v=<vendor> stays as --v= and <vendor>x as x. In the last case the vanished argument is the
// first one, which makes bug.exe the program.
TEST_F(BugReporterTest, EmptyValueAloneInAnUnquotedArgumentLeavesItOut)
{
    m_Settings.vendor = EngineString("");
    struct Case
    {
        const char* commandTemplate;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"bug.exe <vendor> --x", {"bug.exe", "--x"}},
        {"bug.exe <vendor><meta:absent> --x <vendor>", {"bug.exe", "--x"}},
        // Quotes written by the template make an argument, empty or not.
        {"bug.exe \"<vendor>\" --x", {"bug.exe", "", "--x"}},
        {"bug.exe --v=<vendor> <vendor>x", {"bug.exe", "--v=", "x"}},
        {"<vendor> bug.exe --x", {"bug.exe", "--x"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Build(c.commandTemplate), c.arguments) << c.commandTemplate;
}

// Uses the Windows splitter itself as the reference, so the expected arguments are computed and
// not written out. The first argument has its own rules there: backslashes in it escape nothing
// and a quoted one ends at the next quote, so "C:\x y"z w gives C:\x y, z and w.
TEST_F(BugReporterTest, TemplateIsSplitAsCommandLineToArgvWSplitsIt)
{
    // After the program name, backslashes matter when a quote follows them: each pair becomes one,
    // and an odd one left over makes the quote literal. So a\\"b c" reads as a\b c, and a\\\"b
    // reads as a\"b.
    const char* templates[] = {
        "bug.exe \"a\"\" b\"",
        "\"C:\\x y\"z w",
        "\"C:\\x y\"\"z\" w",
        "bug.exe a\\\\\"b c\"",
        "bug.exe a\\\\\\\"b",
        "bug.exe \"a\\\\\" b",
        "bug.exe \"\"\"a\"\"\"",
        "bug.exe \"\"\"\" x",
        "bug.exe \"\"\"\"\"\" x",
        "bug.exe \"\"",
        "bug.exe \"\" \"\"",
        "bug.exe a\"b c\"d",
        "bug.exe \\\\server\\share",
        "bug.exe \"unclosed quote",
        "bug.exe a\\",
        "bug.exe a\\\\ b",
        "\"bug.exe\"x",
        "\"bug.exe\"\"x\"",
        "bug.exe\tx\t ",
        "\"unclosed program",
        "bug.exe \"a b\"c\" d\"",
        "bug.exe \\\"x\\\"",
    };
    // None of these templates holds a placeholder, so filling them must leave the arguments as
    // they are. SplitArguments is checked first by itself, then the whole way through building and
    // quoting, which tells a splitting error from a quoting error.
    for (const char* commandTemplate : templates)
    {
        EngineWideString wide(kMemString);
        ConvertUtf8ToWide(StringView(commandTemplate), wide);
        std::vector<std::string> expected = Arguments(wide);
        EXPECT_EQ(CommandTemplate(commandTemplate).SplitArguments(), expected) << commandTemplate;
        // The built line reads back the same.
        EXPECT_EQ(Build(commandTemplate), expected) << commandTemplate;
    }
}

// The value itself looks like three placeholders. A second pass over text already filled in would
// replace <vendor> with Studio and insert the user value, so the result has to be the value
// unchanged, as a single argument.
TEST_F(BugReporterTest, ValuesAreNeverSearchedForPlaceholders)
{
    m_Settings.appName = EngineString("<appName> <vendor> <meta:user>");
    std::vector<std::string> args = Build("bug.exe <appName>");
    EXPECT_EQ(args, (std::vector<std::string>{"bug.exe", "<appName> <vendor> <meta:user>"}));
}

// The text after "attachFile:" is expanded once per attachment, in list order. The space inside
// that text separates two arguments, while the space in "player log.txt" and the quotes in "odd"
// belong to a value and must not split or end one.
TEST_F(BugReporterTest, AttachFilePlaceholderRepeatsItsInnerTextPerFile)
{
    m_Attachments.push_back(EngineWideString(L"C:\\Crash_1\\crash.dmp"));
    m_Attachments.push_back(EngineWideString(L"C:\\Crash 1\\player log.txt"));
    m_Attachments.push_back(EngineWideString(L"C:\\Crash_1\\\"odd\".txt"));
    std::vector<std::string> args = Build("bug.exe <attachFile:--attach <file>> --end");
    EXPECT_EQ(args, (std::vector<std::string>{"bug.exe", "--attach", "C:\\Crash_1\\crash.dmp", "--attach",
                                              "C:\\Crash 1\\player log.txt", "--attach", "C:\\Crash_1\\\"odd\".txt",
                                              "--end"}));

    // With no attachments the whole placeholder expands to nothing, so neither a lone --attach nor
    // an empty argument may remain.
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

// Text that fails a pattern stays in the line as it was written. In <meta:<meta:k_1>> the outer
// key would start with "<", which is no word character, so the inner placeholder alone is filled,
// and the resulting <meta:v> is not looked at again.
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

// Bytes 1 and 2 in a template have to come through unchanged, beside a filled placeholder too, so
// the builder cannot use them as private markers without keeping them apart from template text.
TEST_F(BugReporterTest, ControlCharactersOfTheTemplateArePlainText)
{
    m_Settings.appName = EngineString("Game");
    // The literal is broken after \x01 because a hex escape takes in every hex digit that follows,
    // so "\x015" would be a single character.
    std::vector<std::string> args = Build("bug.exe \x01"
                                          "5\x02 <appName> \x01 x\x02");
    EXPECT_EQ(args, (std::vector<std::string>{"bug.exe",
                                              "\x01"
                                              "5\x02",
                                              "Game", "\x01", "x\x02"}));
}

// The template has about 48,000 characters. The attach text carries 32,000 of them into the line,
// while the 16,000 characters of the missing key drop out again, which leaves a line of roughly
// 32,000.
TEST_F(BugReporterTest, TemplateAsLongAsACommandLineIsFilled)
{
    m_Attachments.push_back(EngineWideString(L"a.dmp"));
    std::string filler(16000, 'x');
    std::vector<std::string> args =
        Build(("bug.exe <attachFile:-f" + filler + " <file> " + filler + "> <meta:" + filler + ">").c_str());
    // The missing key's empty value alone made the last argument, which is left out.
    EXPECT_EQ(args, (std::vector<std::string>{"bug.exe", "-f" + filler, "a.dmp", filler}));
    // The missing key is logged cut to a fixed length.
    EXPECT_NE(m_Log->Text().find("Warning: couldn't find metadata 'xxx"), std::string::npos);
    // The missing key alone is 16,000 characters long, so a log that held it in full would be far
    // above this bound.
    EXPECT_LT(m_Log->Text().size(), 1024u);
}

// Warnings for distinct missing keys stop at kMaxMissingMetadataWarnings, and one closing line
// gives the number of the others.
TEST_F(BugReporterTest, ManyMissingMetadataKeysGiveBoundedWarnings)
{
    std::string commandTemplate = "bug.exe";
    const size_t keys = 30000;
    for (size_t i = 0; i < keys; ++i)
        commandTemplate += " <meta:k" + std::to_string(i) + ">";
    // k0 is used a second time here and must not be counted again, or the number in the closing
    // line would be one too high. The two known keys check that filling still works after 30,000
    // misses, and the x shows that an argument with other text survives its empty value.
    commandTemplate += " <meta:user> <meta:k0>x <meta:user>";
    std::vector<std::string> args = Build(commandTemplate.c_str());
    EXPECT_EQ(args, (std::vector<std::string>{"bug.exe", "a b\" --evil", "x", "a b\" --evil"}));

    const std::string& log = m_Log->Text();
    size_t warnings = 0;
    // The closing line reads "couldn't find" followed by a number, so this search text does not
    // match it and the count holds warnings for single keys alone.
    for (size_t at = log.find("Warning: couldn't find metadata '"); at != std::string::npos;
         at = log.find("Warning: couldn't find metadata '", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, kMaxMissingMetadataWarnings);
    EXPECT_NE(log.find("Warning: couldn't find metadata 'k0'\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Warning: couldn't find " + std::to_string(keys - kMaxMissingMetadataWarnings) +
                       " more metadata keys\n"),
              std::string::npos)
        << log.substr(0, 2000);
}

// Starts real processes. The stub is copied into a folder with a space in its name, so a template
// has to quote the path to reach it. The record is named after the program with ".args.txt" added;
// its entry 0 is the raw command line, entry 1 the program and the arguments follow from entry 2.
class BugReporterLaunchTest : public BugReporterTest
{
protected:
    void SetUp() override
    {
        // The base comes first here and last in TearDown, so the log capture covers the whole life
        // of the test folder.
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

    std::wstring m_Folder;
    std::wstring m_StubFolder;
    std::wstring m_Stub;
};

// The byte counts expected in the log are those of the unescaped values: a b" --evil has 11, My
// "Quoted" Game has 16 and C:\Crash 1\crash.dmp has 20. The metadata value is listed before the
// app name although the template uses them the other way round.
TEST_F(BugReporterLaunchTest, StubInAPathWithSpacesSeesOneArgumentPerValue)
{
    m_Attachments.push_back(EngineWideString(L"C:\\Crash 1\\crash.dmp"));
    std::string commandTemplate =
        "\"" + ConvertWideToUtf8(m_Stub) + "\" --app <appName> --user=<meta:user> <attachFile:-a <file>>";
    BugReporterCommand line = BuildBugReporterCommand(EngineString(commandTemplate.c_str()), m_Settings, m_Attachments,
                                                      EngineString("h"), EngineString("id"));
    // Starts at a value that success does not give, so the check for 0 proves that the launch
    // wrote it.
    uint32_t error = 99;
    ASSERT_TRUE(LaunchBugReporter(line, EngineString(commandTemplate.c_str()), error));
    EXPECT_EQ(error, 0u);
    std::vector<std::string> seen = ReadStubRecord(m_Stub);
    ASSERT_EQ(seen.size(), 7u) << m_Log->Text(); // the raw command line, then six arguments
    EXPECT_EQ(seen[1], ConvertWideToUtf8(m_Stub));
    EXPECT_EQ(std::vector<std::string>(seen.begin() + 2, seen.end()),
              (std::vector<std::string>{"--app", "My \"Quoted\" Game", "--user=a b\" --evil", "-a",
                                        "C:\\Crash 1\\crash.dmp"}));
    // The log gets the template and each value's length, never the values.
    EXPECT_NE(m_Log->Text().find("Launching custom bug reporter with command line:\n  " + commandTemplate +
                                 "\n  <meta:user>: 11 bytes\n  <appName>: 16 bytes\n  <file>: 20 bytes\n"),
              std::string::npos)
        << m_Log->Text();
    // Each of these fragments comes from one value: the user metadata, the app name and the
    // attachment path. The template, which is logged in full, contains the placeholders and not
    // this text.
    EXPECT_EQ(m_Log->Text().find("evil"), std::string::npos);
    EXPECT_EQ(m_Log->Text().find("Quoted"), std::string::npos);
    EXPECT_EQ(m_Log->Text().find("Crash 1"), std::string::npos);
}

// Starts the same stub path once quoted and once bare, with another copy of the stub at the place
// the bare path's first word names. Which of the two records appears tells which program ran.
TEST_F(BugReporterLaunchTest, ProgramIsTheFirstArgumentEvenWhenItsFirstWordNamesAnotherProgram)
{
    // "<folder>\Bug Reporter\stub.exe": its first word, "<folder>\Bug", names "<folder>\Bug.exe".
    std::wstring decoy = m_Folder + L"\\Bug.exe";
    ASSERT_TRUE(CopyFileW(GetProgramBesideTests(L"BugReporterStub.exe").c_str(), decoy.c_str(), FALSE));
    std::string stub = ConvertWideToUtf8(m_Stub);

    std::string quoted = "\"" + stub + "\" --app <appName>";
    uint32_t error = 99;
    ASSERT_TRUE(LaunchBugReporter(BuildBugReporterCommand(EngineString(quoted.c_str()), m_Settings, m_Attachments,
                                                          EngineString("h"), EngineString("id")),
                                  EngineString(quoted.c_str()), error));
    std::vector<std::string> seen = ReadStubRecord(m_Stub);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1], stub);

    // Unquoted, the first argument is that first word: the program it names starts, with the
    // rest of the path as its first argument, as CreateProcess itself would read the line.
    std::string unquoted = stub + " --app <appName>";
    // Five entries are expected in the decoy's record: the raw line, <folder>\Bug,
    // Reporter\stub.exe, --app and the app name. This needs a test folder path without spaces,
    // since the first word would otherwise end earlier.
    ASSERT_TRUE(LaunchBugReporter(BuildBugReporterCommand(EngineString(unquoted.c_str()), m_Settings, m_Attachments,
                                                          EngineString("h"), EngineString("id")),
                                  EngineString(unquoted.c_str()), error));
    seen = ReadStubRecord(decoy);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[2], "Reporter\\stub.exe");
    EXPECT_EQ(seen[4], "My \"Quoted\" Game");
}

// Here nothing exists at <folder>\Bug.exe. CreateProcess without a separate program name would go
// on to try longer runs of words until it reached stub.exe, so the launch has to settle the
// program from the first argument and fail.
TEST_F(BugReporterLaunchTest, UnquotedPathWithSpacesDoesNotStartWhatALongerRunOfItsWordsNames)
{
    std::string commandTemplate = ConvertWideToUtf8(m_Stub) + " --app <appName>";
    uint32_t error = 0;
    EXPECT_FALSE(LaunchBugReporter(BuildBugReporterCommand(EngineString(commandTemplate.c_str()), m_Settings,
                                                           m_Attachments, EngineString("h"), EngineString("id")),
                                   EngineString(commandTemplate.c_str()), error));
    EXPECT_EQ(error, uint32_t(ERROR_FILE_NOT_FOUND));
    // A process started by mistake needs a moment to write its record; without the wait the check
    // for its absence could pass too early.
    Sleep(500);
    EXPECT_EQ(GetFileAttributesW((m_Stub + L".args.txt").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(m_Log->Text().find("Failed to launch bug reporter: \"" + commandTemplate + "\" (error 2)\n"),
              std::string::npos)
        << m_Log->Text();
}

TEST_F(BugReporterLaunchTest, BareProgramNameIsFoundBesideTheHandlerWithExeAdded)
{
    // The handler's folder is the test program's: the stub lies there.
    std::wstring beside = GetProgramBesideTests(L"BugReporterStub.exe");
    for (const char* commandTemplate : {"BugReporterStub --x <appName>", "BugReporterStub.exe --x <appName>"})
    {
        // This stub lies beside the test program and not in the test folder, so TearDown does not
        // remove its record. Deleting it before each launch keeps an old record from being taken
        // for the new one, and deleting it afterwards leaves nothing behind.
        DeleteFileW((beside + L".args.txt").c_str());
        uint32_t error = 99;
        ASSERT_TRUE(LaunchBugReporter(BuildBugReporterCommand(EngineString(commandTemplate), m_Settings, m_Attachments,
                                                              EngineString("h"), EngineString("id")),
                                      EngineString(commandTemplate), error))
            << commandTemplate << " " << error;
        std::vector<std::string> seen = ReadStubRecord(beside);
        DeleteFileW((beside + L".args.txt").c_str());
        ASSERT_EQ(seen.size(), 4u) << commandTemplate;
        EXPECT_EQ(seen[2], "--x");
        EXPECT_EQ(seen[3], "My \"Quoted\" Game");
    }
}

TEST_F(BugReporterLaunchTest, BareProgramNameIsFoundInTheSystemFolderNotTheCurrentFolder)
{
    // A program of a system folder's name in the current folder (which the game chooses) is
    // never what starts.
    std::wstring decoy = m_Folder + L"\\hostname.exe";
    ASSERT_TRUE(CopyFileW(GetProgramBesideTests(L"BugReporterStub.exe").c_str(), decoy.c_str(), FALSE));
    // The current folder belongs to the whole process, so it is saved and put back for the tests
    // that follow.
    wchar_t previous[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(SetCurrentDirectoryW(m_Folder.c_str()));
    std::wstring resolved;
    EXPECT_TRUE(ResolveBugReporterProgram(L"hostname", resolved));
    uint32_t error = 99;
    // The result is kept and checked after the folder is restored. An ASSERT at this point would
    // return early and leave the process in a folder that TearDown is about to remove.
    bool started = LaunchBugReporter(BuildBugReporterCommand(EngineString("hostname"), m_Settings, m_Attachments,
                                                             EngineString("h"), EngineString("id")),
                                     EngineString("hostname"), error);
    SetCurrentDirectoryW(previous);
    EXPECT_TRUE(started) << error;
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    EXPECT_EQ(resolved, std::wstring(system) + L"\\hostname.exe");
    Sleep(500);
    EXPECT_EQ(GetFileAttributesW((decoy + L".args.txt").c_str()), INVALID_FILE_ATTRIBUTES);

    // A name that is found in none of the searched places gives false, so a caller can tell it
    // from a resolved path.
    std::wstring none;
    EXPECT_FALSE(ResolveBugReporterProgram(L"NoSuchBugReporterAnywhere", none));
}

TEST_F(BugReporterLaunchTest, BlankTemplateStartsNothing)
{
    // An empty command line would otherwise name the running program itself.
    for (const char* commandTemplate : {" ", " \t "})
    {
        BugReporterCommand line = BuildBugReporterCommand(EngineString(commandTemplate), m_Settings, m_Attachments,
                                                          EngineString("h"), EngineString("id"));
        // Starts at 0 so that the check below shows the refused launch set an error code.
        uint32_t error = 0;
        EXPECT_FALSE(LaunchBugReporter(line, EngineString(commandTemplate), error)) << "'" << commandTemplate << "'";
        EXPECT_EQ(error, uint32_t(ERROR_FILE_NOT_FOUND));
    }
}

// The path is quoted and lies in the fresh test folder, where no such file was made. Error 2 is
// ERROR_FILE_NOT_FOUND, the same code a blank template gives.
TEST_F(BugReporterLaunchTest, MissingProgramFailsWithError2)
{
    std::string commandTemplate = "\"" + ConvertWideToUtf8(m_Folder) + "\\missing.exe\" <appName>";
    BugReporterCommand line = BuildBugReporterCommand(EngineString(commandTemplate.c_str()), m_Settings, m_Attachments,
                                                      EngineString("h"), EngineString("id"));
    uint32_t error = 0;
    EXPECT_FALSE(LaunchBugReporter(line, EngineString(commandTemplate.c_str()), error));
    EXPECT_EQ(error, 2u);
}
// The launch message has to stay short for a template of more than 30,000 bytes: it shows the
// start, the full size in bytes and a limited number of values.
TEST_F(BugReporterLaunchTest, LongTemplateIsLoggedCut)
{
    std::string commandTemplate = "\"" + ConvertWideToUtf8(m_Stub) + "\" --app <appName>";
    for (int i = 0; i < 3000; ++i)
        commandTemplate += " <meta:k" + std::to_string(i) + ">";
    BugReporterCommand line = BuildBugReporterCommand(EngineString(commandTemplate.c_str()), m_Settings, m_Attachments,
                                                      EngineString("h"), EngineString("id"));
    // Building has already logged its warnings about missing keys; clearing them leaves the launch
    // message alone to be measured.
    m_Log->Clear();
    uint32_t error = 99;
    ASSERT_TRUE(LaunchBugReporter(line, EngineString(commandTemplate.c_str()), error)) << error;
    std::vector<std::string> seen = ReadStubRecord(m_Stub);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3], "My \"Quoted\" Game");

    const std::string& log = m_Log->Text();
    EXPECT_LT(log.size(), 4096u) << log.substr(0, 4096);
    EXPECT_NE(log.find("... (" + std::to_string(commandTemplate.size()) + " bytes)\n"), std::string::npos);
    // 3001 is the 3000 missing keys plus <appName>, so a placeholder without a value counts as a
    // substitution too. The missing ones still add no arguments, which is why the stub saw just
    // four entries.
    EXPECT_NE(log.find("  ... and " + std::to_string(3001 - kMaxLoggedSubstitutions) + " more values\n"),
              std::string::npos)
        << log;
}

// Tests both sides of the limit: one character below kMaxCreateProcessCommandLine starts, while
// the limit itself is already refused. The length of 300,000 shows that the failure message stays
// short however long the line is.
TEST_F(BugReporterLaunchTest, CommandLineLongerThanAProcessTakesIsRefused)
{
    struct Case
    {
        size_t commandLineLength;
        bool starts;
    };
    const Case cases[] = {
        {kMaxCreateProcessCommandLine - 1, true}, {kMaxCreateProcessCommandLine, false}, {300000, false}};
    const std::string program = "\"" + ConvertWideToUtf8(m_Stub) + "\" ";
    for (const Case& c : cases)
    {
        // The first case starts the stub and leaves a record, which would make the later checks
        // that nothing ran fail.
        DeleteFileW((m_Stub + L".args.txt").c_str());
        // Pads with one long argument to reach the exact length. The count is in bytes here and in
        // wide characters in the built line, so the two agree as long as the stub's path is plain
        // ASCII; the ASSERT below catches any difference.
        std::string commandTemplate = program + std::string(c.commandLineLength - program.size(), 'x');
        BugReporterCommand line = BuildBugReporterCommand(EngineString(commandTemplate.c_str()), m_Settings,
                                                          m_Attachments, EngineString("h"), EngineString("id"));
        ASSERT_EQ(line.commandLine.size(), c.commandLineLength);
        m_Log->Clear();
        uint32_t error = 99;
        EXPECT_EQ(LaunchBugReporter(line, EngineString(commandTemplate.c_str()), error), c.starts)
            << c.commandLineLength;
        if (c.starts)
        {
            EXPECT_EQ(error, 0u);
            std::vector<std::string> seen = ReadStubRecord(m_Stub);
            // The raw command line, the program and the padding, whose full length shows that
            // nothing was cut on the way.
            ASSERT_EQ(seen.size(), 3u);
            EXPECT_EQ(seen[2].size(), c.commandLineLength - program.size());
            continue;
        }
        EXPECT_EQ(error, uint32_t(ERROR_FILENAME_EXCED_RANGE)) << c.commandLineLength;
        EXPECT_EQ(GetFileAttributesW((m_Stub + L".args.txt").c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_NE(m_Log->Text().find("Failed to launch bug reporter: \""), std::string::npos);
        EXPECT_LT(m_Log->Text().size(), 2048u) << c.commandLineLength;
    }
}

} // namespace
