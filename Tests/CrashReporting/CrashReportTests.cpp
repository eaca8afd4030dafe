/*
 * Pins down the JSON form of the crash report and the rules for reading it back. A fully filled
 * report is compared with a golden file and sent through a round trip, and a fresh one shows the
 * defaults. Smaller tests feed short JSON texts into a record to show which values are converted,
 * ignored or rejected, and how existing contents survive. Three has_ flags act as gates for the
 * nested exception, native crash and Android records, and client_report_id has to pass a filter
 * before it replaces the generated one.
 */
#include "CrashReporting/CrashReport.h"

#include "Modules/JSONSerialize/Public/JSONRead.h"
#include "Tests/Support/GoldenFiles.h"
#include "Tests/Support/InvalidUtf8Cases.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cstdint>
#include <string>

namespace
{
std::string Text(const EngineString& text)
{
    return std::string(text.c_str(), text.size());
}

std::string ToJSON(const CrashReport& report)
{
    EngineString out(kMemString);
    report.ToJSON(out);
    return Text(out);
}

// Reads over whatever the record already holds, so members that the text lacks keep their values.
// The ASSERT leaves only this helper, not the calling test.
void ReadInto(CrashReport& report, const std::string& json)
{
    JSONRead reader(json.c_str());
    ASSERT_FALSE(reader.HasParseError()) << json;
    report.Transfer(reader);
}

// Uses EXPECT because the ASSERT macros return without a value and so cannot be used in a function
// that returns a document.
rapidjson::Document Parse(const std::string& json)
{
    rapidjson::Document document;
    document.Parse(json.c_str(), json.size());
    EXPECT_FALSE(document.HasParseError()) << json;
    return document;
}

// Stores the offset next to the two absolute addresses, as the report writes it as a member of its
// own; 0x140001234 with base 0x140000000 gives 0x1234.
StackFrame MakeFrame(const char* uuid, const char* image, uint64_t base, uint64_t pc, const char* pdb)
{
    StackFrame frame;
    frame.image_uuid = uuid;
    frame.image_name = image;
    frame.image_base_address = base;
    frame.pdb_name = pdb;
    frame.absolute_pc = pc;
    frame.relative_pc = pc - base;
    frame.in_user_folder = true;
    return frame;
}

// Every member set to a value of its own, with texts that need escapes, the extremes of the
// 64-bit and signed members, and every nested record switched on.
CrashReport MakeFullReport()
{
    CrashReport report;
    report.app_build = "1.2.3 \"nightly\"";
    report.install_mode = "Store";
    report.install_store = "C:\\Games\\Store";
    report.name = "Sample\nGame\t\x01";
    report.version = "2026.1/beta";
    report.build_guid = "0123456789abcdef0123456789abcdef";
    report.build_tags.push_back(EngineString("alpha"));
    // The bytes C3 A9 are valid UTF-8 for an accented e, and must pass through without being
    // replaced.
    report.build_tags.push_back(EngineString("b\xC3\xA9ta"));
    report.client_report_id = "fedcba98765432100123456789abcdef";
    report.client_ts = 1798243200123ull;
    report.userid = "user-7";
    report.debug_device = true;
    report.cpu = "Test CPU @ 3.0GHz";
    report.cpu_count = 16;
    report.cpu_freq = 3000;
    report.device_info_flags = 0xFFFFFFFFu;
    report.rooted_or_jailbroken = false;
    report.device_model = "Desk";
    report.device_ram = 32768;
    report.screen_size = "2560x1440";
    report.screen_dpi = 96;
    report.refresh_rate = 144;
    report.sensor_flags = 5;
    report.system_language = "en";
    report.device_type = 3;
    report.device_vram = 8192;
    report.enabled_vr_devices.push_back(EngineString("none"));
    report.gpu_api = 2;
    report.gpu_caps = 7;
    report.gpu_copy_texture_support = 31;
    report.gpu_device_id = 0x2204;
    report.gpu_vendor_id = 0x10DE;
    report.gpu_driver = "31.0.15";
    report.gpu_max_cubemap_size = 16384;
    report.gpu_max_texture_size = 16384;
    report.gfx = "Direct3D 12";
    report.gpu_render_texture_support = 1;
    report.gpu_shader_caps = 50;
    report.gpu_supported_render_target_count = 8;
    report.gpu_texture_format_support = 0x80000000u;
    report.gpu_vendor = "Vendor";
    report.gpu_version = "D3D12 [level 12.1]";
    report.quorix_session_id = "quorix-1";
    report.installation_id = "install-9";
    report.is_editor = true;
    report.is_fullscreen = true;
    report.localprojectid = "local-3";
    // The smallest 32-bit int, which checks that the sign and the full range are kept.
    report.os_family = -2147483647 - 1;
    report.os = "Windows 11";
    report.platform = "WindowsPlayer";
    report.platformid = 2;
    report.appid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    report.screen_orientation = -1;
    report.scripting_backend = "Mono";
    // A double cannot hold this value exactly and would round it to 2 to the power of 64, so the
    // round trip fails if the number passes through floating point. The timestamp of the Android
    // record below, one less, has the same property.
    report.sessionid = UINT64_MAX;
    report.sdk_ver = "6.1";
    report.sdk_ver_full = "6.1.0f1";
    report.vr_device_name = "";
    report.vr_device_model = "";
    report.counter = 4294967295u;

    // The flag and the record are separate members. With the flag false, the exception filled in
    // here would be left out of the text.
    report.has_managed_exception = true;
    report.managed_exception.type = "NullReferenceException";
    report.managed_exception.message = "Object reference not set";
    report.managed_exception.stack_trace = "Player.Update ()\r\n";
    report.managed_exception.native_thread_info.number = 1;
    report.managed_exception.native_thread_info.name = "Main Thread";
    report.managed_exception.native_thread_info.crashed = true;

    report.has_native_crash = true;
    report.native_crash.signal_name = "EXCEPTION_ACCESS_VIOLATION";
    report.native_crash.signal_code = "0xC0000005";
    report.native_crash.signal_address = 0xFFFFFFFFFFFFFFF0ull;
    report.native_crash.signal_pc = 0x00007FF712345678ull;
    Thread crashed;
    crashed.number = 0;
    crashed.name = "Thread 4242";
    crashed.crashed = true;
    crashed.frames.push_back(MakeFrame("A1B2C3D4E5F60718293A4B5C6D7E8F901", "Game.exe", 0x140000000ull, 0x140001234ull,
                                       "C:\\build\\Game.pdb"));
    // A managed frame carries a description instead of image data, so the remaining members stay
    // at their defaults and are written that way.
    StackFrame managed;
    managed.managed = true;
    managed.managed_frame_desc = "Player.Update";
    crashed.frames.push_back(managed);
    report.native_crash.threads.push_back(crashed);
    Thread other;
    other.number = 1;
    other.name = "Thread 17";
    report.native_crash.threads.push_back(other);

    report.has_android_anr_record = true;
    report.android_anr_record.description = "none";
    report.android_anr_record.trace = "";
    report.android_anr_record.timestamp = 18446744073709551614ull;
    report.android_anr_record.index = -7;

    // The same object is filled twice. The list stores a copy, and all four members are set again
    // before the second push, so nothing carries over from the first line.
    LogMessage line;
    line.message = "Loaded \"level\"\\1";
    line.ts = 1798243199000ull;
    line.frame = 4294967295u;
    line.type = -1;
    report.log_messages.push_back(line);
    line.message = "second";
    line.ts = 0;
    line.frame = 2;
    // The largest value of the signed 16-bit type; the first line covers a negative one.
    line.type = 32767;
    report.log_messages.push_back(line);

    UserMetadata pair;
    pair.key = "level";
    pair.value = "Forest \xE2\x82\xAC";
    report.user_metadata.push_back(pair);
    return report;
}
} // namespace

