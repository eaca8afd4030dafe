#include "Core/TextUtility.h"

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
    EXPECT_STREQ(text.c_str(), "00102030405060708090a0b0c0d0e0f0");
    EXPECT_EQ(text.mode(), EngineString::StorageMode::Owned);
    EXPECT_EQ(text.label(), kMemTempAlloc);

    const unsigned char pair[16] = {0x01, 0x23, 0xAB};
    EXPECT_EQ(std::string(GUIDToHexString(pair, kMemDefault).c_str()).substr(0, 6), "1032ba");
}
