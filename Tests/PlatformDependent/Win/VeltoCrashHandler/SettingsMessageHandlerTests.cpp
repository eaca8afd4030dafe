// Messages go through the real OnMessage (argument split and dispatch) and the settings are read
// back directly.

#include "PlatformDependent/Win/VeltoCrashHandler/SettingsMessageHandler.h"
#include "PlatformDependent/Win/VeltoCrashHandler/LoggedValue.h"

#include "Tests/Support/LogText.h"

#include "Core/TextUtility.h"
#include "Tests/Support/InvalidUtf8Cases.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace
{

class SettingsMessageHandlerTest : public ::testing::Test
{
protected:
    void SetUp() override { m_Log.emplace(); }
    void TearDown() override { m_Log.reset(); }

    // Arguments joined with NULs, with the final NUL the reader guarantees.
    void Send(const std::vector<std::string>& arguments)
    {
        std::string payload;
        for (const std::string& argument : arguments)
            payload += argument + '\0';
        m_Handler.OnMessage(payload.data(), payload.size());
    }

    static std::string Text(const EngineString& text) { return std::string(text.c_str(), text.size()); }

    std::optional<LogText> m_Log;
    CrashHandlerSettings m_Settings;
    SettingsMessageHandler m_Handler{&m_Settings};
};

TEST_F(SettingsMessageHandlerTest, DefaultsAreThoseOfANewRun)
{
    EXPECT_EQ(Text(m_Settings.appName), "<unknown>");
    EXPECT_EQ(Text(m_Settings.info), "<not set>");
    EXPECT_TRUE(m_Settings.showDialog);
    EXPECT_FALSE(m_Settings.isEditor);
    EXPECT_TRUE(m_Settings.crashReportingEnabled);
    EXPECT_EQ(m_Settings.logMessages.GetSlotCount(), 10u);
    EXPECT_EQ(m_Settings.GetReportJson(), nullptr);
}

TEST_F(SettingsMessageHandlerTest, TextCommandsSetTheirField)
{
    struct Case
    {
        const char* command;
        const char* value;
        EngineString CrashHandlerSettings::*field;
        const char* stored;
    };
    const Case cases[] = {
        {"SetAppName", "My Game", &CrashHandlerSettings::appName, "My Game"},
        {"SetVendor", "Studio", &CrashHandlerSettings::vendor, "Studio"},
        {"SetInfo", "1.2.3", &CrashHandlerSettings::info, "1.2.3"},
        {"SetBugReporterAppPath", "C:/Tools/bug.exe <appName>", &CrashHandlerSettings::bugReporterAppPath,
         "C:/Tools/bug.exe <appName>"},
        {"SetCrashReportPath", "C:/Crashes/here", &CrashHandlerSettings::crashReportPath, "C:\\Crashes\\here"},
        {"SetAnalyticsCrashFilePath", "C:/q/crash.qvr", &CrashHandlerSettings::qvrPath, "C:\\q\\crash.qvr"},
        {"SetAnalyticsURL", "https://metrics.example/v1", &CrashHandlerSettings::qvrUrl, "https://metrics.example/v1"},
        {"SetAnalyticsCrashEventString", "header\n{\"a\":1}", &CrashHandlerSettings::crashEventString,
         "header\n{\"a\":1}"},
        {"AddDeviceInfo", "{\"gpu\":\"x\"}", &CrashHandlerSettings::deviceInfo, "{\"gpu\":\"x\"}"},
        {"SetQuorixCrashFilePath", "C:/z/report.json", &CrashHandlerSettings::quorixCrashFilePath,
         "C:\\z\\report.json"},
        {"SetQuorixSessionId", "session/42", &CrashHandlerSettings::quorixSessionId, "session/42"},
        {"SetMonoPath", "C:/game/mono.dll", &CrashHandlerSettings::monoPath, "C:\\game\\mono.dll"},
    };
    for (const Case& c : cases)
    {
        Send({c.command, c.value});
        EXPECT_EQ(Text(m_Settings.*c.field), c.stored) << c.command;

        Send({c.command, "one", "two"});
        EXPECT_EQ(Text(m_Settings.*c.field), c.stored) << c.command << " with a wrong count";
    }
    Send({"AddDeviceInfo", "second"});
    EXPECT_EQ(Text(m_Settings.deviceInfo), "second");
}

TEST_F(SettingsMessageHandlerTest, BoolCommandsTakeOnlyTrueOrFalse)
{
    struct Case
    {
        const char* command;
        bool CrashHandlerSettings::*field;
        const char* badValueText;
    };
    const Case cases[] = {
        {"SetIsEditor", &CrashHandlerSettings::isEditor, "Parameter for 'isEditor' should be 'true' or 'false'"},
        {"SetShowDialog", &CrashHandlerSettings::showDialog,
         "Parameter for 'SetShowDialog' should be 'true' or 'false'"},
        {"SetCrashReportingEnabled", &CrashHandlerSettings::crashReportingEnabled,
         "Parameter for 'SetCrashReportingEnabled' should be 'true' or 'false'"},
    };
    for (const Case& c : cases)
    {
        Send({c.command, "false"});
        EXPECT_FALSE(m_Settings.*c.field) << c.command;
        Send({c.command, "true"});
        EXPECT_TRUE(m_Settings.*c.field) << c.command;
        for (const char* bad : {"True", "1", "", "false "})
        {
            m_Log->Clear();
            Send({c.command, bad});
            EXPECT_TRUE(m_Settings.*c.field) << c.command << " " << bad;
            EXPECT_NE(m_Log->Text().find(std::string("Corrupt message sent to crash handler: ") + c.badValueText),
                      std::string::npos)
                << m_Log->Text();
        }
    }
}

TEST_F(SettingsMessageHandlerTest, WrongCountAndUnknownCommandsAreReportedAndChangeNothing)
{
    Send({"SetAppName", "a", "b"});
    EXPECT_EQ(Text(m_Settings.appName), "<unknown>");
    EXPECT_NE(m_Log->Text().find("Message payload [3]: 'SetAppName' 'a' 'b' \n"), std::string::npos) << m_Log->Text();
    EXPECT_NE(m_Log->Text().find("Corrupt message sent to crash handler: Expected parameter 'name'\nPayload:\n"
                                 "  [0] SetAppName\n  [1] a\n  [2] b\n"),
              std::string::npos)
        << m_Log->Text();

    m_Log->Clear();
    Send({"setappname", "x"});
    EXPECT_EQ(Text(m_Settings.appName), "<unknown>");
    EXPECT_NE(m_Log->Text().find("Corrupt message sent to crash handler: Unknown message\n"), std::string::npos);

    m_Log->Clear();
    Send({"RecordLogMessage", "only", "three"});
    EXPECT_NE(m_Log->Text().find("Expected four parameters 'message', 'timestamp', 'framecount', and 'type'"),
              std::string::npos);
    EXPECT_TRUE(m_Settings.logMessages.Snapshot().empty());
}

TEST_F(SettingsMessageHandlerTest, FilesAreAddedWithBackslashesAndRemovedByExactPath)
{
    Send({"AddFile", "C:/logs/player.log", "Player log"});
    Send({"AddFile", "C:/logs/other.txt", "Other"});
    Send({"AddFile", "C:\\logs\\player.log", "Duplicate"});
    ASSERT_EQ(m_Settings.files.size(), 3u);
    EXPECT_EQ(Text(m_Settings.files[0].path), "C:\\logs\\player.log");
    EXPECT_EQ(Text(m_Settings.files[0].description), "Player log");

    Send({"RemoveFile", "C:/LOGS/player.log"});
    EXPECT_EQ(m_Settings.files.size(), 3u) << "paths compare with case";
    Send({"RemoveFile", "C:/logs/player.log"});
    ASSERT_EQ(m_Settings.files.size(), 1u);
    EXPECT_EQ(Text(m_Settings.files[0].path), "C:\\logs\\other.txt");

    Send({"AddFile", "only-a-path"});
    EXPECT_EQ(m_Settings.files.size(), 1u);
}

TEST_F(SettingsMessageHandlerTest, MetadataIsCreatedOrReplaced)
{
    Send({"SetMetaData", "ReportJson", "{}"});
    Send({"SetMetaData", "b", "1"});
    Send({"SetMetaData", "b", "2"});
    ASSERT_NE(m_Settings.GetReportJson(), nullptr);
    EXPECT_STREQ(m_Settings.GetReportJson(), "{}");
    ASSERT_EQ(m_Settings.metadata.size(), 2u);
    EXPECT_EQ(Text(m_Settings.metadata[EngineString("b")]), "2");
}

TEST_F(SettingsMessageHandlerTest, UserMetadataKeysAndValuesAreCut)
{
    std::string longKey(300, 'k');
    Send({"SetUserMetaData", longKey, "first"});
    Send({"SetUserMetaData", longKey.substr(0, 255) + "different tail", std::string(2000, 'v')});
    ASSERT_EQ(m_Settings.userMetadata.size(), 1u);
    const auto& [key, value] = *m_Settings.userMetadata.begin();
    EXPECT_EQ(Text(key), longKey.substr(0, 255));
    EXPECT_EQ(Text(value), std::string(1024, 'v'));
}

TEST_F(SettingsMessageHandlerTest, CutTextsKeepWholeUtf8CodePoints)
{
    // "\xE2\x82\xAC" (the euro sign) straddles each byte limit, so a plain byte cut would leave
    // one or two bytes of it behind.
    const std::string euro = "\xE2\x82\xAC";
    Send({"SetUserMetaData", std::string(253, 'k') + euro, std::string(1022, 'v') + euro});
    Send({"RecordLogMessage", std::string(1023, 'm') + euro, "1", "1", "1"});
    ASSERT_EQ(m_Settings.userMetadata.size(), 1u);
    const auto& [key, value] = *m_Settings.userMetadata.begin();
    EXPECT_EQ(Text(key), std::string(253, 'k'));
    EXPECT_EQ(Text(value), std::string(1022, 'v'));
    dynamic_array<LogMessage> lines = m_Settings.logMessages.Snapshot();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Text(lines[0].message), std::string(1023, 'm'));
}

