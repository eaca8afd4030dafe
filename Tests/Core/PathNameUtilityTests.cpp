#include "Core/PathNameUtility.h"
#include "Core/StringBuilder.h"
#include "Core/Win32Utility.h"

#include <gtest/gtest.h>

#include <string>
#include <windows.h>

namespace
{
std::string Str(StringView view)
{
    return std::string(view.data(), view.size());
}
} // namespace

TEST(PathNameUtility, AppendPathNameJoinsWithExactlyOneSlash)
{
    struct Case
    {
        const char* a;
        const char* b;
        const char* expected;
    };
    const Case cases[] = {
        {"a/", "/b", "a/b"}, {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a", "/b", "a/b"},
        {"", "b", "b"},      {"a", "", "a"},    {"", "", ""},       {"C:/x/", "//y", "C:/x//y"},
    };
    for (const Case& c : cases)
    {
        EngineString out(kMemDefault);
        AppendPathName(c.a, c.b, out);
        EXPECT_STREQ(out.c_str(), c.expected) << c.a << " + " << c.b;
    }
}

TEST(PathNameUtility, ParentPathDropsLastNameAndItsSlashes)
{
    struct Case
    {
        const char* path;
        const char* parent;
    };
    const Case cases[] = {
        {"a/b/c", "a/b"}, {"a/b/c/", "a/b"}, {"a//b", "a"},
        {"/a", "/"},      {"a", ""},         {"/", ""},
        {"", ""},         {"//a//", "/"},    {"C:/dir/file.txt", "C:/dir"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Str(GetParentPath(c.path)), c.parent) << c.path;
    EXPECT_EQ(Str(GetGrandparentPath("a/b/c")), "a");
}

TEST(PathNameUtility, FindLastNotSlashSearchesBackwards)
{
    EXPECT_EQ(FindLastNotSlash("ab//", 10), 1);
    EXPECT_EQ(FindLastNotSlash("ab//", 0), 0);
    EXPECT_EQ(FindLastNotSlash("///", 10), -1);
    EXPECT_EQ(FindLastNotSlash("", 0), -1);
}

TEST(StringBuilder, AppendFillsFixedChunksInOrder)
{
    StringBuilder builder(4);
    builder.Append("0123456789", 10);
    const dynamic_array<StringBuilder::Chunk>& chunks = builder.GetChunks();
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].used, 4u);
    EXPECT_EQ(chunks[1].used, 4u);
    EXPECT_EQ(chunks[2].used, 2u);
    EXPECT_EQ(builder.GetFinishedLength(), 8u);
    EXPECT_EQ(builder.GetLength(), 10u);

    const char* firstChunk = chunks[0].data;
    builder.Append("ab");
    builder.Append("");
    EXPECT_EQ(builder.GetChunks()[0].data, firstChunk);
    std::string text;
    for (const StringBuilder::Chunk& chunk : builder.GetChunks())
        text.append(chunk.data, chunk.used);
    EXPECT_EQ(text, "0123456789ab");
    EXPECT_EQ(builder.GetChunks().size(), 3u);
}

TEST(Win32Utility, ErrorTextKeepsSystemLineBreakOrFallsBack)
{
    const EngineString unknown = GetWin32ErrorText(0xFFFFFFFFu);
    EXPECT_STREQ(unknown.c_str(), "Unknown error [-1]");
    EXPECT_EQ(unknown.label(), kMemString);

    const EngineString known = GetWin32ErrorText(ERROR_FILE_NOT_FOUND);
    ASSERT_GT(known.size(), 2u);
    EXPECT_EQ(known.back(), '\n');
    EXPECT_EQ(known.label(), kMemDefault);
}

TEST(Win32Utility, CloseHandleIfValidLeavesNullAndInvalidAlone)
{
    HANDLE invalid = INVALID_HANDLE_VALUE;
    CloseHandleIfValid(invalid);
    EXPECT_EQ(invalid, INVALID_HANDLE_VALUE);
    HANDLE none = nullptr;
    CloseHandleIfValid(none);
    EXPECT_EQ(none, nullptr);

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    HANDLE copy = event;
    CloseHandleIfValid(event);
    EXPECT_EQ(event, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_FAILED);
}
