/*
 * Exercises the crash record that is sent as JSON, in its two forms: one with hashed names and one
 * with plain names. A single Transfer method serves both directions, so the tests pass a record to
 * a JSONWrite or a JSONRead and compare text or members. The is_hashed flag picks which pair of
 * thread and module lists takes part, and it starts out true. Golden files fix the exact bytes,
 * while smaller tests cover defaults, array handling, stack order and the repair of invalid UTF-8.
 */
#include "CrashReporting/CrashDetailsData.h"

#include "Modules/JSONSerialize/Public/JSONRead.h"
#include "Modules/JSONSerialize/Public/JSONWrite.h"
#include "Tests/Support/GoldenFiles.h"
#include "Tests/Support/InvalidUtf8Cases.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

namespace
{
// The length comes from size(), not from the terminator, so a comparison also covers bytes after
// an embedded zero.
std::string Text(const EngineString& text)
{
    return std::string(text.c_str(), text.size());
}

// The record is taken by non-const reference because Transfer is the same method that fills it
// when reading.
std::string Write(CrashDetailsData& data)
{
    JSONWrite writer;
    data.Transfer(writer);
    EngineString out(kMemString);
    writer.OutputToString(out);
    return Text(out);
}

// A failed ASSERT returns from this helper only. The calling test goes on with a record that was
// not read, so its later checks may fail as well.
void Read(CrashDetailsData& data, const std::string& json)
{
    JSONRead reader(json.c_str());
    ASSERT_FALSE(reader.HasParseError()) << json;
    data.Transfer(reader);
}

BaseStackFrameData Frame(uint64_t address, uint32_t module, const char* name)
{
    BaseStackFrameData frame;
    frame.instruction_addr = address;
    frame.module_index = module;
    frame.function_name = name;
    return frame;
}

// Modules are spaced 0x100000 apart: index 1 starts at 0x7FF600100000, so the frame address
// 0x7FF600101000 used below lies 0x1000 bytes into it.
ModuleData Module(uint64_t index, const char* codeFile, bool managed)
{
    ModuleData module;
    module.image_addr = 0x7FF600000000ull + index * 0x100000;
    module.code_file = codeFile;
    module.debug_file = "";
    module.debug_id = "0123456789ABCDEF0123456789ABCDEF1";
    module.index = index;
    module.managed = managed;
    return module;
}

std::vector<uint64_t> Addresses(const ThreadInfoData& thread)
{
    std::vector<uint64_t> addresses;
    for (const BaseStackFrameData& frame : thread.stacktrace)
        addresses.push_back(frame.instruction_addr);
    return addresses;
}

// Both pairs filled differently, so the golden texts show which pair was written.
CrashDetailsData MakeFullRecord()
{
    CrashDetailsData data;
    data.crash_hash = std::string(64, 'e').c_str();
    data.crash_guid = "fedcba98765432100123456789abcdef";
    // The largest unsigned 64-bit value; a detour through a signed or floating-point type would
    // change the digits in the golden text.
    data.timestamp = 18446744073709551615ull;
    ThreadInfoData hashed;
    hashed.thread_id = 4242;
    hashed.exception_code = 0xC0000005u;
    hashed.exception_flags = 0;
    hashed.exception_address = 0xFFFFFFFFFFFFFFFFull;
    hashed.stacktrace.push_back(Frame(0x7FF600001000ull, 0, ""));
    hashed.stacktrace.push_back(Frame(0x7FF600101000ull, 1, "5f0b1c2d"));
    // Copying first keeps addresses, module indexes and exception data equal in both threads, so
    // the two differ only in their function names.
    ThreadInfoData plain = hashed;
    // Quotes and a backslash must be escaped in the JSON text.
    plain.stacktrace[0].function_name = "Crash \"here\"\\now";
    plain.stacktrace[1].function_name = "Player.Update";
    data.hashed_threads.push_back(hashed);
    data.plain_threads.push_back(plain);
    data.hashed_modules.push_back(Module(0, "9a8b7c", false));
    data.hashed_modules.push_back(Module(1, "1d2e3f", true));
    data.plain_modules.push_back(Module(0, "Game.exe", false));
    data.plain_modules.push_back(Module(1, "Assembly-CSharp.dll", true));
    data.device_info.velto_editor_platform = "Windows";
    data.device_info.velto_editor_os = "Windows 11\t(10.0)";
    data.device_info.physical_memory_mb = -1;
    data.device_info.gpu_device_id = 8708;
    data.device_info.gpu_device_name = "GPU \xE2\x84\xA2";
    data.device_info.gpu_has_tiled_gpu = true;
    data.debug_hint = "Writing minidump";
    // The smallest 32-bit int, written as a subtraction because 2147483648 by itself does not fit
    // in an int.
    data.mono_load_status = -2147483647 - 1;
    data.scripting_backend = "Mono";
    data.arch = "x86_64";
    // 2 to the power of 32, one more than 32 bits can hold; a narrowed member would come out as 0.
    data.process_committed_memory_mb = 4294967296ull;
    data.ci.job_id = "job-17";
    data.AddError(EngineString("read_memory"));
    data.AddError(EngineString("gen_minidump:-5"));
    data.stage_timings.push_back(StageTimingData{0, 0});
    data.stage_timings.push_back(StageTimingData{1000, 4294967295u});
    data.total_processing_time_ms = 1234;
    data.total_thread_count = 17;
    return data;
}
} // namespace