TEST_F(SettingsMessageHandlerTest, PrivateValuesAreLoggedByLengthOnly)
{
    const std::vector<std::vector<std::string>> messages = {
        {"SetMetaData", "UserId", "secret-1"},
        {"SetUserMetaData", "email", "secret-2"},
        {"SetQuorixSessionId", "secret-3"},
        {"SetAnalyticsURL", "https://secret-4"},
        {"SetAnalyticsCrashEventString", "secret-5"},
        {"AddDeviceInfo", "secret-6"},
        {"SetMetaData", "UserId", "secret-7", "extra"},
    };
    for (const auto& message : messages)
        Send(message);
    EXPECT_EQ(m_Log->Text().find("secret"), std::string::npos) << m_Log->Text();
    EXPECT_NE(m_Log->Text().find("'SetMetaData' 'UserId' '<8 bytes>' \n"), std::string::npos) << m_Log->Text();
    EXPECT_NE(m_Log->Text().find("'SetAnalyticsURL' '<16 bytes>' \n"), std::string::npos) << m_Log->Text();
    EXPECT_NE(m_Log->Text().find("  [1] UserId\n  [2] <8 bytes>\n  [3] <5 bytes>\n"), std::string::npos)
        << m_Log->Text();
    EXPECT_EQ(Text(m_Settings.quorixSessionId), "secret-3");
}