TEST(CrashReport, FullReportMatchesTheGoldenTextByteForByte)
{
    ExpectGoldenFile("CrashReport.json", ToJSON(MakeFullReport()));
}

TEST(CrashReport, GoldenTextReadsBackAndWritesTheSameBytes)
{
    const std::string golden = ReadGoldenFile("CrashReport.json");
    CrashReport report;
    ReadInto(report, golden);
    EXPECT_EQ(ToJSON(report), golden);
    // Equal text alone would not notice a reading error that writing undoes, so members at the
    // edge of their range are also checked directly.
    EXPECT_EQ(report.sessionid, UINT64_MAX);
    ASSERT_EQ(report.log_messages.size(), 2u);
    EXPECT_EQ(report.log_messages[0].type, -1);
    EXPECT_EQ(report.log_messages[0].frame, 4294967295u);
}

// The 64 members include the three gate flags but not the nested records, which are missing while
// their flags are false.
TEST(CrashReport, FreshRecordWritesSixtyFourKeysAtTheirDefaults)
{
    CrashReport report;
    const std::string json = ToJSON(report);
    rapidjson::Document document = Parse(json);
    ASSERT_TRUE(document.IsObject());
    EXPECT_EQ(document.MemberCount(), 64u);
    EXPECT_FALSE(document.HasMember("managed_exception"));
    EXPECT_FALSE(document.HasMember("native_crash"));
    EXPECT_FALSE(document.HasMember("android_anr_record"));

    for (auto& member : document.GetObject())
    {
        const std::string key = member.name.GetString();
        // Apart from the two keys named below, a value must be an empty string, 0, false or an
        // empty array. Null or an object ends in the last branch and fails, so a new member with
        // another default needs a branch of its own.
        const rapidjson::Value& value = member.value;
        if (key == "client_report_id")
        {
            const std::string id = value.GetString();
            ASSERT_EQ(id.size(), 32u);
            EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        }
        else if (key == "counter")
            EXPECT_EQ(value.GetUint(), 1u);
        else if (value.IsString())
            EXPECT_STREQ(value.GetString(), "") << key;
        else if (value.IsNumber())
            EXPECT_EQ(value.GetUint64(), 0u) << key;
        else if (value.IsBool())
            EXPECT_FALSE(value.GetBool()) << key;
        else if (value.IsArray())
            EXPECT_EQ(value.Size(), 0u) << key;
        else
            ADD_FAILURE() << "unexpected value for " << key;
    }
    // Members keep the record's order: the Quorix session ID follows gpu_version.
    EXPECT_LT(json.find("\"gpu_version\""), json.find("\"quorix_session_id\""));
    EXPECT_LT(json.find("\"quorix_session_id\""), json.find("\"installation_id\""));
    // The searched tail is 37 characters long, so finding it at size minus 37 proves that these
    // two arrays end the text.
    EXPECT_EQ(json.rfind("\"log_messages\":[],\"user_metadata\":[]}"), json.size() - 37);
}