// Only the flag changes between the two writes. The record holds both pairs of lists all the time,
// so the second text shows that the flag alone selects the pair.
TEST(CrashDetailsData, HashedAndPlainRecordsMatchTheirGoldenTexts)
{
    CrashDetailsData data = MakeFullRecord();
    ExpectGoldenFile("CrashDetailsHashed.json", Write(data));
    data.is_hashed = false;
    ExpectGoldenFile("CrashDetailsPlain.json", Write(data));
}

TEST(CrashDetailsData, GoldenTextsReadBackIntoTheirOwnPair)
{
    for (const char* name : {"CrashDetailsHashed.json", "CrashDetailsPlain.json"})
    {
        const std::string golden = ReadGoldenFile(name);
        // A new record starts as hashed, so for the plain text the flag has to come from the text
        // itself before the lists are chosen.
        CrashDetailsData data;
        Read(data, golden);
        EXPECT_EQ(Write(data), golden) << name;
        // Only the pair the text names is filled; the other keeps its (empty) state.
        const bool hashed = data.is_hashed;
        EXPECT_EQ((hashed ? data.hashed_modules : data.plain_modules).size(), 2u) << name;
        EXPECT_TRUE((hashed ? data.plain_modules : data.hashed_modules).empty()) << name;
        EXPECT_TRUE((hashed ? data.plain_threads : data.hashed_threads).empty()) << name;
        const ThreadInfoData& thread = (hashed ? data.hashed_threads : data.plain_threads)[0];
        EXPECT_EQ(Addresses(thread), (std::vector<uint64_t>{0x7FF600001000ull, 0x7FF600101000ull})) << name;
        EXPECT_TRUE((hashed ? data.hashed_modules : data.plain_modules)[1].managed) << name;
    }
}

// The repeated "a" is dropped and does not count as newer. After "e" the list is a, b, c, d, e;
// adding "f" pushes out "a", the oldest. Had the repeat moved "a" to the end, "b" would have been
// lost instead.
TEST(CrashDetailsData, AddErrorKeepsTheFiveNewestDistinctKeys)
{
    CrashDetailsData data;
    for (const char* key : {"a", "b", "a", "c", "d", "e", "f"})
        data.AddError(EngineString(key));
    std::vector<std::string> kept;
    for (const EngineString& key : data.errors)
        kept.push_back(Text(key));
    EXPECT_EQ(kept, (std::vector<std::string>{"b", "c", "d", "e", "f"}));
}

// The full text is compared, so adding, renaming or reordering a member, or changing a default,
// fails here. The ci member is left out while it holds nothing.
TEST(CrashDetailsData, DefaultRecordWritesItsDefaultsWithoutCi)
{
    CrashDetailsData data;
    EXPECT_EQ(Write(data),
              "{\"is_hashed\":true,\"timestamp\":0,\"version\":\"3.6.0\",\"hash_version\":\"1.0\",\"crash_hash\":\"\","
              "\"crash_guid\":\"\",\"debug_hint\":\"\",\"mono_load_status\":-1,\"scripting_backend\":\"\","
              "\"arch\":\"unknown\",\"process_committed_memory_mb\":0,\"threads\":[],\"modules\":[],"
              "\"device_info\":{\"velto_editor_platform\":\"\",\"velto_editor_os\":\"\",\"processor_type\":\"\","
              "\"processor_manufacturer\":\"\",\"physical_memory_mb\":0,\"gpu_device_id\":0,\"gpu_device_name\":\"\","
              "\"gpu_device_type\":\"\",\"gpu_device_vendor\":\"\",\"gpu_device_version\":\"\","
              "\"gpu_driver_file_version\":\"\",\"gpu_memory_size_mb\":0,\"gpu_threading_mode\":\"\","
              "\"gpu_shader_level\":0,\"gpu_has_tiled_gpu\":false,\"graphics_caps_initialized\":false},"
              "\"errors\":[],\"stage_timings\":[],\"total_processing_time_ms\":0,\"total_thread_count\":0}");
}