TEST_F(SettingsMessageHandlerTest, LogBufferSizeIsClampedAndBadNumbersChangeNothing)
{
    struct Case
    {
        const char* text;
        uint32_t slots;
    };
    const Case cases[] = {
        {"100", 50}, {"0", 0}, {"7", 7}, {"", 0}, {"12", 12}, {"1a", 12}, {"4294967296", 12}, {"-3", 12}, {" 5", 12},
    };
    for (const Case& c : cases)
    {
        Send({"SetLogBufferSize", c.text});
        EXPECT_EQ(m_Settings.logMessages.GetSlotCount(), c.slots) << "'" << c.text << "'";
    }
    Send({"SetLogBufferSize", "0"});
    Send({"RecordLogMessage", "dropped", "1", "1", "1"});
    EXPECT_TRUE(m_Settings.logMessages.Snapshot().empty());
}

TEST_F(SettingsMessageHandlerTest, LogBufferSizeThatDoesNotParseIsReportedAsCorrupt)
{
    const char* const bad[] = {"-1", "99999999999999999999", "4294967296", "1a", " 5"};
    for (const char* text : bad)
    {
        m_Log->Clear();
        Send({"SetLogBufferSize", text});
        EXPECT_NE(m_Log->Text().find("Corrupt message sent to crash handler: Parameter for 'logBufferSize' should be "
                                     "an unsigned number\nPayload:\n  [0] SetLogBufferSize\n  [1] " +
                                     std::string(text) + "\n"),
                  std::string::npos)
            << m_Log->Text();
        EXPECT_EQ(m_Settings.logMessages.GetSlotCount(), 10u) << text;
    }
    for (const char* good : {"4294967295", "", "10"})
    {
        m_Log->Clear();
        Send({"SetLogBufferSize", good});
        EXPECT_EQ(m_Log->Text().find("Corrupt message"), std::string::npos) << "'" << good << "'";
    }
}

