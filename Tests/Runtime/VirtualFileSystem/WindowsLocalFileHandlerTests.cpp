/*
 * Exercises the local file handler against real files, from path conversion through opening,
 * reading and writing to enumeration, attributes and deletion. Handler() takes the handler from
 * the global virtual file system, which must exist before a test body runs. Tests that need files
 * make a TemporaryFolder, then prepare and check content with WriteTestFile and ReadTestFile,
 * which call Win32 directly and so judge the handler independently. A FileEntry carries the path,
 * the open file and the last error from one handler call to the next.
 */
#include "Runtime/VirtualFileSystem/WindowsLocalFileHandler.h"

#include "Core/StringConversion.h"
#include "Runtime/VirtualFileSystem/KnownFolders.h"
#include "PlatformDependent/Win/Modules/NativeKernel/Source/Threads/WaitableTimer.h"
#include "Runtime/VirtualFileSystem/VirtualFileSystem.h"
#include "Tests/Support/FileSystemFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace
{
LocalFileHandler& Handler()
{
    return *GetVirtualFileSystem()->GetLocalHandler();
}

// Runs a path through the handler's conversion and brings the result back as UTF-8, so that the
// expectations below can be written as plain string literals.
std::string WidePathOf(const std::string& path)
{
    EngineWideString wide(kMemDefault);
    Handler().ToWidePath(path.c_str(), wide);
    return ConvertWideToUtf8(std::wstring(wide.c_str(), wide.size()));
}

std::string CurrentDirectory()
{
    std::string utf8 = ConvertWideToUtf8(std::filesystem::current_path().wstring());
    // Only a drive root such as "C:\" ends in a backslash. Dropping it lets callers append "\rel\"
    // without getting two separators in a row.
    if (!utf8.empty() && utf8.back() == '\\')
        utf8.pop_back();
    return utf8;
}

std::string Tail(size_t length, char fill = 'x')
{
    return std::string(length, fill);
}

// Opens path in mode with positioned access, writes text and closes.
bool WriteWithHandler(const std::string& path, FileOpenMode mode, const std::string& text,
                      FileOpenFlags flags = kFileOpenPositioned)
{
    FileEntry entry(path);
    if (!Handler().Open(entry, mode, 0, flags))
        return false;
    uint64_t written = 0;
    const bool ok = Handler().Write(entry, text.size(), text.data(), &written) && written == text.size();
    // Close comes first in the expression so that the entry is closed even after a failed or short
    // write; with the operands swapped, a false ok would skip it.
    return Handler().Close(entry) && ok;
}
} // namespace

TEST(WindowsLocalFileHandler, ShortPathsReachWin32WithoutPrefix)
{
    // Three characters of drive prefix plus 244 make 247, the longest path that still goes out
    // without the "\\?\" prefix. Slashes are turned into backslashes all the same, and an empty
    // path stays empty.
    const std::string absolute = "C:/" + Tail(244);
    ASSERT_EQ(absolute.size(), 247u);
    EXPECT_EQ(WidePathOf(absolute), "C:\\" + Tail(244));
    EXPECT_EQ(WidePathOf("rel/file"), "rel\\file");
    EXPECT_EQ(WidePathOf(""), "");
}

