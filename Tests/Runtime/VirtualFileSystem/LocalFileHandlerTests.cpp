/*
 * Checks the local handler's path rules and its record of the last native error. The path tests
 * pass strings through one shared handler, which belongs to the global file system. The error test
 * makes one call fail, then runs a successful call first on another thread and then on its own, to
 * show that each thread has its own value.
 */
#include "Runtime/VirtualFileSystem/LocalFileHandler.h"

#include "Runtime/VirtualFileSystem/VirtualFileSystem.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace
{
LocalFileHandler& Handler()
{
    return *GetVirtualFileSystem()->GetLocalHandler();
}
} // namespace

TEST(LocalFileHandler, TellsAbsoluteFromRelativePaths)
{
    struct Case
    {
        const char* path;
        bool absolute;
    };
    // A drive letter and colon are enough to be absolute, while a leading separator needs
    // something after it: /a is absolute, / alone is not.
    const Case cases[] = {{"C:", true},   {"C:/x", true}, {"/a", true}, {"\\a", true}, {"\\\\srv\\x", true},
                          {"a/b", false}, {"/", false},   {"a", false}, {"", false}};
    for (const Case& c : cases)
        EXPECT_EQ(Handler().IsAbsolutePath(c.path), c.absolute) << c.path;
}

TEST(LocalFileHandler, RelativePathStaysRelative)
{
    // The current directory is empty, so there is nothing to put in front of a relative path and
    // it comes back unchanged.
    EXPECT_EQ(GetVirtualFileSystem()->ToAbsolutePath("sub/file.txt"), "sub/file.txt");
    EXPECT_EQ(GetVirtualFileSystem()->ToAbsolutePath("C:/x/y"), "C:/x/y");
    EXPECT_TRUE(GetVirtualFileSystem()->GetCurrentDirectory().empty());
}

TEST(LocalFileHandler, GetParentDirectoryReadsBackslashesAndTrailingSeparators)
{
    struct Case
    {
        const char* path;
        bool found;
        const char* parent;
    };
    const Case cases[] = {
        {"C:\\a\\b\\", true, "C:/a"},     {"C:/a/b", true, "C:/a"},  {"/a", true, ""},
        {"file.txt", false, "unchanged"}, {"/", false, "unchanged"}, {"\\\\", false, "unchanged"},
    };
    for (const Case& c : cases)
    {
        // The starting text shows that a failed call leaves the output alone.
        EngineString parent("unchanged", kMemDefault);
        EXPECT_EQ(Handler().GetParentDirectory(c.path, parent), c.found) << c.path;
        EXPECT_EQ(parent, c.parent) << c.path;
    }
}

TEST(LocalFileHandler, GetFileNameTakesTheLastComponent)
{
    EXPECT_STREQ(Handler().GetFileName("C:/a/b.txt"), "b.txt");
    EXPECT_STREQ(Handler().GetFileName("C:\\a\\b.txt"), "b.txt");
    EXPECT_STREQ(Handler().GetFileName("plain"), "plain");
    // A trailing separator ends the path with an empty name here, whereas GetParentDirectory skips
    // it.
    EXPECT_STREQ(Handler().GetFileName("dir/"), "");
}

TEST(LocalFileHandler, UnsupportedEntryOperationLeavesNotSupported)
{
    FileEntry entry("C:/x");
    EXPECT_FALSE(Handler().UnsupportedEntryOperation(0, entry));
    EXPECT_EQ(entry.GetError(), FileError::NotSupported);
}

TEST(LocalFileHandler, ExecutableFoldersDeriveFromTheProgramPath)
{
    const std::string path(Handler().GetExecutablePath().data(), Handler().GetExecutablePath().size());
    // RuntimeTests.exe has 16 characters; a shorter path would make the subtraction below wrap
    // around.
    ASSERT_GE(path.size(), 16u);
    EXPECT_EQ(path.substr(path.size() - 16), "RuntimeTests.exe");
    EXPECT_EQ(path.find('\\'), std::string::npos);

    const std::string folder(Handler().GetExecutableFolder().data(), Handler().GetExecutableFolder().size());
    // 17 is the program name plus the separator before it, so the folder has no trailing slash.
    EXPECT_EQ(folder, path.substr(0, path.size() - 17));
    EXPECT_EQ(Handler().GetDataFolder(), StringView((folder + "/Data").c_str()));
    EXPECT_EQ(Handler().GetManagedFolder(), StringView((folder + "/Data/Managed").c_str()));
}

TEST(LocalFileHandler, LastErrorBelongsToTheCallingThread)
{
    FileEntry missing("C:/velto-no-such-folder/none.txt");
    EXPECT_FALSE(Handler().Open(missing, FileOpenMode::Read, 0, 0));
    EXPECT_EQ(missing.GetError(), FileError::NotFound);
    const uint32_t failure = Handler().GetLastNativeError();
    EXPECT_TRUE(failure == kWin32ErrorPathNotFound || failure == kWin32ErrorFileNotFound) << failure;
    EXPECT_FALSE(Handler().GetLastErrorMessage().empty());

    // Starts at a value other than 0, so the 0 expected below can only come from the thread.
    uint32_t otherThreadError = 1;
    std::thread other(
        [&]
        {
            FileEntry folder("C:/");
            FileInfo info = {};
            Handler().Stat(folder, info, 0);
            otherThreadError = Handler().GetLastNativeError();
        });
    other.join();
    EXPECT_EQ(otherThreadError, 0u);
    // The other thread's success must not wipe out the failure recorded for this one.
    EXPECT_EQ(Handler().GetLastNativeError(), failure);

    FileEntry root("C:/");
    FileInfo info = {};
    // A successful call on this thread does clear its error, and the message becomes empty with
    // it.
    Handler().Stat(root, info, 0);
    EXPECT_TRUE(Handler().GetLastErrorMessage().empty());
}