TEST_F(SettingsMessageHandlerTest, TextThatIsNotUtf8IsStoredAndLoggedWithReplacementCharacters)
{
    for (const InvalidUtf8Case& c : InvalidUtf8Cases())
    {
        CrashHandlerSettings settings;
        SettingsMessageHandler handler(&settings);
        m_Log->Clear();
        auto send = [&](const std::vector<std::string>& arguments)
        {
            std::string payload;
            for (const std::string& argument : arguments)
                payload += argument + '\0';
            handler.OnMessage(payload.data(), payload.size());
        };
        send({"SetAppName", c.bytes});
        send({"SetMetaData", c.bytes, c.bytes});
        send({"SetUserMetaData", c.bytes, c.bytes});
        send({"RecordLogMessage", c.bytes, "1", "2", "3"});
        send({"Unknown" + c.bytes});

        EXPECT_EQ(Text(settings.appName), c.repaired) << c.what;
        auto meta = settings.metadata.find(EngineString(c.repaired.c_str()));
        ASSERT_NE(meta, settings.metadata.end()) << c.what;
        EXPECT_EQ(Text(meta->second), c.repaired) << c.what;
        auto user = settings.userMetadata.find(EngineString(c.repaired.c_str()));
        ASSERT_NE(user, settings.userMetadata.end()) << c.what;
        EXPECT_EQ(Text(user->second), c.repaired) << c.what;
        dynamic_array<LogMessage> lines = settings.logMessages.Snapshot();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(Text(lines[0].message), c.repaired) << c.what;
        EXPECT_TRUE(IsValidUtf8(StringView(m_Log->Text()))) << c.what;
        EXPECT_NE(m_Log->Text().find("'SetAppName' '" + c.repaired + "' \n"), std::string::npos) << c.what;
    }
}

TEST_F(SettingsMessageHandlerTest, RecordedLinesKeepTheNewestOldestFirst)
{
    for (int i = 1; i <= 12; ++i)
        Send({"RecordLogMessage", "line " + std::to_string(i), std::to_string(1000 + i), std::to_string(i), "3"});
    dynamic_array<LogMessage> lines = m_Settings.logMessages.Snapshot();
    ASSERT_EQ(lines.size(), 10u);
    for (uint64_t i = 0; i < 10; ++i)
    {
        EXPECT_EQ(Text(lines[i].message), "line " + std::to_string(i + 3));
        EXPECT_EQ(lines[i].ts, 1003 + i);
        EXPECT_EQ(lines[i].frame, uint32_t(i + 3));
        EXPECT_EQ(lines[i].type, 3);
    }
}