TEST(WindowsLocalFileHandler, LongPathsGetTheExtendedFormAlwaysAbsolute)
{
    struct Case
    {
        std::string path;
        std::string expected;
    };
    const std::string cwd = CurrentDirectory();
    // Win32 does not resolve dots, slashes or relative parts behind "\\?\", so the handler has to
    // do it before adding the prefix. The second case is 12 + 240 = 252 characters on input but
    // 245 once resolved, and still gets the prefix: the length that counts is the one before
    // resolving.
    const Case cases[] = {
        {"C:/" + Tail(245), "\\\\?\\C:\\" + Tail(245)},
        {"C:/a/../b/./" + Tail(240), "\\\\?\\C:\\b\\" + Tail(240)},
        // Relative and UNC paths must not become an invalid "\\?\" path.
        {"rel/" + Tail(250), "\\\\?\\" + cwd + "\\rel\\" + Tail(250)},
        {"\\\\server\\share/dir/" + Tail(240), "\\\\?\\UNC\\server\\share\\dir\\" + Tail(240)},
        {"//server/share/" + Tail(240), "\\\\?\\UNC\\server\\share\\" + Tail(240)},
        {"\\\\?\\C:\\" + Tail(250), "\\\\?\\C:\\" + Tail(250)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WidePathOf(c.path), c.expected) << c.path;
}

TEST(WindowsLocalFileHandler, PrefixRuleKeepsDeviceAndPrefixedPathsOnEitherSideOfTheThreshold)
{
    struct Case
    {
        std::string path;
        std::string expected;
    };
    // Each pair: one path just below the 248-byte threshold, one just above it.
    const Case cases[] = {
        {"C:/" + Tail(244), "C:\\" + Tail(244)},
        {"C:/" + Tail(245), "\\\\?\\C:\\" + Tail(245)},
        {"//server/share/" + Tail(232), "\\\\server\\share\\" + Tail(232)},
        {"//server/share/" + Tail(233), "\\\\?\\UNC\\server\\share\\" + Tail(233)},
        {"//./pipe/" + Tail(238), "\\\\.\\pipe\\" + Tail(238)},
        {"//./pipe/" + Tail(239), "\\\\.\\pipe\\" + Tail(239)},
        {"//?/C:/" + Tail(240), "\\\\?\\C:\\" + Tail(240)},
        {"//?/C:/" + Tail(241), "\\\\?\\C:\\" + Tail(241)},
        // Resolved, a device name in the last place becomes the device itself, never a UNC path.
        {"C:/" + Tail(240) + "/NUL", "C:\\" + Tail(240) + "\\NUL"},
        {"C:/" + Tail(250) + "/NUL", "\\\\.\\NUL"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WidePathOf(c.path), c.expected) << c.path;
}

TEST(WindowsLocalFileHandler, OpenModesCreateTruncateOrRefuse)
{
    TemporaryFolder temp;
    FileEntry missing(temp / "missing.txt");
    // Read mode never creates the file. The failed open leaves its reason in the entry and no open
    // file behind.
    EXPECT_FALSE(Handler().Open(missing, FileOpenMode::Read, 0, kFileOpenPositioned));
    EXPECT_EQ(missing.GetError(), FileError::NotFound);
    EXPECT_EQ(missing.GetOpenFile(), nullptr);

    EXPECT_TRUE(WriteWithHandler(temp / "created.txt", FileOpenMode::ReadWrite, "new"));
    EXPECT_EQ(ReadTestFile(temp / "created.txt"), "new");

    WriteTestFile(temp / "long.txt", "a much longer content");
    // Write mode must empty the file first. Without that, the five bytes of "short" would only
    // replace the start of the longer text and its tail would remain.
    EXPECT_TRUE(WriteWithHandler(temp / "long.txt", FileOpenMode::Write, "short"));
    EXPECT_EQ(ReadTestFile(temp / "long.txt"), "short");

    // While this entry is open for writing, a second open is refused even for reading. The sharing
    // conflict is reported as AccessDenied, not as a code of its own.
    FileEntry locked(temp / "long.txt");
    ASSERT_TRUE(Handler().Open(locked, FileOpenMode::Write, 0, 0));
    FileEntry second(temp / "long.txt");
    EXPECT_FALSE(Handler().Open(second, FileOpenMode::Read, 0, 0));
    EXPECT_EQ(second.GetError(), FileError::AccessDenied);
    EXPECT_TRUE(Handler().Close(locked));
}

TEST(WindowsLocalFileHandler, WriteAtTheEndOfAFileAppends)
{
    TemporaryFolder temp;
    WriteTestFile(temp / "log.txt", "abcd");

    FileEntry entry(temp / "log.txt");
    ASSERT_TRUE(Handler().Open(entry, FileOpenMode::ReadWrite, 0, kFileOpenPositioned));
    // The file holds four bytes, so the end is position 4, and writing three more moves it to 7.
    ASSERT_TRUE(Handler().Seek(entry, 0, FileSeekOrigin::End));
    EXPECT_EQ(Handler().GetPosition(entry), 4);
    uint64_t written = 0;
    ASSERT_TRUE(Handler().Write(entry, 3, "efg", &written));
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(Handler().GetPosition(entry), 7);
    EXPECT_EQ(Handler().GetSize(entry), 7u);
    // Offset 1 and length 2 replace "bc" in "abcdefg", giving "aXYdefg". A positioned write also
    // moves the entry's position to the end of what it wrote, 1 + 2 = 3.
    ASSERT_TRUE(Handler().WriteAt(entry, 1, 2, "XY", &written));
    EXPECT_EQ(Handler().GetPosition(entry), 3);
    EXPECT_TRUE(Handler().Close(entry));
    EXPECT_EQ(ReadTestFile(temp / "log.txt"), "aXYdefg");

    // Without positioned access there is no position, and every write appends.
    EXPECT_TRUE(WriteWithHandler(temp / "log.txt", FileOpenMode::Append, "hi", 0));
    EXPECT_TRUE(WriteWithHandler(temp / "log.txt", FileOpenMode::Append, "jk", kFileOpenPositioned));
    EXPECT_EQ(ReadTestFile(temp / "log.txt"), "aXYdefghijk");
}

TEST(WindowsLocalFileHandler, ReadsAtTheEntryPositionAndStopsAtTheEnd)
{
    TemporaryFolder temp;
    WriteTestFile(temp / "data.bin", "0123456789");
    FileEntry entry(temp / "data.bin");
    ASSERT_TRUE(Handler().Open(entry, FileOpenMode::Read, 0, kFileOpenPositioned));
    char buffer[16] = {};
    uint64_t read = 0;
    // Reads continue from where the last one stopped. Four bytes leave the position at 4, so the
    // next request for 16 gets the remaining six and still succeeds; a short count is not an
    // error.
    ASSERT_TRUE(Handler().Read(entry, 4, buffer, &read, 0));
    EXPECT_EQ(std::string(buffer, read), "0123");
    ASSERT_TRUE(Handler().Read(entry, 16, buffer, &read, 0));
    EXPECT_EQ(std::string(buffer, read), "456789");
    EXPECT_EQ(Handler().GetPosition(entry), 10);
    // With nothing left to read the call returns false, unlike the short read before it, and the
    // position stays at 10.
    EXPECT_FALSE(Handler().Read(entry, 4, buffer, &read, 0));
    EXPECT_EQ(Handler().GetPosition(entry), 10);

    // Only two bytes exist from offset 8 on, so the count is 2 although 4 were asked for. The
    // position is then 10, which is why stepping back by 3 lands on 7.
    ASSERT_TRUE(Handler().ReadAt(entry, 8, 4, buffer, &read, 0));
    EXPECT_EQ(std::string(buffer, read), "89");
    ASSERT_TRUE(Handler().Seek(entry, -3, FileSeekOrigin::Current));
    EXPECT_EQ(Handler().GetPosition(entry), 7);
    // A target before the start is clamped: 10 - 100 would be -90, but the seek succeeds and ends
    // at 0.
    ASSERT_TRUE(Handler().Seek(entry, -100, FileSeekOrigin::End));
    EXPECT_EQ(Handler().GetPosition(entry), 0);
    EXPECT_TRUE(Handler().Close(entry));

    // Opened without kFileOpenPositioned, the entry has no position. Read and Seek therefore fail,
    // and GetPosition answers -1 instead of 0, which would be a valid position.
    FileEntry unpositioned(temp / "data.bin");
    ASSERT_TRUE(Handler().Open(unpositioned, FileOpenMode::Read, 0, 0));
    EXPECT_FALSE(Handler().Read(unpositioned, 4, buffer, &read, 0));
    EXPECT_FALSE(Handler().Seek(unpositioned, 0, FileSeekOrigin::Begin));
    EXPECT_EQ(Handler().GetPosition(unpositioned), -1);
    EXPECT_TRUE(Handler().Close(unpositioned));
}

TEST(WindowsLocalFileHandler, SetLengthCutsAndExtendsWithoutMovingThePosition)
{
    TemporaryFolder temp;
    WriteTestFile(temp / "sized.bin", "0123456789");
    FileEntry entry(temp / "sized.bin");
    ASSERT_TRUE(Handler().Open(entry, FileOpenMode::ReadWrite, 0, kFileOpenPositioned));
    // The position is placed inside the part that survives the cut, so any move caused by
    // SetLength would show up as a value other than 2.
    ASSERT_TRUE(Handler().Seek(entry, 2, FileSeekOrigin::Begin));
    EXPECT_TRUE(Handler().SetLength(entry, 4));
    EXPECT_EQ(Handler().GetSize(entry), 4u);
    EXPECT_EQ(Handler().GetPosition(entry), 2);
    EXPECT_TRUE(Handler().Close(entry));
    EXPECT_EQ(ReadTestFile(temp / "sized.bin"), "0123");
    // SetLength works on the open file. Once the entry is closed the call fails, although the path
    // still exists.
    EXPECT_FALSE(Handler().SetLength(entry, 1));
}

TEST(WindowsLocalFileHandler, DeletesAReadOnlyFile)
{
    TemporaryFolder temp;
    WriteTestFile(temp / "locked.txt", "x");
    // Win32 refuses to delete a read-only file, so the first attempt must fail and force the
    // handler through its retry.
    ASSERT_TRUE(Handler().SetReadOnly((temp / "locked.txt").c_str(), true));
    FileEntry entry(temp / "locked.txt");
    FileInfo info = {};
    ASSERT_NE(Handler().Stat(entry, info, 0), 0);
    EXPECT_EQ(info.flags & kFileInfoReadOnly, kFileInfoReadOnly);

    // The one retry waits on the thread's precise sleep, not the scheduler's.
    const WaitableTimer& timer = GetCurrentThreadWaitableTimer();
    const uint32_t sleepsBefore = timer.sleepCount + timer.fallbackCount;
    EXPECT_TRUE(Handler().Delete(entry, false));
    EXPECT_EQ(entry.GetError(), FileError::Success);
    EXPECT_FALSE(TestPathExists(temp / "locked.txt"));
    EXPECT_EQ(timer.sleepCount + timer.fallbackCount, sleepsBefore + 1);

    // The same entry can be used again: its error now changes from Success to NotFound because the
    // file is gone.
    EXPECT_FALSE(Handler().Delete(entry, false));
    EXPECT_EQ(entry.GetError(), FileError::NotFound);
}

TEST(WindowsLocalFileHandler, StatReportsKindSizeAndTime)
{
    TemporaryFolder temp;
    WriteTestFile(temp / "five.txt", "12345");
    FileEntry file(temp / "five.txt");
    FileInfo info = {};
    info.flags = 0xA0; // the caller's bits
    // The mask asks for the size alone, and the return value names what was filled. Flags were not
    // requested, so the caller's 0xA0 must come through unchanged.
    EXPECT_EQ(Handler().Stat(file, info, kFileInfoMaskSize), kFileInfoFilledWithSize);
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.flags, 0xA0);
    ASSERT_TRUE(Handler().SetLastWriteTime(file, 638000000000000000ull));
    EXPECT_EQ(Handler().GetLastWriteTime(file), 638000000000000000ull);
    EXPECT_EQ(Handler().GetSize(file), 5u);
    EXPECT_TRUE(Handler().IsFile(file.GetPath()));
    EXPECT_FALSE(Handler().IsDirectory(file.GetPath()));

    FileEntry missing(temp / "none");
    FileInfo untouched = {};
    untouched.size = 77;
    // A failed Stat returns 0 and leaves the caller's record as it was, so 77 is still there.
    // GetLastWriteTime has no separate failure result and gives 0.
    EXPECT_EQ(Handler().Stat(missing, untouched, kFileInfoMaskSize), 0);
    EXPECT_EQ(untouched.size, 77u);
    EXPECT_EQ(missing.GetError(), FileError::NotFound);
    EXPECT_EQ(Handler().GetLastWriteTime(missing), 0u);
}

TEST(WindowsLocalFileHandler, EnumerateSkipsByFlagsAndListsRecursively)
{
    TemporaryFolder temp;
    const char* files[] = {"a.csproj",  "a.gen.csproj", "x.Analyzers.gen.props", "backup~", "notes.TMP",
                           "plain.txt", ".hidden"};
    for (const char* name : files)
        WriteTestFile(temp / name, "1234");
    ASSERT_TRUE(CreateDirectory(temp / ".git"));
    ASSERT_TRUE(CreateDirectory(temp / "CVS"));
    ASSERT_TRUE(CreateDirectoryRecursive(temp / "sub/deeper"));
    WriteTestFile(temp / "sub/deeper/inner.txt", "12");

    // Lists the folder and cuts the temporary path plus one slash from each name. A set makes the
    // comparison independent of the order in which the system returns entries.
    auto names = [&](bool recursive, EnumerateFlags flags)
    {
        FileInfoList list;
        EXPECT_TRUE(Handler().Enumerate(temp.Path().c_str(), list, recursive, nullptr, flags));
        std::set<std::string> result;
        for (uint64_t i = 0; i < list.size(); ++i)
            result.insert(std::string(list[i].path).substr(temp.Path().size() + 1));
        return result;
    };
    // Out of seven files and three top-level folders, these two flags together leave three names.
    // The generated project files, the "~" backup, the dot names and CVS go, and ".TMP" is matched
    // although it is in capitals.
    EXPECT_EQ(names(false, kEnumerateSkipSpecialNames | kEnumerateSkipTmpFiles),
              (std::set<std::string>{"a.csproj", "plain.txt", "sub"}));
    // WriteTestFile sets no hidden attribute on ".hidden", so the leading dot alone makes it count
    // as hidden. CVS has no dot and is dropped as a visible folder.
    EXPECT_EQ(names(false, kEnumerateSkipVisibleFiles | kEnumerateSkipVisibleFolders),
              (std::set<std::string>{".hidden", ".git"}));
    EXPECT_EQ(names(true, kEnumerateSkipHiddenFiles | kEnumerateSkipHiddenFolders | kEnumerateSkipSpecialNames)
                  .count("sub/deeper/inner.txt"),
              1u);

    uint64_t total = 0;
    FileInfoList unused;
    // In this mode the list stays empty and only the total is filled. No skip flag is given, so
    // all seven files of 4 bytes and the nested one of 2 count: 7 * 4 + 2 = 30.
    EXPECT_TRUE(Handler().Enumerate(temp.Path().c_str(), unused, true, &total, kEnumerateSumSizesOnly));
    EXPECT_EQ(unused.size(), 0u);
    EXPECT_EQ(total, 7u * 4u + 2u);

    FileInfoList withSlash;
    // The trailing slash must not be doubled in the resulting paths, which callers compare as
    // text.
    EXPECT_TRUE(Handler().Enumerate((temp.Path() + "/sub/").c_str(), withSlash, false, nullptr, 0));
    ASSERT_EQ(withSlash.size(), 1u);
    EXPECT_EQ(std::string(withSlash[0].path), temp / "sub/deeper");
    EXPECT_EQ(withSlash[0].flags & kFileInfoDirectory, kFileInfoDirectory);

    FileInfoList nothing;
    // An empty path is a failure in the same way as a missing folder; it does not stand for the
    // current directory.
    EXPECT_FALSE(Handler().Enumerate("", nothing, false, nullptr, 0));
    EXPECT_FALSE(Handler().Enumerate((temp / "none").c_str(), nothing, false, nullptr, 0));
}

TEST(WindowsLocalFileHandler, RecursiveEnumerationListsAFolderLinkWithoutEnteringIt)
{
    TemporaryFolder temp;
    ASSERT_TRUE(CreateDirectoryRecursive(temp / "outside"));
    WriteTestFile(temp / "outside/far.txt", "x");
    ASSERT_TRUE(CreateDirectory(temp / "listed"));
    const FolderLinkKind kind = CreateFolderLink(temp / "listed/link", temp / "outside");
    if (kind == FolderLinkKind::None)
        GTEST_SKIP() << "no way to make a folder link here";

    FileInfoList list;
    EXPECT_TRUE(Handler().Enumerate((temp / "listed").c_str(), list, true, nullptr, 0));
    // One record means the link itself was listed. Had the walk followed it, far.txt would have
    // been a second one.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(std::string(list[0].path), temp / "listed/link");
    // The kind decides how the link goes away: a junction through Win32, a Unix symlink through a
    // host program, which the folder's own clean-up does not use.
    RemoveFolderLink(temp / "listed/link", kind);
}

TEST(WindowsLocalFileHandler, MoveAndCopyKeepContent)
{
    TemporaryFolder temp;
    WriteTestFile(temp / "from.txt", "payload");
    WriteTestFile(temp / "to.txt", "old");
    FileEntry from(temp / "from.txt");
    FileEntry to(temp / "to.txt");
    // Move replaces an existing target. Repeating it fails because the source is gone, and the
    // reason is stored in the source entry, not in the target's.
    EXPECT_TRUE(Handler().Move(from, to));
    EXPECT_EQ(ReadTestFile(temp / "to.txt"), "payload");
    EXPECT_FALSE(TestPathExists(temp / "from.txt"));
    EXPECT_FALSE(Handler().Move(from, to));
    EXPECT_EQ(from.GetError(), FileError::NotFound);

    EXPECT_TRUE(Handler().Copy(to.GetPath(), (temp / "copy.txt").c_str()));
    EXPECT_EQ(ReadTestFile(temp / "copy.txt"), "payload");
    // Unlike Move, Copy does not overwrite: the second call finds the target and fails.
    // CreateNewFile keeps the same rule below.
    EXPECT_FALSE(Handler().Copy(to.GetPath(), (temp / "copy.txt").c_str()));
    EXPECT_TRUE(Handler().CreateNewFile((temp / "fresh.txt").c_str()));
    EXPECT_FALSE(Handler().CreateNewFile((temp / "fresh.txt").c_str()));
}

TEST(WindowsLocalFileHandler, WriteAtomicallyKeepsThePreviousContentAsBackup)
{
    TemporaryFolder temp;
    FileEntry target(temp / "state.json");
    EXPECT_TRUE(Handler().WriteAtomically(target, "first", 5));
    EXPECT_EQ(ReadTestFile(temp / "state.json"), "first");
    // The first write had nothing to keep. This one replaces existing content, so "first" moves to
    // the ".bak" file beside the target.
    EXPECT_TRUE(Handler().WriteAtomically(target, "second", 6));
    EXPECT_EQ(ReadTestFile(temp / "state.json"), "second");
    EXPECT_EQ(ReadTestFile(temp / "state.json.bak"), "first");

    FileInfoList list;
    ASSERT_TRUE(Handler().Enumerate(temp.Path().c_str(), list, false, nullptr, 0));
    // Exactly the target and its backup remain, so no intermediate file may be left in the folder
    // after a successful write.
    EXPECT_EQ(list.size(), 2u);

    // A name without a folder part is refused, and the refusal must not leave a file in the
    // current directory.
    FileEntry bare("bare-name.json");
    EXPECT_FALSE(Handler().WriteAtomically(bare, "x", 1));
    EXPECT_FALSE(TestPathExists("bare-name.json"));
}

TEST(WindowsLocalFileHandler, IsInUseWhileAnotherHandleHoldsTheFile)
{
    TemporaryFolder temp;
    ASSERT_TRUE(CreateDirectory(temp / "folder"));
    WriteTestFile(temp / "folder/busy.txt", "x");
    EXPECT_FALSE(Handler().IsInUse((temp / "folder").c_str()));
    FileEntry holder(temp / "folder/busy.txt");
    ASSERT_TRUE(Handler().Open(holder, FileOpenMode::Write, 0, 0));
    EXPECT_TRUE(Handler().IsInUse((temp / "folder/busy.txt").c_str()));
    // A folder counts as in use when a file inside it is held open, even though nobody holds the
    // folder itself.
    EXPECT_TRUE(Handler().IsInUse((temp / "folder").c_str()));
    EXPECT_TRUE(Handler().Close(holder));
    EXPECT_FALSE(Handler().IsInUse((temp / "folder/busy.txt").c_str()));
    // A path that does not exist is reported as not in use, so a false result does not prove that
    // the file is there.
    EXPECT_FALSE(Handler().IsInUse((temp / "nothing").c_str()));
}

TEST(WindowsLocalFileHandler, SetAttributesChangesOnlyTheMaskedBits)
{
    TemporaryFolder temp;
    WriteTestFile(temp / "attr.txt", "x");
    const std::string path = temp / "attr.txt";
    // The second argument is the mask of bits to change and the third their new values. Setting
    // another bit later must keep the file hidden; the hidden mask with value 0 then clears just
    // that bit.
    ASSERT_TRUE(Handler().SetAttributes(path.c_str(), kFileAttributeHidden, kFileAttributeHidden));
    FileEntry entry(path);
    EXPECT_TRUE(Handler().IsHidden(entry));
    ASSERT_TRUE(
        Handler().SetAttributes(path.c_str(), kFileAttributeNotContentIndexed, kFileAttributeNotContentIndexed));
    EXPECT_TRUE(Handler().IsHidden(entry));
    ASSERT_TRUE(Handler().SetAttributes(path.c_str(), kFileAttributeHidden, 0));
    EXPECT_FALSE(Handler().IsHidden(entry));
    EXPECT_FALSE(Handler().SetAttributes((temp / "none").c_str(), kFileAttributeHidden, 0));
}

TEST(WindowsLocalFileHandler, UserAndCachesFoldersExistAfterTheFirstCall)
{
    const EngineString userData = Handler().GetUserDataFolder();
    EXPECT_EQ(userData, GetKnownFolderPath(KnownFolder::RoamingAppData) + StringView("/Velto"));
    // Asking for the path also creates the folder, so callers can write there without making it
    // first. The repeated caches call below must give the same answer once the folder exists.
    EXPECT_TRUE(IsDirectoryAtPath(userData));

    const EngineString caches = Handler().GetCachesFolder();
    EXPECT_EQ(caches, GetKnownFolderPath(KnownFolder::LocalAppData) + StringView("/Velto/Caches"));
    EXPECT_TRUE(IsDirectoryAtPath(caches));
    EXPECT_EQ(Handler().GetCachesFolder(), caches);
}

TEST(WindowsLocalFileHandler, CanonicalizeResolvesDotSegments)
{
    // The "." disappears and ".." cancels "b", leaving "C:/a/c". The result goes to the second
    // entry, replacing "unset", and uses forward slashes whatever the input used.
    FileEntry entry("C:\\a\\.\\b\\..\\c");
    FileEntry out("unset");
    ASSERT_TRUE(Handler().Canonicalize(entry, out));
    EXPECT_STREQ(out.GetPath(), "C:/a/c");
}

// A successful move to the recycle bin is not run here: under Wine it lands in the host user's
// trash, outside the test's folder.
TEST(WindowsLocalFileHandler, MoveToTrashOfAMissingPathFails)
{
    TemporaryFolder temp;
    FileEntry entry(temp / "never-created");
    EXPECT_FALSE(Handler().MoveToTrash(entry));
}
