/*
 * Checks how JSONRead turns JSON text into typed fields, and above all what happens to a target
 * when the text does not fit it. Most tests go through ReadField, which wraps a value in a
 * one-member object, parses it and transfers it into a target with a chosen start value. That
 * start value tells a conversion that wrote zero from a read that left the target alone. Tests of
 * parse failures build their own readers, since ReadField expects the text to parse. The Settings
 * record plays the same part for nested fields, absent keys and renamed keys.
 */
#include "Modules/JSONSerialize/Public/JSONRead.h"

#include "Runtime/Serialize/TransferFunctions/TransferNameConversions.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// Reads one field keyed "v" from {"v":<json>} into a target that starts as initial.
template <typename T>
T ReadField(const std::string& json, T initial)
{
    // The value is spliced in unescaped, so a caller can add further members after it, as the test
    // of repeated keys does.
    const std::string text = "{\"v\":" + json + "}";
    JSONRead reader(text.c_str());
    EXPECT_FALSE(reader.HasParseError()) << text;
    T target = initial;
    reader.Transfer(target, "v");
    return target;
}

// Starts from "unset", so an empty result proves that the reader wrote one. The result passes
// through c_str and therefore ends at the first NUL.
std::string ReadString(const std::string& json)
{
    return ReadField(json, EngineString("unset", kMemDefault)).c_str();
}

// The defaults differ from the values in the test texts, so a field that was not read can be
// recognised. GetTypeName supplies the record name under which the name conversion test registers
// its old key.
struct Settings
{
    int32_t level = -1;
    bool enabled = false;
    EngineString name{"unchanged", kMemDefault};
    uint64_t id = 42;
    dynamic_array<EngineString> tags{kMemDefault};

    static const char* GetTypeName() { return "Settings"; }

    template <typename TransferFunction>
    void Transfer(TransferFunction& transfer)
    {
        transfer.Transfer(level, "level");
        transfer.Transfer(enabled, "enabled");
        transfer.Transfer(name, "name");
        transfer.Transfer(id, "id");
        transfer.Transfer(tags, "tags");
    }
};

// Repeats the default values of Settings; a change to one of them has to be made here as well.
void ExpectUnchanged(const Settings& settings)
{
    EXPECT_EQ(settings.level, -1);
    EXPECT_FALSE(settings.enabled);
    EXPECT_EQ(settings.name, "unchanged");
    EXPECT_EQ(settings.id, 42u);
    EXPECT_EQ(settings.tags.size(), 0u);
}
} // namespace