TEST_F(SettingsMessageHandlerTest, CorruptLogNumbersAreStoredAsZero)
{
    Send({"RecordLogMessage", std::string(1500, 'm'), "12x", "2147483648", "65539"});
    dynamic_array<LogMessage> lines = m_Settings.logMessages.Snapshot();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message.size(), 1024u);
    EXPECT_EQ(lines[0].ts, 0u);
    EXPECT_EQ(lines[0].frame, 0u);
    EXPECT_EQ(lines[0].type, 3) << "the low 16 bits of the type";
    EXPECT_NE(m_Log->Text().find("Corrupt log message timestamp sent to crash handler: 12x\n"), std::string::npos);
    EXPECT_NE(m_Log->Text().find("Corrupt log message framecount sent to crash handler: 2147483648\n"),
              std::string::npos);
    EXPECT_EQ(m_Log->Text().find("Corrupt log message type"), std::string::npos);
}
} // namespace

namespace
{
TEST_F(SettingsMessageHandlerTest, MessageOfManyNulsIsRefusedWithOneReport)
{
    const std::string payload(4 * 1024 * 1024, '\0');
    m_Handler.OnMessage(payload.data(), payload.size());
    std::string log = m_Log->Text();
    EXPECT_LT(log.size(), 1024u) << log.substr(0, 1024);
    EXPECT_NE(log.find("Corrupt message sent to crash handler: Too many parameters\nPayload:\n  [0] \n"),
              std::string::npos)
        << log.substr(0, 1024);
    EXPECT_NE(log.find("  ... and " + std::to_string(payload.size() - SettingsMessageHandler::kMaxMessageArguments) +
                       " more\n"),
              std::string::npos)
        << log.substr(0, 1024);
}

TEST_F(SettingsMessageHandlerTest, MessagesWithMoreArgumentsThanAnyCommandTakesChangeNothing)
{
    Send({"RecordLogMessage", "kept", "1", "2", "3"});
    ASSERT_EQ(m_Settings.logMessages.Snapshot().size(), 1u);

    struct Case
    {
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {{"RecordLogMessage", "extra", "1", "2", "3", "4"}},
        {{"SetAppName", "a", "b", "c", "d", "e", "f"}},
        {{"SetAppName", "a", "", "", "", ""}},
    };
    for (const Case& c : cases)
    {
        m_Log->Clear();
        Send(c.arguments);
        EXPECT_NE(m_Log->Text().find("Corrupt message sent to crash handler: Too many parameters\n"), std::string::npos)
            << m_Log->Text();
    }
    EXPECT_EQ(m_Settings.logMessages.Snapshot().size(), 1u);
    EXPECT_EQ(Text(m_Settings.appName), "<unknown>");
}

TEST_F(SettingsMessageHandlerTest, LoggedValuesAreCutToAFixedLengthAndStoredWhole)
{
    const std::string longValue = std::string(kMaxLoggedValueBytes - 1, 'v') + "\xC3\xA9" + std::string(100000, 'w');
    const std::string shown =
        std::string(kMaxLoggedValueBytes - 1, 'v') + "... (" + std::to_string(longValue.size()) + " bytes)";
    struct Case
    {
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {{"SetAppName", longValue}},
        {{"SetMetaData", longValue, "value"}},
        {{"SetAppName", longValue, "extra"}},
        {{"RecordLogMessage", "line", longValue, "1", "2"}},
        {{longValue}},
    };
    for (const Case& c : cases)
    {
        m_Log->Clear();
        Send(c.arguments);
        std::string log = m_Log->Text();
        EXPECT_LT(log.size(), 4 * kMaxLoggedValueBytes) << c.arguments[0].substr(0, 20);
        EXPECT_NE(log.find(shown), std::string::npos) << log.substr(0, 2000);
        EXPECT_EQ(log.find("\xC3"), std::string::npos) << "half a character";
    }
    EXPECT_EQ(Text(m_Settings.appName), longValue);
    EXPECT_EQ(m_Settings.metadata.count(EngineString(longValue.c_str())), 1u);
}
} // namespace
