/*
 * Pins down how EngineString and its wide sibling hold text: inline in the object, in an owned
 * heap block, or borrowed from the caller. Mode, capacity, label and text pointer reveal which
 * storage a call chose, and the exact capacities record the different growth rules of
 * construction, append and push_back. The rest covers searching, ordering, case folding and
 * replacement, mostly as tables of input and expected result.
 */
#include "Core/AlignedHeap.h"
#include "Core/EngineString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
using Mode = EngineString::StorageMode;

// Copies the object's raw bytes to see the last one, which in inline mode holds the room left: 31
// for an empty string, 0 for a full one. That zero also serves as the terminator, which is how 31
// characters fit in 32 bytes.
unsigned char LastStorageByte(const EngineString& text)
{
    unsigned char bytes[32];
    memcpy(bytes, &text, sizeof bytes);
    return bytes[31];
}

// Uses the stored size instead of stopping at the first NUL, so a wrong size shows up in the
// comparison.
std::string Text(const EngineString& text)
{
    return std::string(text.c_str(), text.size());
}
} // namespace

TEST(EngineString, EmptyStringIsInlineWithFullRoomInLastByte)
{
    EngineString text;
    EXPECT_EQ(text.mode(), Mode::Inline);
    EXPECT_EQ(text.size(), 0u);
    EXPECT_EQ(text.capacity(), 31u);
    EXPECT_EQ(LastStorageByte(text), 31);
    EXPECT_STREQ(text.c_str(), "");
    EXPECT_EQ(text.label(), kMemString);
}

TEST(EngineString, ThirtyOneCharactersStayInlineAndGrowToDoubleOnAppend)
{
    const std::string thirtyOne(31, 'x');
    EngineString text(thirtyOne.c_str(), kMemDefault);
    EXPECT_EQ(text.mode(), Mode::Inline);
    EXPECT_EQ(LastStorageByte(text), 0);
    EXPECT_EQ(Text(text), thirtyOne);

    text.append("y", 1);
    EXPECT_EQ(text.mode(), Mode::Owned);
    // Append takes twice the old capacity, 2 * 31 = 62, as that covers the 32 characters needed.
    EXPECT_EQ(text.capacity(), 62u);
    EXPECT_EQ(Text(text), thirtyOne + "y");
    EXPECT_EQ(text.c_str()[32], '\0');
}

TEST(EngineString, PushBackOnFullInlineStringReservesTwiceTheNewLength)
{
    EngineString text(std::string(31, 'a'), kMemDefault);
    text.push_back('b');
    // push_back doubles the new length instead, 2 * 32 = 64, so the two ways of adding one
    // character end with different capacities.
    EXPECT_EQ(text.capacity(), 64u);
    EXPECT_EQ(text.size(), 32u);
    EXPECT_EQ(text.back(), 'b');
}

TEST(EngineString, ConstructionReservesExactlyTheLength)
{
    const std::string forty(40, 'q');
    EngineString text(forty.c_str(), forty.size(), kMemDefault);
    EXPECT_EQ(text.mode(), Mode::Owned);
    EXPECT_EQ(text.capacity(), 40u);
    EXPECT_EQ(Text(text), forty);
}

TEST(EngineString, CopyOfOwnedShortStringGetsExactOwnedBlock)
{
    EngineString owned(std::string(40, 'z'), kMemDefault);
    // Leaves five characters in a 40-character block, a state that only shortening can reach. The
    // copy stays in owned mode although the text would fit inline, but its block is cut to 5.
    owned.assign("hello", 5);
    ASSERT_EQ(owned.mode(), Mode::Owned);

    EngineString copy(owned);
    EXPECT_EQ(copy.mode(), Mode::Owned);
    EXPECT_EQ(copy.capacity(), 5u);
    EXPECT_EQ(copy.label(), kMemDefault);
    EXPECT_NE(copy.c_str(), owned.c_str());
    EXPECT_STREQ(copy.c_str(), "hello");

    // An explicit label overrides the one the copy would otherwise inherit.
    EngineString relabelled(owned, kMemTempAlloc);
    EXPECT_EQ(relabelled.label(), kMemTempAlloc);
}

TEST(EngineString, ClearingOrShorteningOwnedStringKeepsItsBlock)
{
    EngineString text(std::string(50, 'k'), kMemDefault);
    const char* block = text.c_str();
    text.assign("abc", 3);
    EXPECT_EQ(text.mode(), Mode::Owned);
    EXPECT_EQ(text.capacity(), 50u);
    // The same address proves the block was reused. Clearing keeps it too, so a string filled
    // again and again need not allocate each time.
    EXPECT_EQ(text.c_str(), block);
    EXPECT_STREQ(text.c_str(), "abc");

    text.clear();
    EXPECT_EQ(text.mode(), Mode::Owned);
    EXPECT_EQ(text.capacity(), 50u);
    EXPECT_STREQ(text.c_str(), "");
}

