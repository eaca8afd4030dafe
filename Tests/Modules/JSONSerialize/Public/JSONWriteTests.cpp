/*
 * Checks the exact text JSONWrite produces and that JSONRead restores the values from it. Records
 * are handed to Transfer with a key, each adding a member to the writer's root object, and Output
 * prints the whole document for comparison. Since the records use one Transfer template for both
 * directions, the same field list drives writing and reading back. The last tests go below that
 * level and work directly on JSON nodes and the writer's current node.
 */
#include "Modules/JSONSerialize/Public/JSONWrite.h"

#include "Modules/JSONSerialize/Public/JSONRead.h"
#include "Tests/Support/FileSystemFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace
{
// Uses the stored size rather than c_str alone, so a NUL in the printed text would show up in the
// comparison instead of cutting it short.
std::string Output(const JSONWrite& writer)
{
    EngineString text(kMemDefault);
    writer.OutputToString(text);
    return std::string(text.c_str(), text.size());
}

struct Frame
{
    uint64_t address = 0;
    EngineString symbol{kMemDefault};

    template <typename TransferFunction>
    void Transfer(TransferFunction& transfer)
    {
        transfer.Transfer(address, "address");
        transfer.Transfer(symbol, "symbol");
    }
};

// Holds scalars, a string, a string array, a nested record and an array of records. The order of
// the calls in Transfer is the order of the printed members.
struct Report
{
    bool handled = false;
    int32_t exitCode = 0;
    uint32_t threads = 0;
    uint64_t counter = 0;
    EngineString appName{kMemDefault};
    dynamic_array<EngineString> errors{kMemDefault};
    Frame top;
    dynamic_array<Frame> frames{kMemDefault};

    static const char* GetTypeName() { return "Report"; }

    template <typename TransferFunction>
    void Transfer(TransferFunction& transfer)
    {
        transfer.Transfer(handled, "handled");
        transfer.Transfer(exitCode, "exit_code");
        transfer.Transfer(threads, "threads");
        transfer.Transfer(counter, "counter");
        transfer.Transfer(appName, "app_name");
        transfer.Transfer(errors, "errors");
        transfer.Transfer(top, "top");
        transfer.Transfer(frames, "frames");
    }
};

// The values probe the limits: threads exceeds the largest int32_t, counter is the largest
// uint64_t, the address needs more than 32 bits, and the name has quotes to escape next to a UTF-8
// character to keep.
Report SampleReport()
{
    Report report;
    report.handled = true;
    report.exitCode = -894;
    report.threads = 4000000000u;
    report.counter = std::numeric_limits<uint64_t>::max();
    report.appName = "Sample \"Game\" \xC3\xA9";
    report.errors.push_back(EngineString("read_memory", kMemDefault));
    report.errors.push_back(EngineString("gen_minidump:5", kMemDefault));
    report.top.address = 0x7FF6DEADBEEFull;
    report.top.symbol = "main";
    Frame second;
    second.address = 1;
    second.symbol = "start";
    report.frames.push_back(report.top);
    report.frames.push_back(second);
    return report;
}

// A record whose fields are written through the flags a record may set for itself.
struct HexRecord
{
    uint64_t id = 0;
    Frame inner;

    template <typename TransferFunction>
    void Transfer(TransferFunction& transfer)
    {
        // Set before the fields are transferred, so that it applies to id and to everything inside
        // inner. As this also runs when reading, the reader learns in the same way that the
        // strings are hexadecimal.
        transfer.GetTopTransferFlags() |= TransferFlags::UInt64AsHex;
        transfer.Transfer(id, "id");
        transfer.Transfer(inner, "inner");
    }
};
} // namespace

TEST(JSONWrite, FreshWriterPrintsAnEmptyObject)
{
    JSONWrite writer;
    EXPECT_EQ(Output(writer), "{}");
}