// Starts at 99, so each expected 0 is a value really written. Whole numbers too large for 32 bits
// keep their low bits: 4294967301 is 2^32 + 5 and reads as 5. A double far out of range, such as
// 1e300, gives 0 instead, and fractions are cut toward zero, -2.7 to -2. Strings are read up to
// the first character that cannot belong to the number.
TEST(JSONRead, IntReadsLeniently)
{
    struct Case
    {
        const char* json;
        int32_t expected;
    };
    const Case cases[] = {
        {"\"12abc\"", 12},          {"4294967301", 5},          {"-2.7", -2}, {"true", 0}, {"null", 0},
        {"\"  -42x\"", -42},        {"2147483647", 2147483647}, {"1e300", 0}, {"NaN", 0},  {"{}", 0},
        {"-2147483648", INT32_MIN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadField<int32_t>(c.json, 99), c.expected) << c.json;
}

// Negative numbers wrap modulo 2^32, so -1 becomes 4294967295. Without the flag, "TRUE" is just
// text with no leading digits and reads as 0.
TEST(JSONRead, UnsignedReadsLenientlyAndAcceptsBoolTextOnlyWithItsFlag)
{
    struct Case
    {
        const char* json;
        uint32_t expected;
    };
    const Case cases[] = {{"-1", 4294967295u}, {"4294967295", 4294967295u},
                          {"4294967301", 5u},  {"\"7up\"", 7u},
                          {"\"TRUE\"", 0u},    {"[1]", 0u}};
    for (const Case& c : cases)
        EXPECT_EQ(ReadField<uint32_t>(c.json, 99), c.expected) << c.json;

    JSONRead reader("{\"a\":\"True\",\"b\":\"false\",\"c\":\"12\"}");
    // The flag adds to the numeric reading and does not replace it: "12" still gives 12, while
    // "True" and "false" give 1 and 0. All three targets start at 9, so the 0 is a written result.
    reader.GetTopTransferFlags() |= TransferFlags::UnsignedAcceptsBoolText;
    uint32_t a = 9, b = 9, c = 9;
    reader.Transfer(a, "a");
    reader.Transfer(b, "b");
    reader.Transfer(c, "c");
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(c, 12u);
}

// Unlike the 32-bit reads, true or false, null, arrays and objects leave the target at 7 here. A
// string is always converted, even one without digits: "none" gives 0. Negative values wrap modulo
// 2^64, so -5 becomes 18446744073709551611 whether it is quoted or not.
TEST(JSONRead, UInt64KeepsEveryBitAndLeavesNonNumbersUnchanged)
{
    struct Case
    {
        const char* json;
        uint64_t expected;
    };
    const Case cases[] = {
        {"18446744073709551615", 18446744073709551615ull},
        {"\" -5\"", 18446744073709551611ull},
        {"-5", 18446744073709551611ull},
        {"\"\\t+17kg\"", 17u},
        {"\"none\"", 0u},
        {"2.9", 2u},
        {"false", 7u},
        {"null", 7u},
        {"[]", 7u},
        {"{}", 7u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadField<uint64_t>(c.json, 7), c.expected) << c.json;
}

// Each target starts as the opposite of the expected value, so a read that did nothing would fail.
// Numbers are true unless they equal zero, which makes NaN true. Text must match "true" in full,
// ignoring case; the trailing space in "true " makes it false.
TEST(JSONRead, BoolReadsLeniently)
{
    struct Case
    {
        const char* json;
        bool expected;
    };
    const Case cases[] = {{"true", true}, {"\"TRUE\"", true}, {"\"yes\"", false}, {"0.0", false},      {"-0.5", true},
                          {"NaN", true},  {"null", false},    {"[true]", false},  {"\"true \"", false}};
    for (const Case& c : cases)
        EXPECT_EQ(ReadField<bool>(c.json, !c.expected), c.expected) << c.json;
}

// Integers print exactly, up to the largest 64-bit value, while a number with a fraction prints
// with six decimals. Null and objects do not keep the old text but give an empty string.
TEST(JSONRead, StringReadsAnyScalarAsText)
{
    struct Case
    {
        const char* json;
        const char* expected;
    };
    const Case cases[] = {
        {"1.5", "1.500000"},
        {"-3", "-3"},
        {"null", ""},
        {"4294967295", "4294967295"},
        {"-4294967296", "-4294967296"},
        {"18446744073709551615", "18446744073709551615"},
        {"false", "false"},
        {"\"a\\u0000b\"", "a"},
        {"{\"x\":1}", ""},
        {"\"/\\u00e9\"", "/\xC3\xA9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadString(c.json), c.expected) << c.json;
}

TEST(JSONRead, NumbersWithLongDigitRunsReadAsTheirValue)
{
    // Outside text may carry any number of digits; each must read as the number it writes.
    auto zeros = [](size_t count) { return std::string(count, '0'); };
    struct Case
    {
        std::string json;
        const char* text;
        bool nonZero;
    };
    // The text column checks the value to six decimals and nonZero checks it again through a bool
    // read. In the case ending in 1e330, the digit stands at 10^-331 and the exponent lifts it to
    // 0.1, so small digits may not be dropped before the exponent is applied. 1e-331 on its own
    // lies below the smallest double and reads as zero; the negative case keeps its sign.
    const Case cases[] = {
        {"0." + zeros(330) + "1", "0.000000", false},
        {"0." + zeros(350) + "1", "0.000000", false},
        {"0." + zeros(400) + "1", "0.000000", false},
        {"-0." + zeros(5000) + "1", "-0.000000", false},
        {"0." + zeros(5) + "1" + zeros(400), "0.000001", true},
        {"1." + zeros(400) + "1", "1.000000", true},
        {"0.5" + zeros(400) + "1e2", "50.000000", true},
        {"1" + zeros(20) + "." + zeros(400), "100000000000000000000.000000", true},
        {"0." + zeros(330) + "1e330", "0.100000", true},
        {"1e-400", "0.000000", false},
        {"0.1e-400", "0.000000", false},
    };
    for (const Case& c : cases)
    {
        // Failures report the length, as the texts can run to thousands of characters.
        EXPECT_EQ(ReadString(c.json), c.text) << c.json.size() << " characters";
        EXPECT_EQ(ReadField(c.json, !c.nonZero), c.nonZero) << c.json.size() << " characters";
    }
    // Beyond the range of a double the text does not parse, and nothing is read from it.
    for (const std::string& json : {"1" + zeros(400), "-1" + zeros(400) + ".5"})
    {
        // Built by hand because ReadField would report the expected parse error as a failure.
        const std::string text = "{\"v\":" + json + "}";
        JSONRead reader(text.c_str());
        EXPECT_TRUE(reader.HasParseError()) << json.size() << " characters";
        int32_t target = 7;
        reader.Transfer(target, "v");
        EXPECT_EQ(target, 7);
    }
}

// ReadField copies start, so each of the three reads begins with the single element "old". An
// array replaces the old contents instead of adding to them, and its elements follow the same text
// conversion as single strings.
TEST(JSONRead, StringArrayIsEmptiedByNullKeptByNumbersAndConvertedElementWise)
{
    dynamic_array<EngineString> start(kMemDefault);
    start.push_back(EngineString("old", kMemDefault));

    EXPECT_EQ(ReadField("null", start).size(), 0u);
    const dynamic_array<EngineString> kept = ReadField("7", start);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], "old");
    const dynamic_array<EngineString> converted = ReadField("[1,true,\"x\"]", start);
    ASSERT_EQ(converted.size(), 3u);
    EXPECT_EQ(converted[0], "1");
    EXPECT_EQ(converted[1], "true");
    EXPECT_EQ(converted[2], "x");
}

// Covers both levels: a record that is present but lacks most of its fields, and a record whose
// own key is absent. The unknown key "other" is passed over.
TEST(JSONRead, MissingKeyLeavesItsTargetUnchanged)
{
    Settings settings;
    JSONRead reader("{\"settings\":{\"level\":3,\"other\":1}}");
    reader.Transfer(settings, "settings");
    EXPECT_EQ(settings.level, 3);
    EXPECT_FALSE(settings.enabled);
    EXPECT_EQ(settings.name, "unchanged");
    EXPECT_EQ(settings.id, 42u);

    Settings untouched;
    reader.Transfer(untouched, "absent");
    ExpectUnchanged(untouched);
}

TEST(JSONRead, TextThatIsNotJSONLeavesEveryTargetUnchanged)
{
    // Most of these texts hold a readable level of 3 before or around the error, so a reader that
    // kept a partly parsed document would show it. The text in square brackets is well-formed, but
    // its root is an array and has no members to look up.
    const char* texts[] = {"",
                           "not json",
                           "{\"settings\":{\"level\":3}",
                           "{\"settings\":{\"level\":3}} trailing",
                           "[{\"settings\":{\"level\":3}}]",
                           "{\"settings\":{\"level\":3,}}",
                           "{\"settings\":{\"level\":03}}"};
    for (const char* text : texts)
    {
        Settings settings;
        JSONRead reader(text);
        reader.Transfer(settings, "settings");
        ExpectUnchanged(settings);
        int32_t level = -1;
        reader.Transfer(level, "level");
        EXPECT_EQ(level, -1) << text;
    }
    JSONRead bad("{\"a\":1} x");
    EXPECT_TRUE(bad.HasParseError());
    EXPECT_EQ(bad.GetParseResult().Code(), rapidjson::kParseErrorDocumentRootNotSingular);
    // Counted from zero, the object takes offsets 0 to 6 and the space 7, so the stray x is at 8.
    EXPECT_EQ(bad.GetParseResult().Offset(), 8u);
}

// The brackets balance, so depth is the only reason for rejection. A parser that recursed once per
// level without a limit could exhaust the stack on such input. Arrays and objects are tried
// separately, then the exact boundary: kMaxNestingDepth levels parse and one more does not.
TEST(JSONRead, DeeplyNestedTextIsRejectedCleanly)
{
    const size_t depth = 100000;
    const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    JSONRead reader(arrays.c_str());
    EXPECT_TRUE(reader.HasParseError());
    EXPECT_EQ(reader.GetCurrentNode(), nullptr);

    std::string objects;
    for (size_t i = 0; i < depth; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(depth, '}');
    JSONRead objectReader(objects.c_str());
    EXPECT_TRUE(objectReader.HasParseError());
    int32_t a = -1;
    objectReader.Transfer(a, "a");
    EXPECT_EQ(a, -1);

    // Nesting up to the limit is ordinary JSON.
    const std::string allowed =
        std::string(JSONRead::kMaxNestingDepth, '[') + std::string(JSONRead::kMaxNestingDepth, ']');
    EXPECT_FALSE(JSONRead(allowed.c_str()).HasParseError());
    const std::string oneMore = "[" + allowed + "]";
    EXPECT_TRUE(JSONRead(oneMore.c_str()).HasParseError());
}

TEST(JSONRead, NeverReadsPastTheGivenLength)
{
    // The bytes after the length would complete the text; they must not be seen.
    const char text[] = "{\"v\":12345}";
    int32_t value = -1;
    // Nine characters end after {"v":1234, in the middle of the number and before the closing
    // brace.
    JSONRead cut(text, 9);
    EXPECT_TRUE(cut.HasParseError());
    cut.Transfer(value, "v");
    EXPECT_EQ(value, -1);

    // Seven characters are exactly the first object, so the second one is not trailing text.
    JSONRead numberCut("{\"v\":1}{\"v\":999}", 7);
    EXPECT_FALSE(numberCut.HasParseError());
    numberCut.Transfer(value, "v");
    EXPECT_EQ(value, 1);

    // A terminator counted into the length is fine; text behind a NUL is not.
    EXPECT_FALSE(JSONRead("{}\0", 3).HasParseError());
    EXPECT_TRUE(JSONRead("{}\0{}", 5).HasParseError());
    EXPECT_TRUE(JSONRead(nullptr).HasParseError());
}

TEST(JSONRead, AcceptsNonFiniteNumberWords)
{
    const char* words[] = {"NaN", "Inf", "Infinity", "-Inf", "-Infinity"};
    for (const char* word : words)
    {
        const std::string text = std::string("{\"v\":") + word + "}";
        JSONRead reader(text.c_str());
        EXPECT_FALSE(reader.HasParseError()) << word;
    }
    EXPECT_TRUE(ReadField<bool>("Infinity", false));
}

// The spliced text becomes {"v":1,"v":2}.
TEST(JSONRead, KeyPresentTwiceReadsTheFirstOccurrence)
{
    EXPECT_EQ(ReadField<int32_t>("1,\"v\":2", 0), 1);
}

// ReadCurrentInt works on the current node, so the member that was found must be made current
// first. The value is quoted and exceeds 65535, so it needs the text conversion and more than 16
// bits.
TEST(JSONRead, ReadCurrentIntConvertsTheFoundMember)
{
    JSONRead reader("{\"type\":\"70000\"}");
    JSONValue* found = reader.LookupMember(nullptr, reader.GetCurrentNode(), "type");
    ASSERT_NE(found, nullptr);
    reader.SetCurrentNode(found);
    int32_t value = 0;
    reader.ReadCurrentInt(value);
    EXPECT_EQ(value, 70000);
}

TEST(JSONRead, NameConversionsFindFieldsStoredUnderOlderNames)
{
    NameConversionTable own;
    // The arguments are record type, current field name and stored name. Fields stored under their
    // current name, such as enabled, are still found with the table set.
    own.Add("Settings", "level", "old_level");
    Settings settings;
    JSONRead reader("{\"s\":{\"old_level\":5,\"enabled\":true}}");
    reader.SetNameConversionTable(&own);
    reader.Transfer(settings, "s");
    EXPECT_EQ(settings.level, 5);
    EXPECT_TRUE(settings.enabled);

    // The same table does not apply to another record type.
    int32_t level = -1;
    JSONRead plain("{\"old_level\":5}");
    plain.SetNameConversionTable(&own);
    plain.Transfer(level, "level");
    EXPECT_EQ(level, -1);
}
