/*
 * Creates and deletes real folder trees inside a temporary folder and compares the return values
 * with what is then on disk. Captured log lines show which failures are reported there and which
 * only through the result. The later tests cover paths over the length limits, read-only files and
 * links to folders outside the tree, where a careless delete would destroy data that is not its
 * own.
 */
#include "Runtime/VirtualFileSystem/VirtualFileSystem.h"

#include "Runtime/VirtualFileSystem/FileEntry.h"
#include "Runtime/VirtualFileSystem/LocalFileHandler.h"
#include "Tests/Support/FileSystemFixtures.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// Takes its argument by value, so the caller's path keeps its slashes.
std::string WithBackslashes(std::string path)
{
    for (char& c : path)
    {
        if (c == '/')
            c = '\\';
    }
    return path;
}
} // namespace

TEST(CreateDirectoryRecursive, CreatesEveryMissingFolderOfASlashPath)
{
    TemporaryFolder temp;
    const std::string path = temp / "outer/middle/inner";
    LogCapture log;
    EXPECT_TRUE(CreateDirectoryRecursive(path));
    EXPECT_TRUE(TestFolderExists(temp / "outer"));
    EXPECT_TRUE(TestFolderExists(temp / "outer/middle"));
    EXPECT_TRUE(TestFolderExists(path));
    EXPECT_TRUE(IsDirectoryAtPath(path));
    EXPECT_TRUE(log.Lines().empty());

    // Everything exists now: a second call creates nothing and still succeeds.
    EXPECT_TRUE(CreateDirectoryRecursive(path));
}

TEST(CreateDirectoryRecursive, BackslashPathCreatesOnlyItsLastFolder)
{
    TemporaryFolder temp;
    {
        LogCapture log;
        // Only slashes divide a path into folders to create. With backslashes the whole path is
        // one folder, and creating it fails because its parent is missing.
        EXPECT_FALSE(CreateDirectoryRecursive(WithBackslashes(temp / "missing\\last")));
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0].rfind("CreateDirectory '", 0), 0u) << log.Lines()[0];
        EXPECT_NE(log.Lines()[0].find("failed: "), std::string::npos);
        EXPECT_FALSE(TestPathExists(temp / "missing"));
    }
    {
        LogCapture log;
        // Here the parent exists already, so the single folder can be created.
        EXPECT_TRUE(CreateDirectoryRecursive(WithBackslashes(temp / "direct")));
        EXPECT_TRUE(TestFolderExists(temp / "direct"));
        EXPECT_TRUE(log.Lines().empty());
    }
}

TEST(CreateDirectory, RefusesAFolderWhereAFileExistsWithoutALogLine)
{
    TemporaryFolder temp;
    WriteTestFile(temp / "taken", "file");
    LogCapture log;
    // A file in the way is an ordinary refusal, told by the result alone; the file must keep its
    // content.
    EXPECT_FALSE(CreateDirectory(temp / "taken"));
    EXPECT_FALSE(CreateDirectoryRecursive(temp / "taken"));
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(ReadTestFile(temp / "taken"), "file");
    EXPECT_FALSE(IsDirectoryAtPath(temp / "taken"));
}

TEST(CreateDirectory, ExcludesANewFolderFromContentIndexing)
{
    TemporaryFolder temp;
    ASSERT_TRUE(CreateDirectory(temp / "indexed"));
    LocalFileHandler* handler = GetVirtualFileSystem()->GetLocalHandler();
    FileEntry entry(temp / "indexed");
    FileInfo info = {};
    // A folder has no size to report, so Stat answers with its own result value for that case, and
    // the directory flag has to be tested separately.
    EXPECT_EQ(handler->Stat(entry, info, 0), kFileInfoFilledWithoutSize);
    EXPECT_EQ(info.flags & kFileInfoDirectory, kFileInfoDirectory);
    // A folder that already exists counts as success, and so does the empty path below.
    EXPECT_TRUE(CreateDirectory(temp / "indexed"));
    EXPECT_TRUE(CreateDirectory(""));
}

TEST(CreateDirectoryRecursive, RefusesAnOverlongPathBeforeCreatingAnyFolder)
{
    TemporaryFolder temp;
    std::string path = temp / "kept";
    // Goes more than 20 bytes over the limit in short segments. The first folders would each fit,
    // so the length of the whole path must be checked before any of them is created.
    while (path.size() <= kMaxPathBytes + 20)
        path += "/segment";
    LogCapture log;
    EXPECT_FALSE(CreateDirectoryRecursive(path));
    EXPECT_FALSE(TestPathExists(temp / "kept"));
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].rfind("CreateDirectory '", 0), 0u);
}

