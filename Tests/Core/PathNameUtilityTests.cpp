/*
 * Checks joining paths, taking the parent of a path and searching backwards past slashes, mostly
 * with tables of edge cases.
 */
#include "Core/PathNameUtility.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
std::string Str(StringView view)
{
    // Passes the size along because a view need not end in a terminator.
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
    // At most one slash is dropped at the join, so "C:/x/" and "//y" keep a double slash. An empty
    // side adds no slash.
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
    // Trailing slashes do not count as a name. A name directly under the root has "/" as parent,
    // while the root itself has none.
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
    // The second argument is the index to start from, and one past the end is brought back to the
    // last character. -1 means nothing but slashes, or nothing at all, was found.
    EXPECT_EQ(FindLastNotSlash("ab//", 10), 1);
    EXPECT_EQ(FindLastNotSlash("ab//", 0), 0);
    EXPECT_EQ(FindLastNotSlash("///", 10), -1);
    EXPECT_EQ(FindLastNotSlash("", 0), -1);
}