// The ID is made when the record is constructed, so two records that were never filled already
// differ.
TEST(CrashReport, EachRecordMakesItsOwnClientReportId)
{
    CrashReport first;
    CrashReport second;
    EXPECT_NE(Text(first.client_report_id), Text(second.client_report_id));
}

// The flag alone decides: even an untouched native crash is written, directly after its flag and
// with all its members.
TEST(CrashReport, NativeCrashFlagAloneWritesAnEmptyNativeCrash)
{
    CrashReport report;
    report.has_native_crash = true;
    const std::string json = ToJSON(report);
    EXPECT_NE(json.find("\"has_native_crash\":true,\"native_crash\":{\"signal_name\":\"\",\"signal_code\":\"\","
                        "\"signal_address\":0,\"signal_pc\":0,\"threads\":[]},\"has_android_anr_record\":false"),
              std::string::npos)
        << json;
}

TEST(CrashReport, UserFolderMarkIsNeverWritten)
{
    // The full report contains a frame with in_user_folder set to true, so the mark would show up
    // if it were written for set values only.
    CrashReport report = MakeFullReport();
    EXPECT_EQ(ToJSON(report).find("in_user_folder"), std::string::npos);
}

TEST(CrashReport, GatesDecideWhetherNestedRecordsAreRead)
{
    struct Case
    {
        const char* json;
        bool flag;
        const char* signalName;
    };
    // A false gate skips a record that is present, and the thread in that text would make the list
    // non-empty if it were read. With the gate open, a missing record or one that is not an object
    // leaves the defaults. The number 1 counts as true.
    const Case cases[] = {
        {R"({"has_native_crash":false,"native_crash":{"signal_name":"X","threads":[{}]}})", false, ""},
        {R"({"has_native_crash":true})", true, ""},
        {R"({"has_native_crash":true,"native_crash":"not an object"})", true, ""},
        {R"({"has_native_crash":true,"native_crash":{"signal_name":"SEGV"}})", true, "SEGV"},
        {R"({"has_native_crash":1,"native_crash":{"signal_name":"SEGV"}})", true, "SEGV"},
    };
    for (const Case& c : cases)
    {
        CrashReport report;
        ReadInto(report, c.json);
        EXPECT_EQ(report.has_native_crash, c.flag) << c.json;
        EXPECT_EQ(Text(report.native_crash.signal_name), c.signalName) << c.json;
        EXPECT_TRUE(report.native_crash.threads.empty()) << c.json;
    }
}

