/*
 * Checks how text gets into the fixed-size fields of a callstack entry. Text that is too long must
 * end at a whole UTF-8 character, and ANSI text has to be converted before it is cut. The expected
 * lengths rest on a field that holds 1023 bytes and a terminator.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/CallstackEntry.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace
{
TEST(CallstackEntry, CutTextKeepsWholeCodePoints)
{
    struct Case
    {
        std::string text;
        std::string kept;
    };
    const std::string e = "\xC3\xA9";        // two bytes
    const std::string euro = "\xE2\x82\xAC"; // three bytes
    // 1022 + 2 bytes is one too many, so the whole character goes; 1021 + 2 fits exactly; 1021 + 3
    // loses all three bytes and keeps 1021.
    const Case cases[] = {
        {std::string(1022, 'a') + e, std::string(1022, 'a')},
        {std::string(1021, 'a') + e, std::string(1021, 'a') + e},
        {std::string(1021, 'a') + euro, std::string(1021, 'a')},
        {std::string(1020, 'a') + euro + "b", std::string(1020, 'a') + euro},
        {std::string(1023, 'a') + "b", std::string(1023, 'a')},
    };
    for (const Case& c : cases)
    {
        char field[CallstackEntry::kTextSize];
        CopyCallstackText(field, c.text.c_str());
        EXPECT_EQ(std::string(field), c.kept) << c.text.size();
    }
}

TEST(CallstackEntry, AnsiTextIsConvertedToUtf8)
{
    // The ANSI form of the name in this system's code page.
    const wchar_t* name = L"C:\\Spiel-\u00e9\\Spiel-\u00e9.exe";
    char ansi[64];
    BOOL usedDefault = FALSE;
    ASSERT_GT(WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name, -1, ansi, sizeof ansi, nullptr, &usedDefault), 0);
    ASSERT_FALSE(usedDefault) << "ANSI code page " << GetACP();
    char field[CallstackEntry::kTextSize];
    CopyCallstackTextFromAnsi(field, ansi);
    EXPECT_EQ(std::string(field), "C:\\Spiel-\xC3\xA9\\Spiel-\xC3\xA9.exe");

    // A null source has to overwrite the path left by the previous copy with an empty text.
    CopyCallstackTextFromAnsi(field, nullptr);
    EXPECT_EQ(std::string(field), "");
    // Each character of a long name takes two bytes in UTF-8: the cut falls between them.
    const std::string many(700, ansi[9]);
    CopyCallstackTextFromAnsi(field, many.c_str());
    EXPECT_EQ(strlen(field), 1022u);
}
} // namespace