TEST(JSONWrite, RecordPrintsCompactlyInWritingOrder)
{
    JSONWrite writer;
    writer.Transfer(SampleReport(), "report");
    EXPECT_EQ(Output(writer),
              "{\"report\":{\"handled\":true,\"exit_code\":-894,\"threads\":4000000000,"
              "\"counter\":18446744073709551615,\"app_name\":\"Sample \\\"Game\\\" \xC3\xA9\","
              "\"errors\":[\"read_memory\",\"gen_minidump:5\"],"
              "\"top\":{\"address\":140698274610927,\"symbol\":\"main\"},"
              "\"frames\":[{\"address\":140698274610927,\"symbol\":\"main\"},{\"address\":1,\"symbol\":\"start\"}]}}");
}

// The sample values differ from the defaults of Report, so a field that was not read would be
// noticed. The largest uint64_t would not survive a detour through a double, which keeps only 53
// significant bits.
TEST(JSONWrite, RecordReadsBackUnchanged)
{
    const Report written = SampleReport();
    JSONWrite writer;
    writer.Transfer(written, "report");
    const std::string text = Output(writer);

    Report read;
    JSONRead reader(text.c_str());
    ASSERT_FALSE(reader.HasParseError());
    reader.Transfer(read, "report");
    EXPECT_EQ(read.handled, written.handled);
    EXPECT_EQ(read.exitCode, written.exitCode);
    EXPECT_EQ(read.threads, written.threads);
    EXPECT_EQ(read.counter, written.counter);
    EXPECT_EQ(read.appName, written.appName);
    ASSERT_EQ(read.errors.size(), 2u);
    EXPECT_EQ(read.errors[1], written.errors[1]);
    EXPECT_EQ(read.top.address, written.top.address);
    ASSERT_EQ(read.frames.size(), 2u);
    EXPECT_EQ(read.frames[1].symbol, "start");
    EXPECT_EQ(read.frames[1].address, 1u);
}

TEST(JSONWrite, EscapesOnlyQuotesBackslashesAndControlCharacters)
{
    struct Case
    {
        std::string text;
        std::string printed;
    };
    // The slash and 0x7F pass unescaped, and control characters without a short form use uppercase
    // hex digits. Every invalid byte gets its own replacement: 0x80 0xFF becomes EF BF BD twice.
    // Text ends at its first NUL, so "cut\0here" prints as "cut".
    const Case cases[] = {
        {"a/b", "\"a/b\""},
        {"\t\b\n\f\r", "\"\\t\\b\\n\\f\\r\""},
        {std::string("\x01\x1F", 2), "\"\\u0001\\u001F\""},
        {"\x1B", "\"\\u001B\""},
        {"\x7F\xC3\xA9", "\"\x7F\xC3\xA9\""},
        // Bytes that are not UTF-8 are written as U+FFFD, never as they are.
        {"\x7F\x80\xFF", "\"\x7F\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\"\\", "\"\\\"\\\\\""},
        {"", "\"\""},
        {std::string("cut\0here", 8), "\"cut\""},
    };
    for (const Case& c : cases)
    {
        JSONWrite writer;
        // Passing the length keeps the embedded NUL in the input; a plain C string would end
        // before it and prove nothing.
        writer.Transfer(EngineString(c.text.data(), c.text.size(), kMemDefault), "k");
        EXPECT_EQ(Output(writer), "{\"k\":" + c.printed + "}") << c.text;
    }
}

// Members are appended without a search for an earlier one, so both values of "k" stay. The empty
// array still prints under its key, and a key given with a length of 11 ends at its NUL, leaving
// "key".
TEST(JSONWrite, SameKeyTwiceGivesTwoMembersAndArraysHideTheirKey)
{
    JSONWrite writer;
    writer.Transfer(int32_t(1), "k");
    writer.Transfer(int32_t(2), "k");
    writer.Transfer(dynamic_array<EngineString>(kMemDefault), "empty");
    writer.Transfer(uint64_t(0), StringView("key\0ignored", 11));
    EXPECT_EQ(Output(writer), "{\"k\":1,\"k\":2,\"empty\":[],\"key\":0}");
}