TEST(CrashReport, ManagedExceptionThreadIsReadOnlyFromAnObject)
{
    CrashReport report;
    ReadInto(report, R"({"has_managed_exception":true,"managed_exception":{"type":"E","native_thread_info":7}})");
    EXPECT_EQ(Text(report.managed_exception.type), "E");
    EXPECT_EQ(report.managed_exception.native_thread_info.number, 0u);

    // This text has no flag. The gate is still open because the first read set
    // has_managed_exception and a missing member does not reset it.
    ReadInto(report, R"({"managed_exception":{"native_thread_info":{"number":3,"frames":[{"relative_pc":9}]}}})");
    EXPECT_EQ(report.managed_exception.native_thread_info.number, 3u);
    ASSERT_EQ(report.managed_exception.native_thread_info.frames.size(), 1u);
    EXPECT_EQ(report.managed_exception.native_thread_info.frames[0].relative_pc, 9u);
}

// Null empties the list; a missing member, a string or an object leaves it alone. An array sets
// the length and reads each element over the one already at that position. With
// [{},7,{"ts":8},{"ts":9}] the three messages become four, and the 7 leaves the second one at ts
// 101.
TEST(CrashReport, LogMessagesFollowTheArrayRules)
{
    struct Case
    {
        const char* json;
        uint64_t count;
        uint64_t secondTs;
    };
    // Each case starts from three existing messages whose ts are 100, 101 and 102.
    const Case cases[] = {
        {R"({"log_messages":null})", 0, 0},          {R"({"log_messages":"ignored"})", 3, 101},
        {R"({"log_messages":{"ts":1}})", 3, 101},    {R"({})", 3, 101},
        {R"({"log_messages":[{},{"ts":5}]})", 2, 5}, {R"({"log_messages":[{},7,{"ts":8},{"ts":9}]})", 4, 101},
    };
    for (const Case& c : cases)
    {
        CrashReport report;
        // Existing messages need recognizable contents, so that a kept element can be told from a
        // newly made one.
        for (uint64_t i = 0; i < 3; ++i)
        {
            LogMessage line;
            line.ts = 100 + i;
            line.message = "kept";
            report.log_messages.push_back(line);
        }
        ReadInto(report, c.json);
        ASSERT_EQ(report.log_messages.size(), c.count) << c.json;
        // The null case leaves no elements, so indexing has to be guarded by the expected count.
        if (c.count >= 2)
        {
            EXPECT_EQ(report.log_messages[1].ts, c.secondTs) << c.json;
        }
        if (c.count >= 1)
        {
            // The first array element is {} in the cases that shorten or extend the list, so the
            // message from before the read must still be there.
            EXPECT_EQ(Text(report.log_messages[0].message), "kept") << c.json;
        }
    }

    // Without earlier messages the elements are new, and members missing from the text hold their
    // defaults instead of older values.
    CrashReport fresh;
    ReadInto(fresh, R"({"log_messages":[{},{"ts":5}]})");
    ASSERT_EQ(fresh.log_messages.size(), 2u);
    EXPECT_EQ(fresh.log_messages[1].ts, 5u);
    EXPECT_EQ(Text(fresh.log_messages[1].message), "");
    EXPECT_EQ(fresh.log_messages[1].frame, 0u);
    EXPECT_EQ(fresh.log_messages[1].type, 0);
}

TEST(CrashReport, LogMessageTypeKeepsTheLowSixteenBits)
{
    struct Case
    {
        const char* value;
        int16_t type;
    };
    // 65535 is 0xFFFF, which is -1 as a signed 16-bit number; 65539 is 0x10003, whose low half is
    // 3; 32768 is 0x8000 and becomes -32768. Digits in a string are converted first.
    const Case cases[] = {{"-1", -1}, {"65535", -1}, {"65539", 3}, {"32768", -32768}, {"\"12\"", 12}};
    for (const Case& c : cases)
    {
        CrashReport report;
        ReadInto(report, std::string(R"({"log_messages":[{"type":)") + c.value + "}]}");
        ASSERT_EQ(report.log_messages.size(), 1u);
        EXPECT_EQ(report.log_messages[0].type, c.type) << c.value;
    }
    CrashReport report;
    report.log_messages.resize(1);
    report.log_messages[0].type = -1;
    // The value is written with its sign, not as 65535, and the closing brace shows that type is
    // the last member of a message.
    EXPECT_NE(ToJSON(report).find("\"type\":-1}"), std::string::npos);
}