TEST(CrashDetailsData, PlainTextHasNoHashVersionAndThePlainLists)
{
    CrashDetailsData data = MakeFullRecord();
    data.is_hashed = false;
    const std::string json = Write(data);
    EXPECT_EQ(json.find("hash_version"), std::string::npos);
    EXPECT_NE(json.find("\"code_file\":\"Assembly-CSharp.dll\""), std::string::npos);
    // The hashed module name is present in the record, so finding it in the text would mean the
    // wrong list was written.
    EXPECT_EQ(json.find("\"code_file\":\"1d2e3f\""), std::string::npos);
}

TEST(CrashDetailsData, FramesWithoutNameHaveNoFunctionNameMember)
{
    CrashDetailsData data;
    ThreadInfoData thread;
    thread.stacktrace.push_back(Frame(1, 0, ""));
    data.hashed_threads.push_back(thread);
    // The closing brace right after module_index is what proves that no function_name follows.
    EXPECT_NE(Write(data).find("\"stacktrace\":[{\"instruction_addr\":1,\"module_index\":0}]"), std::string::npos);
}

// The record holds frames innermost first, here A, B, C, while the text lists them as C, B, A.
// Reading reverses them again, so both sides must agree on the order or a round trip would turn
// the stack around.
TEST(CrashDetailsData, StackTraceIsWrittenOutermostFirstAndReadBackInnermostFirst)
{
    CrashDetailsData data;
    ThreadInfoData thread;
    thread.stacktrace.push_back(Frame(0xA, 0, "A"));
    thread.stacktrace.push_back(Frame(0xB, 0, "B"));
    thread.stacktrace.push_back(Frame(0xC, 0, "C"));
    data.hashed_threads.push_back(thread);
    const std::string json = Write(data);
    EXPECT_LT(json.find("\"C\""), json.find("\"B\""));
    EXPECT_LT(json.find("\"B\""), json.find("\"A\""));
    // Writing needs the reversed order only for the text; the record passed in must look the same
    // afterwards.
    EXPECT_EQ(Addresses(data.hashed_threads[0]), (std::vector<uint64_t>{0xA, 0xB, 0xC}))
        << "the record keeps its order";

    CrashDetailsData back;
    Read(back, json);
    ASSERT_EQ(back.hashed_threads.size(), 1u);
    EXPECT_EQ(Addresses(back.hashed_threads[0]), (std::vector<uint64_t>{0xA, 0xB, 0xC}));

    // A thread text without a stack trace leaves the held frames in their order.
    Read(back, R"({"threads":[{"thread_id":9}]})");
    EXPECT_EQ(back.hashed_threads[0].thread_id, 9u);
    EXPECT_EQ(Addresses(back.hashed_threads[0]), (std::vector<uint64_t>{0xA, 0xB, 0xC}));
}

// An array sets the length of the chosen list, null empties it, and a missing member or one of
// another type leaves it alone. The list that is_hashed does not choose keeps its two threads in
// each case.
TEST(CrashDetailsData, ThreadsFollowTheArrayRulesInTheChosenList)
{
    struct Case
    {
        const char* json;
        uint64_t hashed;
        uint64_t plain;
    };
    // Each case starts with two hashed and two plain threads.
    const Case cases[] = {
        {R"({"threads":null})", 0, 2},
        {R"({})", 2, 2},
        {R"({"threads":"x"})", 2, 2},
        {R"({"is_hashed":false,"threads":null})", 2, 0},
        {R"({"is_hashed":false,"threads":[{},{},{}]})", 2, 3},
        {R"({"threads":[{}]})", 1, 2},
    };
    for (const Case& c : cases)
    {
        CrashDetailsData data;
        data.hashed_threads.resize(2);
        data.plain_threads.resize(2);
        Read(data, c.json);
        EXPECT_EQ(data.hashed_threads.size(), c.hashed) << c.json;
        EXPECT_EQ(data.plain_threads.size(), c.plain) << c.json;
    }
}