TEST(CreateDirectoryRecursive, CreatesFoldersBeyondTheWin32PathLimit)
{
    TemporaryFolder temp;
    std::string path = temp / "deep";
    // Each round adds 41 bytes until the path has at least 400, well over the classic Win32 limit
    // of 260, while each single name stays short.
    while (path.size() < 400)
        path += "/" + std::string(40, 'd');
    ASSERT_TRUE(CreateDirectoryRecursive(path));
    EXPECT_TRUE(TestFolderExists(path));
    EXPECT_TRUE(IsDirectoryAtPath(path));

    LocalFileHandler* handler = GetVirtualFileSystem()->GetLocalHandler();
    // Creating the folders is not enough: opening, writing and closing a file must work at this
    // depth too.
    FileEntry file(path + "/long.txt");
    ASSERT_TRUE(handler->Open(file, FileOpenMode::Write, 0, kFileOpenPositioned));
    uint64_t written = 0;
    EXPECT_TRUE(handler->Write(file, 4, "deep", &written));
    EXPECT_TRUE(handler->Close(file));
    EXPECT_EQ(ReadTestFile(path + "/long.txt"), "deep");

    // The delete has to cope with the same long paths, both for the file and for the nested
    // folders.
    EXPECT_TRUE(DeleteRecursively(temp / "deep"));
    EXPECT_FALSE(TestPathExists(temp / "deep"));
}

TEST(DeleteRecursively, RemovesAFolderTreeWithReadOnlyFiles)
{
    TemporaryFolder temp;
    ASSERT_TRUE(CreateDirectoryRecursive(temp / "tree/a/b"));
    WriteTestFile(temp / "tree/top.txt", "1");
    WriteTestFile(temp / "tree/a/b/leaf.txt", "2");
    LocalFileHandler* handler = GetVirtualFileSystem()->GetLocalHandler();
    // Windows refuses to delete a read-only file. If the delete did not deal with that, the leaf
    // would stay and keep each folder above it from being removed.
    ASSERT_TRUE(handler->SetReadOnly((temp / "tree/a/b/leaf.txt").c_str(), true));
    ASSERT_TRUE(handler->IsReadOnly((temp / "tree/a/b/leaf.txt").c_str()));

    EXPECT_TRUE(DeleteRecursively(temp / "tree"));
    EXPECT_FALSE(TestPathExists(temp / "tree"));
    // The tree is gone by now, and deleting a path that does not exist reports failure.
    EXPECT_FALSE(DeleteRecursively(temp / "tree"));
}

TEST(DeleteRecursively, RemovesAFolderLinkWithoutEnteringIt)
{
    TemporaryFolder temp;
    ASSERT_TRUE(CreateDirectoryRecursive(temp / "outside/nested"));
    WriteTestFile(temp / "outside/keep.txt", "precious");
    WriteTestFile(temp / "outside/nested/keep2.txt", "precious too");
    ASSERT_TRUE(CreateDirectory(temp / "victim"));
    WriteTestFile(temp / "victim/own.txt", "mine");

    // The kind of link that could be made depends on the system, and the result expected from the
    // delete depends on the kind.
    const FolderLinkKind kind = CreateFolderLink(temp / "victim/link", temp / "outside");
    if (kind == FolderLinkKind::None)
        GTEST_SKIP() << "no way to make a folder link here";
    // Through the link the target's files are visible, so entering it would delete them.
    ASSERT_EQ(ReadTestFile(temp / "victim/link/keep.txt"), "precious");

    // The result is kept for later, because what matters first is that the files outside survived,
    // whatever the delete returned.
    const bool deleted = DeleteRecursively(temp / "victim");

    EXPECT_EQ(ReadTestFile(temp / "outside/keep.txt"), "precious");
    EXPECT_EQ(ReadTestFile(temp / "outside/nested/keep2.txt"), "precious too");
    if (kind == FolderLinkKind::Junction)
    {
        // A junction can be removed like an empty folder, so the whole tree goes and its target
        // stays.
        EXPECT_TRUE(deleted);
        EXPECT_FALSE(TestPathExists(temp / "victim"));
    }
    else
    {
        // Wine can neither remove nor rename a host symbolic link through Win32, so the link
        // stays and the delete reports the failure.
        EXPECT_FALSE(deleted);
        // The link is still there, so it is taken away by the helper for its kind before temp goes
        // out of scope.
        RemoveFolderLink(temp / "victim/link", kind);
    }
}