TEST(EngineString, AppendingOwnCharactersMatchesAppendingACopy)
{
    struct Case
    {
        const char* name;
        std::string initial;
        uint64_t offset;
        uint64_t count;
    };
    // The source lies inside the string being changed. The cases end at 9, 55, 126 and 62
    // characters: the first stays inline, the second and fourth leave the object for the heap, and
    // the third outgrows a 63-character block. In the last three, the source must be read before
    // the old storage is reused or released.
    const Case cases[] = {
        {"inline, fits", "abcdef", 1, 3},
        {"inline to heap", std::string(20, 'a') + "0123456789", 5, 25},
        {"heap reallocation", std::string(60, 'b') + "XYZ", 0, 63},
        {"whole string doubles", std::string(31, 'c'), 0, 31},
    };
    for (const Case& c : cases)
    {
        EngineString text(c.initial, kMemDefault);
        text.append(text.c_str() + c.offset, c.count);
        // Built from the separate initial text, which the append cannot disturb.
        const std::string expected = c.initial + c.initial.substr(c.offset, c.count);
        EXPECT_EQ(Text(text), expected) << c.name;
    }
}

TEST(EngineString, AssigningOwnCharactersMovesThemToTheFront)
{
    EngineString inlineText("0123456789", kMemDefault);
    // Source positions 4 to 8 overlap target positions 0 to 4, so the characters must be moved in
    // a way that allows overlap.
    inlineText.assign(inlineText.c_str() + 4, 5);
    EXPECT_STREQ(inlineText.c_str(), "45678");

    EngineString heapText(std::string(40, '-') + "tail", kMemDefault);
    // Position 38 is two dashes before the tail. The block keeps its 40 + 4 = 44 characters of
    // room.
    heapText.assign(heapText.c_str() + 38, 6);
    EXPECT_STREQ(heapText.c_str(), "--tail");
    EXPECT_EQ(heapText.capacity(), 44u);
}

TEST(EngineString, FindFollowsNeedleAndStartRules)
{
    const EngineString text("abcabcabcd", kMemDefault);
    struct Case
    {
        const char* needle;
        uint64_t from;
        uint64_t expected;
    };
    // An empty needle is found at the start position itself, even at 100 in a text of 10.
    // Otherwise the match must begin at or after the start: "cd" sits at 8, so a search from 9
    // misses it, while "d" at 9 is still found. A needle longer than the text finds nothing.
    const Case cases[] = {
        {"", 100, 100},
        {"", 3, 3},
        {"abc", 0, 0},
        {"abc", 1, 3},
        {"abcd", 0, 6},
        {"cd", 9, EngineString::npos},
        {"abcabcabcde", 0, EngineString::npos},
        {"x", 0, EngineString::npos},
        {"d", 9, 9},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text.find(c.needle, c.from), c.expected) << c.needle << " from " << c.from;
}