// The text carries a word where the record has a bool. The comparison is case-sensitive, and a
// word other than "managed" gives false.
TEST(CrashDetailsData, ModuleTypeIsManagedOnlyForTheExactWord)
{
    struct Case
    {
        const char* type;
        bool managed;
    };
    const Case cases[] = {{"\"managed\"", true}, {"\"MANAGED\"", false}, {"\"native\"", false}, {"\"\"", false}};
    for (const Case& c : cases)
    {
        CrashDetailsData data;
        // The case value brings its own quotes, so it can be placed in the JSON text as it stands.
        Read(data, std::string(R"({"modules":[{"type":)") + c.type + "}]}");
        ASSERT_EQ(data.hashed_modules.size(), 1u);
        EXPECT_EQ(data.hashed_modules[0].managed, c.managed) << c.type;
    }
    // Without a type the module keeps what it was.
    CrashDetailsData data;
    // Starts as managed with index 0, so the read below shows that index changes while the flag
    // survives.
    data.hashed_modules.push_back(Module(0, "x", true));
    Read(data, R"({"modules":[{"index":4}]})");
    EXPECT_TRUE(data.hashed_modules[0].managed);
    EXPECT_EQ(data.hashed_modules[0].index, 4u);
}

// The same record is read twice. The first text switches it to plain, and its "9.9" is ignored;
// the second switches it back to hashed, and only then is the version taken over.
TEST(CrashDetailsData, HashVersionIsReadOnlyForAHashedText)
{
    CrashDetailsData data;
    Read(data, R"({"is_hashed":false,"hash_version":"9.9"})");
    EXPECT_EQ(Text(data.hash_version), "1.0");
    Read(data, R"({"is_hashed":true,"hash_version":"2.0"})");
    EXPECT_EQ(Text(data.hash_version), "2.0");
}

// DeviceInfo can be read as a root object without the surrounding record. A number given as a
// string is converted, an unknown member is ignored, and a member that is absent keeps its
// default.
TEST(CrashDetailsData, DeviceInfoReadsAloneFromTheGamesText)
{
    DeviceInfo info;
    JSONRead reader(R"({"processor_type":"CPU","physical_memory_mb":"16384","gpu_has_tiled_gpu":true,"extra":1})");
    info.Transfer(reader);
    EXPECT_EQ(Text(info.processor_type), "CPU");
    EXPECT_EQ(info.physical_memory_mb, 16384);
    EXPECT_TRUE(info.gpu_has_tiled_gpu);
    EXPECT_EQ(Text(info.gpu_device_name), "");
}

TEST(CrashDetailsData, UnparsableTextLeavesTheDefaults)
{
    CrashDetailsData data;
    // The reader is built directly because the Read helper would fail on a parse error. Although
    // the cut-off text begins with is_hashed false, nothing of it may reach the record.
    JSONRead reader("{\"is_hashed\":false,");
    data.Transfer(reader);
    EXPECT_TRUE(data.is_hashed);
    EXPECT_EQ(data.mono_load_status, -1);
}

TEST(CrashDetailsData, TextThatIsNotUtf8IsWrittenWithReplacementCharacters)
{
    for (const InvalidUtf8Case& c : InvalidUtf8Cases())
    {
        CrashDetailsData data;
        data.is_hashed = false;
        // The bad bytes enter by two routes: through the reader here, and straight into members
        // below. The reader lets them pass, so the repair has to happen on writing.
        JSONRead device(("{\"gpu_device_name\":\"" + c.bytes + "\"}").c_str());
        data.device_info.Transfer(device);
        ModuleData module;
        module.code_file = EngineString(c.bytes.c_str());
        data.plain_modules.push_back(module);
        data.AddError(EngineString(c.bytes.c_str()));

        JSONWrite writer;
        data.Transfer(writer);
        EngineString text;
        writer.OutputToString(text);
        const std::string json(text.c_str(), text.size());
        rapidjson::Document document;
        // Without this flag RapidJSON does not check the encoding of strings, and invalid bytes
        // could parse without an error.
        document.Parse<rapidjson::kParseValidateEncodingFlag>(json.c_str(), json.size());
        ASSERT_FALSE(document.HasParseError()) << c.what;
        EXPECT_EQ(document["device_info"]["gpu_device_name"].GetString(), c.repaired) << c.what;
        EXPECT_EQ(document["modules"][0]["code_file"].GetString(), c.repaired) << c.what;
        EXPECT_EQ(document["errors"][0].GetString(), c.repaired) << c.what;
    }
}