// The accepted IDs have at most 64 characters and consist of letters, digits, hyphens and
// underscores; a number is turned into text first. Path separators, dots, spaces, non-ASCII bytes,
// an empty string and null are refused, and the record then keeps its generated ID.
TEST(CrashReport, ClientReportIdFromTheGameIsTakenOnlyWhenSafeForAFileName)
{
    struct Case
    {
        std::string value; // JSON text of the value
        bool accepted;
        std::string expected;
    };
    // Backslashes are escaped twice, once for C++ and once for JSON: the four in the source reach
    // the record as one.
    const Case cases[] = {
        {"\"game-ID_0123\"", true, "game-ID_0123"},
        {"\"" + std::string(64, 'a') + "\"", true, std::string(64, 'a')},
        {"12345", true, "12345"},
        {"\"" + std::string(65, 'a') + "\"", false, ""},
        {"\"\"", false, ""},
        {"\"..\\\\..\\\\evil\"", false, ""},
        {"\"a/b\"", false, ""},
        {"\"a b\"", false, ""},
        {"\"id.json\"", false, ""},
        {"\"caf\xC3\xA9\"", false, ""},
        {"null", false, ""},
    };
    for (const Case& c : cases)
    {
        CrashReport report;
        // The generated ID differs from record to record, so it has to be saved before the read in
        // order to check that a refused value left it in place.
        const std::string own = Text(report.client_report_id);
        ReadInto(report, "{\"client_report_id\":" + c.value + "}");
        EXPECT_EQ(Text(report.client_report_id), c.accepted ? c.expected : own) << c.value;
    }
}

// Needs no golden file, so it still tells whether reading and writing agree when the stored text
// is out of date.
TEST(CrashReport, ReadingAWrittenRecordGivesTheSameText)
{
    CrashReport original = MakeFullReport();
    const std::string json = ToJSON(original);
    CrashReport copy;
    ReadInto(copy, json);
    EXPECT_EQ(ToJSON(copy), json);
}

// Elements that are not strings are converted, so the number 2 becomes "2" and still takes its
// place in the list. A plain string where an array is expected adds nothing.
TEST(CrashReport, StringArraysConvertTheirElements)
{
    CrashReport report;
    ReadInto(report, R"({"build_tags":["a",2,true],"enabled_vr_devices":"x"})");
    ASSERT_EQ(report.build_tags.size(), 3u);
    EXPECT_EQ(Text(report.build_tags[0]), "a");
    EXPECT_EQ(Text(report.build_tags[1]), "2");
    EXPECT_TRUE(report.enabled_vr_devices.empty());
}

TEST(CrashReport, TextThatIsNotUtf8IsWrittenWithReplacementCharacters)
{
    for (const InvalidUtf8Case& c : InvalidUtf8Cases())
    {
        CrashReport report;
        // These bytes come in through the reader, while the log message and metadata below are set
        // directly; the writer must repair both kinds.
        ReadInto(report, "{\"name\":\"" + c.bytes + "\",\"build_tags\":[\"" + c.bytes + "\"]}");
        LogMessage line;
        line.message = EngineString(c.bytes.c_str());
        report.log_messages.push_back(line);
        UserMetadata pair;
        pair.key = EngineString(c.bytes.c_str());
        pair.value = EngineString(c.bytes.c_str());
        report.user_metadata.push_back(pair);

        const std::string json = ToJSON(report);
        rapidjson::Document document;
        // The flag makes RapidJSON reject invalid UTF-8 inside strings, so a successful parse
        // shows that the whole output is well encoded.
        document.Parse<rapidjson::kParseValidateEncodingFlag>(json.c_str(), json.size());
        ASSERT_FALSE(document.HasParseError())
            << c.what << ": " << rapidjson::GetParseError_En(document.GetParseError());
        EXPECT_EQ(document["name"].GetString(), c.repaired) << c.what;
        EXPECT_EQ(document["build_tags"][0].GetString(), c.repaired) << c.what;
        EXPECT_EQ(document["log_messages"][0]["message"].GetString(), c.repaired) << c.what;
        EXPECT_EQ(document["user_metadata"][0]["key"].GetString(), c.repaired) << c.what;
        EXPECT_EQ(document["user_metadata"][0]["value"].GetString(), c.repaired) << c.what;
    }
}

TEST(CrashReport, LoneSurrogateEscapeOfTheGamesJsonIsWrittenAsReplacementCharacters)
{
    // The reader turns the escape into the three bytes of a surrogate, which is not UTF-8.
    CrashReport report;
    ReadInto(report, R"({"name":"a\udc00b"})");
    const std::string json = ToJSON(report);
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag>(json.c_str(), json.size());
    ASSERT_FALSE(document.HasParseError());
    // Each of the three bytes, ED B0 80, is replaced by its own U+FFFD, which is EF BF BD in
    // UTF-8. The literal is split before the b because a hex escape also takes in the hex digits
    // that follow it, and b is one.
    EXPECT_EQ(std::string(document["name"].GetString()), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                                                         "b");
}
