/*
 * Checks how an entry stores a path and what a copy of it carries along. A path is normalised when
 * the entry is built; one that is too long is replaced by an empty path and a mark that later file
 * operations have to respect. Handler calls report back through the entry's error and the thread's
 * native error.
 */
#include "Runtime/VirtualFileSystem/FileEntry.h"

#include "Runtime/VirtualFileSystem/LocalFileHandler.h"
#include "Runtime/VirtualFileSystem/VirtualFileSystem.h"

#include <gtest/gtest.h>

#include <string>

TEST(FileEntry, NormalisesSeparatorsAndKeepsTheUncServerPart)
{
    struct Case
    {
        const char* path;
        const char* stored;
    };
    const Case cases[] = {
        {"C:\\a\\b", "C:/a/b"},
        {"C:/a\\b/c", "C:/a/b/c"},
        {"\\\\srv\\share\\dir", "\\\\srv\\share/dir"},
        {"\\\\srv\\share\\dir\\file.txt", "\\\\srv\\share/dir/file.txt"},
        {"\\\\srv", "\\\\srv"},
        {"\\\\srv\\", "\\\\srv\\"},
        {"\\single\\root", "/single/root"},
        {"relative\\name", "relative/name"},
        {"", ""},
    };
    for (const Case& c : cases)
    {
        FileEntry entry(c.path);
        EXPECT_STREQ(entry.GetPath(), c.stored) << c.path;
        EXPECT_EQ(entry.GetError(), FileError::Success);
        EXPECT_EQ(entry.GetHandler(), GetVirtualFileSystem()->GetLocalHandler());
    }
}

TEST(FileEntry, KeepsAPathOfExactlyTheLimit)
{
    // The three bytes of C:/ and kMaxPathBytes - 3 letters add up to exactly kMaxPathBytes, which
    // still fits.
    const std::string path = "C:/" + std::string(kMaxPathBytes - 3, 'a');
    FileEntry entry(path);
    EXPECT_FALSE(entry.IsPathTooLong());
    EXPECT_EQ(std::string(entry.GetPath()), path);
}

TEST(FileEntry, RefusesAnOverlongPathInsteadOfCuttingIt)
{
    const std::string path = "C:/" + std::string(1500, 'a');
    FileEntry entry(path);
    EXPECT_TRUE(entry.IsPathTooLong());
    EXPECT_STREQ(entry.GetPath(), "");
    EXPECT_EQ(entry.GetError(), FileError::Other);

    LocalFileHandler* handler = entry.GetHandler();
    // The stored path is empty by now, so the refusal has to come from the mark; the native error
    // then tells the caller why.
    EXPECT_FALSE(handler->Open(entry, FileOpenMode::Write, 0, kFileOpenPositioned));
    EXPECT_EQ(entry.GetOpenFile(), nullptr);
    EXPECT_EQ(entry.GetError(), FileError::Other);
    EXPECT_EQ(handler->GetLastNativeError(), kWin32ErrorFilenameExceedsRange);

    // The mark must travel with the copy, or the copy would pass for an entry with an ordinary
    // empty path.
    FileEntry copy(entry);
    EXPECT_TRUE(copy.IsPathTooLong());
    EXPECT_FALSE(handler->Delete(copy, true));
    EXPECT_EQ(copy.GetError(), FileError::Other);
}

TEST(FileEntry, CopyAndAssignmentTakePathAndFlagsButNeverTheOpenFileOrError)
{
    FileEntry source("C:/one");
    source.SetExtra(7);
    source.SetOpenFlags(kFileOpenPositioned);
    source.SetError(FileError::NotFound);

    FileEntry copy(source);
    EXPECT_STREQ(copy.GetPath(), "C:/one");
    EXPECT_EQ(copy.GetExtra(), 7);
    EXPECT_EQ(copy.GetOpenFlags(), kFileOpenPositioned);
    EXPECT_EQ(copy.GetError(), FileError::Success);

    FileEntry assigned("D:/two");
    // Gives the target an error of its own, to show that assignment clears it as well as ignoring
    // the source's.
    assigned.SetError(FileError::AccessDenied);
    assigned = source;
    EXPECT_STREQ(assigned.GetPath(), "C:/one");
    EXPECT_EQ(assigned.GetError(), FileError::Success);
    EXPECT_EQ(assigned.GetOpenFile(), nullptr);

    // Self-assignment must not clear the path before reading it.
    assigned = assigned;
    EXPECT_STREQ(assigned.GetPath(), "C:/one");
}
