/*
 * Checks small text helpers with tables of edge cases: cutting at a complete UTF-8 character,
 * lenient number parsing, hex output of 16-byte identifiers, and detecting and repairing malformed
 * UTF-8. The malformed inputs and their repaired forms come from a shared support header.
 */
#include "Core/TextUtility.h"
#include "Tests/Support/InvalidUtf8Cases.h"

#include <gtest/gtest.h>

#include <string>

TEST(TextUtility, Utf8CompleteLengthDropsOnlyAnIncompleteTail)
{
    struct Case
    {
        const char* text;
        uint64_t length;
        uint64_t expected;
    };
    // The length can stop inside a character: three bytes of "ab\xC3\xA9" end on a lead byte
    // without its partner, so 2 remain. Continuation bytes with no lead byte are not an incomplete
    // tail and are kept.
    const Case cases[] = {
        {"abc", 3, 3},
        {"ab\xC3\xA9", 4, 4},
        {"ab\xC3\xA9", 3, 2},
        {"a\xE2\x82\xAC", 3, 1},
        {"a\xE2\x82\xAC", 2, 1},
        {"a\xF0\x9F\x98\x80", 4, 1},
        {"a\xF0\x9F\x98\x80", 5, 5},
        {"\x80\x80\x80\x80\x80", 5, 5},
        {"", 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf8CompleteLength(c.text, c.length), c.expected) << c.length;
}

TEST(TextUtility, StringToIntIsLenient)
{
    struct Case
    {
        const char* text;
        int32_t expected;
    };
    // Leading white space and one sign are accepted, and parsing stops at the first other
    // character. Large values wrap to 32 bits: 4294967297 is 2^32 + 1 and gives 1, and 2147483648
    // gives INT32_MIN.
    const Case cases[] = {
        {"  -42abc", -42}, {"+7", 7},          {"abc", 0}, {"   ", 0}, {"", 0},
        {"4294967297", 1}, {"\t\n\v\f\r9", 9}, {"-", 0},   {"--1", 0}, {"2147483648", INT32_MIN},
        {"12 34", 12},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StringToInt(c.text), c.expected) << "'" << c.text << "'";
}

TEST(TextUtility, GUIDToHexStringWritesLowNibbleFirst)
{
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i)
        bytes[i] = static_cast<unsigned char>(i);
    const EngineString text = GUIDToHexString(bytes, kMemTempAlloc);
    // Byte 0x01 is written as "10", the reverse of the usual digit order.
    EXPECT_STREQ(text.c_str(), "00102030405060708090a0b0c0d0e0f0");
    EXPECT_EQ(text.mode(), EngineString::StorageMode::Owned);
    EXPECT_EQ(text.label(), kMemTempAlloc);

    // The remaining 13 bytes are zero, so only the first six digits are of interest: 01, 23 and AB
    // become "10", "32" and "ba".
    const unsigned char pair[16] = {0x01, 0x23, 0xAB};
    EXPECT_EQ(std::string(GUIDToHexString(pair, kMemDefault).c_str()).substr(0, 6), "1032ba");
}

TEST(TextUtility, EachIllFormedPartBecomesOneReplacementCharacter)
{
    for (const InvalidUtf8Case& c : InvalidUtf8Cases())
    {
        EXPECT_FALSE(IsValidUtf8(StringView(c.bytes))) << c.what;
        EXPECT_EQ(ReplaceInvalidUtf8(StringView(c.bytes)), c.repaired) << c.what;
        // The repaired text must itself pass the check, or the repair would have left something
        // malformed behind.
        EXPECT_TRUE(IsValidUtf8(StringView(c.repaired))) << c.what;
    }
}

TEST(TextUtility, WellFormedTextIsKeptAsItIs)
{
    // The edges of each sequence length, the last code point before the surrogates and the
    // first after them, and a NUL inside the text.
    const std::string texts[] = {
        "",
        "plain",
        "\xC2\x80\xDF\xBF",
        "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF",
        "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
        std::string("a\0b", 3),
        "Spiel-\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
    };
    for (const std::string& text : texts)
    {
        EXPECT_TRUE(IsValidUtf8(StringView(text))) << text;
        // Repairing valid text must return it byte for byte.
        EXPECT_EQ(ReplaceInvalidUtf8(StringView(text)), text);
    }
}
