/*
 * Converts text between UTF-8 and wide strings in both directions, through the engine's string
 * types and the standard ones. Besides the characters themselves, the tests check that the output
 * keeps its memory label and its storage, and that empty, null and malformed input gives a defined
 * result.
 */
#include "Core/StringConversion.h"

#include <gtest/gtest.h>

#include <string>

TEST(StringConversion, RoundTripsNonAsciiText)
{
    // The literal is split because the following "e" is a hex digit and would otherwise be read as
    // part of the escape.
    const char* utf8 = "Gr\xC3\xBC\xC3\x9F"
                       "e \xE2\x82\xAC \xF0\x9F\x98\x80 and a longer tail past inline";
    const EngineWideString wide = ConvertUtf8ToWide(EngineString(utf8, kMemDefault));
    EXPECT_EQ(wide.label(), kMemDefault);
    EXPECT_EQ(wide[2], L'\x00FC');
    EXPECT_EQ(wide[6], L'\x20AC');
    // U+1F600 lies above 0xFFFF and takes two 16-bit units: 0x1F600 - 0x10000 = 0xF600, whose
    // upper ten bits give 0xD83D and lower ten 0xDE00. This relies on a 16-bit wchar_t.
    EXPECT_EQ(wide[8], wchar_t(0xD83D));
    EXPECT_EQ(wide[9], wchar_t(0xDE00));

    const EngineString back = ConvertWideToUtf8(wide.c_str());
    EXPECT_STREQ(back.c_str(), utf8);
    EXPECT_EQ(back.label(), kMemDefault);

    EXPECT_EQ(ConvertWideToUtf8(ConvertUtf8ToWide(std::string(utf8))), std::string(utf8));
}

TEST(StringConversion, OutputKeepsItsLabel)
{
    // The label is set before the conversion, which has to fill the string without replacing it.
    EngineWideString wide(kMemTempAlloc);
    ConvertUtf8ToWide(StringView("abc"), wide);
    EXPECT_TRUE(wide == L"abc");
    EXPECT_EQ(wide.label(), kMemTempAlloc);

    EngineString narrow(kMemKernel);
    ConvertWideToUtf8(L"xyz", 3, narrow);
    EXPECT_STREQ(narrow.c_str(), "xyz");
    EXPECT_EQ(narrow.label(), kMemKernel);
}

TEST(StringConversion, EmptyInputEmptiesOutputAndOwnedBlockStays)
{
    EngineWideString wide(L"a wide string long enough for the heap", kMemDefault);
    ASSERT_EQ(wide.mode(), EngineWideString::StorageMode::Owned);
    const uint64_t capacity = wide.capacity();
    // Empty input clears the text but keeps the heap block, so mode and capacity stay the same.
    ConvertUtf8ToWide(StringView(), wide);
    EXPECT_TRUE(wide.empty());
    EXPECT_EQ(wide.mode(), EngineWideString::StorageMode::Owned);
    EXPECT_EQ(wide.capacity(), capacity);

    EngineString narrow("short", kMemDefault);
    ConvertWideToUtf8(L"", 0, narrow);
    EXPECT_TRUE(narrow.empty());
    EXPECT_EQ(narrow.mode(), EngineString::StorageMode::Inline);

    EXPECT_TRUE(ConvertUtf8ToWide(std::string()).empty());
    EXPECT_TRUE(ConvertWideToUtf8(std::wstring()).empty());
    // The cast selects the pointer overload; a null pointer counts as empty text.
    EXPECT_TRUE(ConvertWideToUtf8(static_cast<const wchar_t*>(nullptr)).empty());
}

TEST(StringConversion, InvalidInputIsReplacedNotRejected)
{
    // 0xFF never occurs in UTF-8, so it becomes one U+FFFD and its neighbours survive. The literal
    // is split because "b" is a hex digit too.
    const std::wstring wide = ConvertUtf8ToWide(std::string("a\xFF"
                                                            "b"));
    ASSERT_EQ(wide.size(), 3u);
    EXPECT_EQ(wide[0], L'a');
    EXPECT_EQ(wide[1], wchar_t(0xFFFD));
    EXPECT_EQ(wide[2], L'b');
}