TEST(JSONWrite, UInt64AsHexHoldsForNestedFieldsAndEndsWithItsRecord)
{
    HexRecord record;
    record.id = 1;
    record.inner.address = 0xAB;
    JSONWrite writer;
    writer.Transfer(record, "hex");
    writer.Transfer(uint64_t(0xAB), "plain");
    // Bytes are written lowest first, two lowercase digits each, so 1 becomes 01 followed by seven
    // zero bytes. The later "plain" field prints 171 in decimal, which shows that the flag ended
    // with the record.
    EXPECT_EQ(Output(writer),
              "{\"hex\":{\"id\":\"0100000000000000\",\"inner\":{\"address\":\"ab00000000000000\",\"symbol\":\"\"}},"
              "\"plain\":171}");
    EXPECT_EQ(writer.GetTopTransferFlags(), 0);

    HexRecord read;
    JSONRead reader(Output(writer).c_str());
    reader.Transfer(read, "hex");
    // Read as decimal, the string 0100000000000000 would give 10^14, so 1 proves the hexadecimal
    // reading.
    EXPECT_EQ(read.id, 1u);
    EXPECT_EQ(read.inner.address, 0xABu);
}

// Builds the array from JSON values directly, with the document serving only as the source of the
// allocator. The finite 0.1 prints in short form, unlike the six decimals a string read gives.
TEST(JSONWrite, PrintsNonFiniteDoublesAsWords)
{
    JSONValue array(rapidjson::kArrayType);
    JSONDocument document;
    array.PushBack(std::numeric_limits<double>::quiet_NaN(), document.GetAllocator());
    array.PushBack(std::numeric_limits<double>::infinity(), document.GetAllocator());
    array.PushBack(-std::numeric_limits<double>::infinity(), document.GetAllocator());
    array.PushBack(0.1, document.GetAllocator());
    EngineString text(kMemDefault);
    WriteCompactJSON(array, text);
    EXPECT_EQ(text, "[NaN,Infinity,-Infinity,0.1]");

    JSONRead reader(text.c_str());
    ASSERT_FALSE(reader.HasParseError());
    JSONValue* root = reader.GetCurrentNode();
    ASSERT_TRUE(root != nullptr && root->IsArray());
    // NaN compares unequal even to itself, so it needs isnan rather than an equality check.
    EXPECT_TRUE(std::isnan((*root)[0].GetDouble()));
    EXPECT_EQ((*root)[2].GetDouble(), -std::numeric_limits<double>::infinity());
}

TEST(JSONWrite, ValueOnANodeThatIsNeitherObjectNorArrayIsDroppedWithARecord)
{
    JSONWrite writer;
    JSONValue number(5);
    JSONValue value(true);
    // Has to exist before the call whose message it captures.
    LogCapture log;
    writer.AppendToNode(number, "k", value);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0], "Unexpected node type.\n");
    EXPECT_TRUE(number.IsInt());
    EXPECT_EQ(Output(writer), "{}");
}

TEST(JSONWrite, SetStringValueReplacesTheCurrentNode)
{
    JSONWrite writer;
    JSONValue* root = writer.GetCurrentNode();
    JSONValue value(rapidjson::kObjectType);
    // Redirects the writer to the local value, so that SetStringValue turns this object into a
    // string and leaves the root alone. The finished value is then appended to the root, and the
    // root is made current again so that the writer no longer points at the local.
    writer.SetCurrentNode(&value);
    writer.SetStringValue("managed");
    writer.AppendToNode(*root, "type", value);
    writer.SetCurrentNode(root);
    EXPECT_EQ(Output(writer), "{\"type\":\"managed\"}");
}
