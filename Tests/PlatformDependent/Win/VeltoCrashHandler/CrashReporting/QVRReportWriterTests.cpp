/*
 * Checks a writer that keeps a crash file current while a crash is processed. The file is a header
 * line followed by a JSON event, in which the value of the "CrashDetails" entry is replaced by the
 * hashed crash record, stored as a string of JSON. The file must first be created from the event
 * text in the settings; after that, each recorded stage or update rewrites it, and a separate
 * details file can receive the plain record. A writer without a crash file still times stages into
 * the record but writes nothing. The tests set the clock by hand, so durations are exact.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/QVRReportWriter.h"

#include "Core/StringConversion.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashFileHelpers.h"
#include "Tests/Support/FileSystemFixtures.h"
#include "Tests/Support/LogText.h"

#include <gtest/gtest.h>
#include <windows.h>
#undef GetObject
#include <rapidjson/document.h>

#include <string>

namespace
{
// Holds no newline, since the first newline of the event text is what separates header and event.
// The header is expected back in the file unchanged.
constexpr const char* kHeader = "{\"appid\":\"app-1\",\"userid\":\"u\",\"machineid\":\"m\",\"runmode\":\"editor\"}";
// Has no spaces between tokens and leaves the slash unescaped, because the re-serialised event is
// compared with it byte for byte. The value starts as an object and becomes a string once a record
// is written.
constexpr const char* kEvent = "{\"type\":\"analytics.crash\",\"msg\":{\"ts\":1700000000000,\"eventData\":{\"key\":"
                               "\"CrashDetails\",\"value\":{\"from\":\"editor\"}},\"tag\":\"x/y\"}}";

// A clock that the test moves: 10000 ticks per second, so one tick is 0.1 ms.
int64_t g_Now = 0;
int64_t TestCounter()
{
    return g_Now;
}

// The test folder joins paths with forward slashes, while the settings are given Windows
// separators. The argument is a copy, so the caller's path stays as it was.
std::string WindowsPath(std::string path)
{
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

// Writers receive a pointer to m_Settings, so it has to outlive them. They are locals of the test
// body and close their file before the fixture removes its temporary folder, which an open handle
// could prevent.
class QVRReportWriterTests : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The clock is a global and keeps its value between tests. Each writer is built at tick 0,
        // so g_Now is also the number of ticks elapsed since then.
        g_Now = 0;
        m_Settings.isEditor = true;
        SetEvent(std::string(kHeader) + "\n" + kEvent);
        m_Settings.qvrPath = EngineString(WindowsPath(m_Folder / "Pending/crash.qvr").c_str());
    }

    void SetEvent(const std::string& text) { m_Settings.crashEventString.assign(text.data(), text.size()); }

    // The file through the writer's own handle: it allows no other opener.
    std::string FileText(QVRReportWriter& writer)
    {
        dynamic_array<uint8_t> bytes;
        if (!ReadWholeFile(writer.GetFile(), bytes))
            return "<unreadable>";
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    // The record embedded in the file's event, parsed.
    rapidjson::Document Record(const std::string& fileText)
    {
        rapidjson::Document event;
        // Without a newline, find gives npos and npos + 1 is 0, so the text is parsed from its
        // start.
        event.Parse(fileText.c_str() + fileText.find('\n') + 1);
        rapidjson::Document record;
        const auto& value = event["msg"]["eventData"]["value"];
        // The record is JSON inside a JSON string and needs a second parse. If the value is not a
        // string, the result is a JSON null, which an IsObject check reports. Parse copies the
        // text, so the record may outlive the event.
        record.Parse(value.IsString() ? value.GetString() : "null");
        return record;
    }

    TemporaryFolder m_Folder;
    CrashHandlerSettings m_Settings;
    QVRCrashDetails m_Details;
};
} // namespace

TEST_F(QVRReportWriterTests, FileHoldsTheHeaderLineAndTheEventWithTheRecordAsItsValue)
{
    QVRReportWriter writer(&m_Settings, TestCounter, 10000);
    ASSERT_TRUE(writer.CreateAndPrepareCrashFile());
    EXPECT_TRUE(writer.IsEnabled());
    // The first version: the event as the editor sent it, re-serialised compactly.
    EXPECT_EQ(FileText(writer), std::string(kHeader) + "\n" + kEvent);

    // 14 ticks are 1.4 ms, which rounds down to the 1 ms expected at the end.
    g_Now = 14;
    writer.RecordStage(m_Details, CrashStage::Started);

    const std::string text = FileText(writer);
    EXPECT_EQ(text.substr(0, text.find('\n')), kHeader);
    rapidjson::Document event;
    event.Parse(text.c_str() + text.find('\n') + 1);
    ASSERT_TRUE(event.IsObject());
    EXPECT_STREQ(event["type"].GetString(), "analytics.crash");
    // The time stamp needs more than 32 bits, so it has to survive the rewrite as a 64-bit
    // integer. Like the type, tag and key, it must not change when the value does.
    EXPECT_EQ(event["msg"]["ts"].GetInt64(), 1700000000000);
    EXPECT_STREQ(event["msg"]["tag"].GetString(), "x/y");
    EXPECT_STREQ(event["msg"]["eventData"]["key"].GetString(), "CrashDetails");
    ASSERT_TRUE(event["msg"]["eventData"]["value"].IsString());
    const rapidjson::Document record = Record(text);
    ASSERT_TRUE(record.IsObject());
    EXPECT_TRUE(record["is_hashed"].GetBool());
    EXPECT_STREQ(record["debug_hint"].GetString(), "VCH started to process crash data");
    ASSERT_EQ(record["stage_timings"].Size(), 1u);
    EXPECT_EQ(record["stage_timings"][0]["stage"].GetInt(), 0);
    EXPECT_EQ(record["stage_timings"][0]["stage_duration_ms"].GetUint(), 1u);
}

TEST_F(QVRReportWriterTests, EveryStageRewritesTheFileWithTheStagesSoFar)
{
    LogText log;
    QVRReportWriter writer(&m_Settings, TestCounter, 10000);
    ASSERT_TRUE(writer.CreateAndPrepareCrashFile());

    // 1.5 ms, then 1.5 ms more: each stage rounds to 2 ms, the total is rounded from the start.
    g_Now = 15;
    writer.RecordStage(m_Details, CrashStage::Started);
    g_Now = 30;
    writer.RecordStage(m_Details, CrashStage::ExceptionPopulated);
    // Parsed before the next stage is recorded, because that stage overwrites the file.
    const rapidjson::Document second = Record(FileText(writer));
    // 26 ticks after the second stage are 2.6 ms and round to 3, while the total of 56 ticks is
    // 5.6 ms and rounds to 6. Adding up the rounded stages would give 2 + 2 + 3 = 7.
    g_Now = 56;
    // A number without a text of its own: it is stored as it is, and the hint falls back to
    // "Unknown stage".
    writer.RecordStage(m_Details, CrashStage(150));

    const rapidjson::Document third = Record(FileText(writer));
    ASSERT_EQ(second["stage_timings"].Size(), 2u);
    EXPECT_EQ(second["total_processing_time_ms"].GetUint(), 3u);
    EXPECT_STREQ(second["debug_hint"].GetString(), "Exception data populated");
    ASSERT_EQ(third["stage_timings"].Size(), 3u);
    EXPECT_EQ(third["stage_timings"][1]["stage"].GetInt(), 100);
    EXPECT_EQ(third["stage_timings"][1]["stage_duration_ms"].GetUint(), 2u);
    EXPECT_EQ(third["stage_timings"][2]["stage"].GetInt(), 150);
    EXPECT_EQ(third["stage_timings"][2]["stage_duration_ms"].GetUint(), 3u);
    EXPECT_EQ(third["total_processing_time_ms"].GetUint(), 6u);
    EXPECT_STREQ(third["debug_hint"].GetString(), "Unknown stage");
    const std::string lines = log.Text();
    EXPECT_NE(lines.find("[Timing] VCH started to process crash data: 2 ms (total: 2 ms)\n"), std::string::npos);
    EXPECT_NE(lines.find("[Timing] Exception data populated: 2 ms (total: 3 ms)\n"), std::string::npos);
    EXPECT_NE(lines.find("[Timing] Unknown stage: 3 ms (total: 6 ms)\n"), std::string::npos);
}

TEST_F(QVRReportWriterTests, ShorterVersionLeavesNothingOfTheLongerOne)
{
    QVRReportWriter writer(&m_Settings, TestCounter, 10000);
    ASSERT_TRUE(writer.CreateAndPrepareCrashFile());
    m_Details.GetData().scripting_backend = EngineString(std::string(3000, 'm').c_str());
    writer.UpdateReport(m_Details);
    const size_t longer = FileText(writer).size();

    m_Details.GetData().scripting_backend = EngineString("mono");
    writer.UpdateReport(m_Details);

    const std::string text = FileText(writer);
    // "mono" is 2996 characters shorter than the first value, so the file has to shrink by more
    // than 2900 bytes; overwriting without truncating would leave its size the same.
    EXPECT_LT(text.size() + 2900, longer);
    EXPECT_EQ(text.back(), '}');
    rapidjson::Document event;
    event.Parse(text.c_str() + text.find('\n') + 1);
    // A remainder of the longer version after the closing brace would be a parse error, since
    // rapidjson accepts only one root value.
    EXPECT_FALSE(event.HasParseError()) << text;
    EXPECT_STREQ(Record(text)["scripting_backend"].GetString(), "mono");
}

TEST_F(QVRReportWriterTests, ErrorsReachTheFileWithTheNextUpdate)
{
    QVRReportWriter writer(&m_Settings, TestCounter, 10000);
    ASSERT_TRUE(writer.CreateAndPrepareCrashFile());

    // This changes the record in memory only; the file follows when UpdateReport runs.
    m_Details.GetData().AddError(EngineString("read_memory"));
    writer.UpdateReport(m_Details);

    const rapidjson::Document record = Record(FileText(writer));
    ASSERT_EQ(record["errors"].Size(), 1u);
    EXPECT_STREQ(record["errors"][0].GetString(), "read_memory");
}

TEST_F(QVRReportWriterTests, DetailsFileHoldsThePlainRecordAndTheNextUpdateTheHashedOne)
{
    QVRReportWriter writer(&m_Settings, TestCounter, 10000);
    ASSERT_TRUE(writer.CreateAndPrepareCrashFile());
    const std::string detailsPath = m_Folder / "BugReporterCrashReportJson/CrashReport_abc.json";

    // Nothing in this test makes the subfolder, so the writer has to create it. Unlike the crash
    // file, the result can be read while the writer is still alive.
    ASSERT_TRUE(writer.WriteDetailsFile(m_Details, ConvertUtf8ToWide(EngineString(WindowsPath(detailsPath).c_str()))));

    rapidjson::Document details;
    details.Parse(ReadTestFile(detailsPath).c_str());
    ASSERT_TRUE(details.IsObject());
    EXPECT_FALSE(details["is_hashed"].GetBool());
    EXPECT_FALSE(details.HasMember("hash_version"));
    // Recorded after the details file on purpose of order: writing the plain record must not leave
    // the writer in plain mode, so this rewrite has to be hashed again.
    writer.RecordStage(m_Details, CrashStage::Completed);
    const rapidjson::Document record = Record(FileText(writer));
    EXPECT_TRUE(record["is_hashed"].GetBool());
    EXPECT_TRUE(record.HasMember("hash_version"));
}

TEST_F(QVRReportWriterTests, FileIsKeptWhenTheWriterEnds)
{
    const std::string path = m_Folder / "Pending/crash.qvr";
    {
        QVRReportWriter writer(&m_Settings, TestCounter, 10000);
        ASSERT_TRUE(writer.CreateAndPrepareCrashFile());
        // Held without sharing while the crash is processed.
        EXPECT_EQ(ReadTestFile(path), "<missing>");
        writer.RecordStage(m_Details, CrashStage::Completed);
    }
    const std::string text = ReadTestFile(path);
    EXPECT_EQ(text.substr(0, text.find('\n')), kHeader);
    EXPECT_STREQ(Record(text)["debug_hint"].GetString(), "Completed stack walk and crash report generation");
}

TEST_F(QVRReportWriterTests, CrashEventThatDoesNotFitCreatesNoFile)
{
    struct Case
    {
        const char* name;
        std::string eventString;
        // A null path keeps the fixture's path, while an empty string stands for a path that was
        // not configured.
        const char* path;
        std::string message; // besides the closing "Failed to create crash file" line
    };
    const std::string header = kHeader;
    // The cases run from missing input through bad JSON to valid JSON of the wrong shape. In "text
    // after the object" the brace closes at offset 9 and the stray x is at offset 11, as the
    // message says. The last three parse well but have no matching entry to fill, and log no
    // reason of their own.
    const Case cases[] = {
        {"no event string", "", nullptr, "CreateAndPrepareCrashFile: No crash event string received from editor\n"},
        {"no path", header + "\n" + kEvent, "", "CreateAndPrepareCrashFile: No crash file path configured\n"},
        {"no newline", header, nullptr, "CreateAndPrepareCrashFile: No newline separator in crash event string\n"},
        {"no object after the newline", header + "\n[1,2]", nullptr,
         "CreateAndPrepareCrashFile: No JSON object after newline in crash event string\n"},
        {"text after the object", header + "\n{\"msg\":{}} x", nullptr,
         "CreateAndPrepareCrashFile: Failed to parse event body JSON (error 2 at offset 11)\n"},
        {"key in other letter case", header + "\n{\"msg\":{\"eventData\":{\"key\":\"crashDetails\",\"value\":1}}}",
         nullptr, ""},
        {"msg is a string", header + "\n{\"msg\":\"CrashDetails\"}", nullptr, ""},
        {"no value", header + "\n{\"msg\":{\"eventData\":{\"key\":\"CrashDetails\"}}}", nullptr, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SetEvent(c.eventString);
        if (c.path != nullptr)
            m_Settings.qvrPath = EngineString(c.path);
        // Made anew for each case and before the writer, so the comparison covers this writer's
        // whole output.
        LogText log;
        QVRReportWriter writer(&m_Settings, TestCounter, 10000);

        EXPECT_FALSE(writer.CreateAndPrepareCrashFile());

        EXPECT_FALSE(writer.IsEnabled());
        EXPECT_EQ(log.Text(), c.message + "QVRReportWriter: Failed to create crash file \"" +
                                  std::string(m_Settings.qvrPath.c_str()) + "\"\n");
        EXPECT_FALSE(TestPathExists(m_Folder / "Pending/crash.qvr"));
        // Recording a stage after the failure must not create the file late.
        writer.RecordStage(m_Details, CrashStage::Started);
        EXPECT_FALSE(TestPathExists(m_Folder / "Pending/crash.qvr"));
        // The settings are shared by all cases, so the path is put back for the next one.
        m_Settings.qvrPath = EngineString(WindowsPath(m_Folder / "Pending/crash.qvr").c_str());
    }
}

TEST_F(QVRReportWriterTests, DisabledWriterTimesStagesButWritesNothing)
{
    // The player: no crash file step at all.
    LogText log;
    QVRReportWriter writer(&m_Settings, TestCounter, 10000);
    // 26 ticks are 2.6 ms, rounded to 3. As this is the first stage, the total is the same.
    g_Now = 26;

    writer.RecordStage(m_Details, CrashStage::MinidumpCollected);

    const CrashDetailsData& data = m_Details.GetData();
    ASSERT_EQ(data.stage_timings.size(), 1u);
    EXPECT_EQ(data.stage_timings[0].stage, 500);
    EXPECT_EQ(data.stage_timings[0].stage_duration_ms, 3u);
    EXPECT_EQ(data.total_processing_time_ms, 3u);
    EXPECT_EQ(std::string(data.debug_hint.c_str()), "Minidump collected");
    EXPECT_EQ(log.Text(), "[Timing] Minidump collected: 3 ms (total: 3 ms)\n");
    // The details file depends on the crash file: a writer that is not enabled refuses it, even
    // with a usable path.
    EXPECT_FALSE(
        writer.WriteDetailsFile(m_Details, ConvertUtf8ToWide(EngineString(WindowsPath(m_Folder / "d.json").c_str()))));
    EXPECT_FALSE(TestPathExists(m_Folder / "d.json"));
    EXPECT_FALSE(TestPathExists(m_Folder / "Pending/crash.qvr"));
}