TEST(EngineString, OrderComparesUnsignedBytesThenLength)
{
    struct Case
    {
        const char* a;
        const char* b;
        bool aFirst;
    };
    // 0xFF must count as 255 and sort after 'a'; as a signed char it would be -1 and sort before.
    // Equal strings give false, as sorted containers require.
    const Case cases[] = {
        {"ab", "abc", true}, {"b", "abc", false}, {"\xFF", "a", false}, {"a", "\xFF", true}, {"abc", "abc", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EngineString(c.a) < EngineString(c.b), c.aFirst) << c.a << " vs " << c.b;
}

TEST(EngineString, MoveKeepsModeAndLeavesSourceEmpty)
{
    EngineString owned(std::string(40, 'm'), kMemDefault);
    const char* block = owned.c_str();
    EngineString target("short", kMemTempAlloc);
    target = std::move(owned);
    EXPECT_EQ(target.mode(), Mode::Owned);
    EXPECT_EQ(target.c_str(), block);
    // The target takes over the block but keeps its own label.
    EXPECT_EQ(target.label(), kMemTempAlloc);
    // The moved-from string is read on purpose: being empty and inline is part of the contract,
    // not just a valid unknown state.
    EXPECT_EQ(owned.mode(), Mode::Inline);
    EXPECT_TRUE(owned.empty());
}

TEST(EngineString, BorrowedTextIsCopiedOnFirstWriteAndNeverFreed)
{
    char external[] = "borrowed characters";
    const AlignedHeapCounters before = GetAlignedHeapCounters();
    {
        EngineString text = EngineString::Borrowed(external, strlen(external), kMemDefault);
        EXPECT_EQ(text.mode(), Mode::Borrowed);
        // Zero capacity marks the text as having no room to write, so a write first has to find
        // storage of its own.
        EXPECT_EQ(text.capacity(), 0u);
        EXPECT_EQ(text.c_str(), external);
    }
    EXPECT_EQ(GetAlignedHeapCounters().frees, before.frees);

    struct Case
    {
        const char* name;
        void (*write)(EngineString&);
        const char* expected;
        Mode mode;
    };
    // The text has 19 characters. push_back reserves twice the new length, 40, which is too much
    // for inline storage, while append needs just 21 and stays inline. The shorter results fit
    // inline as well.
    const Case cases[] = {
        {"push_back", [](EngineString& t) { t.push_back('!'); }, "borrowed characters!", Mode::Owned},
        {"resize shorter", [](EngineString& t) { t.resize(3); }, "bor", Mode::Inline},
        {"clear", [](EngineString& t) { t.clear(); }, "", Mode::Inline},
        {"append", [](EngineString& t) { t.append("++", 2); }, "borrowed characters++", Mode::Inline},
        {"assign", [](EngineString& t) { t.assign("new", 3); }, "new", Mode::Inline},
    };
    for (const Case& c : cases)
    {
        EngineString text = EngineString::Borrowed(external, strlen(external), kMemDefault);
        c.write(text);
        EXPECT_STREQ(text.c_str(), c.expected) << c.name;
        EXPECT_EQ(text.mode(), c.mode) << c.name;
        EXPECT_STREQ(external, "borrowed characters") << c.name;
    }
}

TEST(EngineString, ConcatenationTakesLeftLabelAndReservesTheSum)
{
    const EngineString left(std::string(20, 'l'), kMemTempAlloc);
    // The temporary std::string behind the view lives until the end of this statement, long enough
    // for the sum to copy it.
    const EngineString sum = left + StringView(std::string(20, 'r'));
    EXPECT_EQ(sum.label(), kMemTempAlloc);
    EXPECT_EQ(sum.capacity(), 40u);
    EXPECT_EQ(Text(sum), std::string(20, 'l') + std::string(20, 'r'));
}

TEST(EngineString, ToLowerFoldsOnlyAsciiLetters)
{
    // '@' and '[' are the neighbours of 'A' and 'Z' and catch a range that is off by one. The two
    // bytes above 0x7F form one UTF-8 character and must pass unchanged.
    const EngineString lower = ToLower("AbZ@[\xC3\x84Q");
    EXPECT_STREQ(lower.c_str(), "abz@[\xC3\x84q");
    EXPECT_EQ(lower.label(), kMemDefault);
}

TEST(EngineString, CompareIgnoreAsciiCaseResults)
{
    struct Case
    {
        StringView view;
        const char* other;
        int expected;
    };
    // The result is the difference of the first unequal folded bytes, with the end counting as
    // zero: "TRU" against "true" gives 0 - 0x65. A view with an embedded NUL equals the other text
    // up to its end but is longer, hence 1. Bytes above 0x7F are not folded, so 0xC4 and 0xE4
    // differ.
    const Case cases[] = {
        {"TRUE", "true", 0},
        {"TRU", "true", -0x65},
        {StringView("true\0", 5), "true", 1},
        {"truex", "true", 'x'},
        {"False", "false", 0},
        {"\xC4", "\xE4", 0xC4 - 0xE4},
        {"", "", 0},
        {"b", "a", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CompareIgnoreAsciiCase(c.view, c.other), c.expected) << c.other;
}

TEST(EngineString, ReplaceAllNeverRescansItsReplacement)
{
    std::string text = "<appName> and <appName>!";
    // The replacement contains the pattern, so a search that resumed inside it would never finish.
    ReplaceAll(text, "<appName>", "[<appName>]");
    EXPECT_EQ(text, "[<appName>] and [<appName>]!");

    std::string unchanged = "keep";
    // An empty pattern matches everywhere, so it is treated as nothing to replace.
    ReplaceAll(unchanged, "", "x");
    EXPECT_EQ(unchanged, "keep");

    std::wstring wide = L"a-b-c";
    ReplaceAll(wide, L"-", L"--");
    EXPECT_EQ(wide, L"a--b--c");
}

TEST(EngineWideString, FifteenUnitsInlineSixteenOnTheHeap)
{
    EngineWideString text(L"123456789012345", kMemDefault);
    EXPECT_EQ(text.mode(), EngineWideString::StorageMode::Inline);
    EXPECT_EQ(text.capacity(), 15u);
    text.push_back(L'6');
    EXPECT_EQ(text.mode(), EngineWideString::StorageMode::Owned);
    // Twice the new length of 16, the same rule as for narrow strings.
    EXPECT_EQ(text.capacity(), 32u);
    EXPECT_TRUE(text == L"1234567890123456");

    const EngineWideString joined = text + L"\\tail";
    EXPECT_TRUE(joined == L"1234567890123456\\tail");
}
