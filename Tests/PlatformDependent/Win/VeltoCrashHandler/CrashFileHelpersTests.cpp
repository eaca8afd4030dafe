/*
 * Checks the helpers that split paths, pick free file names, create crash folders and read or
 * write whole files, working on real files in a test folder. CrashFileHelpersTest starts each test
 * with a new folder and removes it afterwards. WholeFileWriteTest also puts an old report at the
 * target path, so that a write refused up front, which keeps the old text, can be told from one
 * that failed half way, which leaves no file.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/CrashFileHelpers.h"

#include "Tests/Support/SampleGameRun.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace
{
std::wstring W(const EngineWideString& text)
{
    return std::wstring(text.c_str(), text.size());
}

// Creates every missing folder of path, one level at a time.
bool MakeTestFolderTree(const std::wstring& path)
{
    // Starts at index 3 to step over the root, as in C:\, so path must begin with a drive. For
    // C:\a\b it makes C:\a first; then find returns npos, substr gives the whole path, and C:\a\b
    // is the last folder made.
    for (size_t at = path.find(L'\\', 3);; at = path.find(L'\\', at + 1))
    {
        const std::wstring part = path.substr(0, at);
        if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
        if (at == std::wstring::npos)
            return true;
    }
}

class CrashFileHelpersTest : public ::testing::Test
{
protected:
    void SetUp() override { m_Folder = MakeTestFolder(L"CrashFiles"); }
    void TearDown() override { RemoveTestFolder(m_Folder); }

    std::wstring m_Folder;
};

// Both kinds of slash count as separators, and the folder part keeps its last one, whichever kind
// it is. The meta path swaps the last extension alone, so CrashReport1.json.gz becomes
// CrashReport1.json.meta, and a name without a dot just gets .meta added.
TEST(CrashFileHelpers, PathPartsFollowTheLastSeparatorAndDot)
{
    EXPECT_EQ(W(GetDirectoryPart(EngineWideString(L"C:\\a/b\\c.txt"))), L"C:\\a/b\\");
    EXPECT_EQ(W(GetDirectoryPart(EngineWideString(L"C:\\a\\b/c.txt"))), L"C:\\a\\b/");
    EXPECT_EQ(W(GetDirectoryPart(EngineWideString(L"c.txt"))), L"");
    EXPECT_EQ(W(GetMetaFilePath(EngineWideString(L"C:\\r\\CrashReport1.json.gz"))), L"C:\\r\\CrashReport1.json.meta");
    EXPECT_EQ(W(GetMetaFilePath(EngineWideString(L"C:\\v1.2\\report"))), L"C:\\v1.meta");
    EXPECT_EQ(W(GetMetaFilePath(EngineWideString(L"report"))), L"report.meta");
    EXPECT_EQ(W(GetTempFolder()).back(), L'\\');
    EXPECT_EQ(GetUtcTimestampString().size(), 20u);
}

// The counter goes before the extension and has three digits. player.log and player001.log exist
// as files, so the next candidate is player002.log; a name that is still free, like other.txt,
// gets no counter.
TEST_F(CrashFileHelpersTest, CopyTargetTakesTheFirstFreeCounter)
{
    ASSERT_TRUE(WriteTestFile(m_Folder + L"\\player.log", "a"));
    ASSERT_TRUE(WriteTestFile(m_Folder + L"\\player001.log", "b"));
    ASSERT_TRUE(CreateDirectoryW((m_Folder + L"\\player002.log").c_str(), nullptr));
    EngineWideString target =
        GetCopyTargetPath(EngineWideString(m_Folder.c_str()), EngineWideString(L"D:/game/logs/player.log"));
    // A folder of that name does not count as taken.
    EXPECT_EQ(W(target), m_Folder + L"\\player002.log");

    EngineWideString fresh = GetCopyTargetPath(EngineWideString(m_Folder.c_str()), EngineWideString(L"other.txt"));
    EXPECT_EQ(W(fresh), m_Folder + L"\\other.txt");
}

TEST_F(CrashFileHelpersTest, UniqueNameCountsInTheFileNameOnly)
{
    // Each case: the folder below the test folder, the file name, and the copy that already
    // exists beside it (or none); the unique name must be a new file in that same folder.
    struct Case
    {
        const wchar_t* folder;
        const wchar_t* name;
        const wchar_t* taken;
        const wchar_t* expected;
    };
    // The dots in john.doe and v1.2 must not attract the counter. Within a name it goes before the
    // last dot, so .hidden, with nothing before its dot, becomes 001.hidden. The cases share
    // folders and leave their files there: the one that creates crashlog001 has to come after the
    // one that expects that name to be free.
    const Case cases[] = {
        {L"john.doe", L"player.log", nullptr, L"player001.log"},
        {L"john.doe", L"crashlog", nullptr, L"crashlog001"},
        {L"john.doe", L"crashlog", L"crashlog001", L"crashlog002"},
        {L"v1.2\\logs", L"output", nullptr, L"output001"},
        {L"plain", L"archive.tar.gz", nullptr, L"archive.tar001.gz"},
        {L"plain", L".hidden", nullptr, L"001.hidden"},
    };
    for (const Case& c : cases)
    {
        const std::wstring folder = m_Folder + L"\\" + c.folder;
        SCOPED_TRACE(std::wstring(c.folder) + L"\\" + c.name);
        ASSERT_TRUE(MakeTestFolderTree(folder));
        ASSERT_TRUE(WriteTestFile(folder + L"\\" + c.name, "first"));
        if (c.taken != nullptr)
        {
            ASSERT_TRUE(WriteTestFile(folder + L"\\" + c.taken, "second"));
        }
        EngineWideString path((folder + L"\\" + c.name).c_str());

        // Replaces the path in place. The file of that name was written above, so a counter is
        // needed in every case.
        MakeUniqueFileName(path);

        EXPECT_EQ(W(path), folder + L"\\" + c.expected);
    }
}

TEST_F(CrashFileHelpersTest, CrashFolderFallsBackToTheTempFolder)
{
    EngineWideString folder;
    ASSERT_TRUE(CreateCrashFolder(EngineWideString(m_Folder.c_str()), folder));
    // rfind with position 0 matches at the start alone, so this checks the prefix; the rest of the
    // folder name is left open.
    EXPECT_EQ(W(folder).rfind(m_Folder + L"\\Crash_", 0), 0u);
    EXPECT_NE(GetFileAttributesW(folder.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);

    // An empty base and a drive that is not there both have to end in the temp folder. That path
    // already ends in a backslash, so the expected prefix has two in a row.
    for (const wchar_t* base : {L"", L"Q:\\no such drive"})
    {
        EngineWideString fallback;
        ASSERT_TRUE(CreateCrashFolder(EngineWideString(base), fallback)) << base;
        EXPECT_EQ(W(fallback).rfind(W(GetTempFolder()) + L"\\Crash_", 0), 0u) << W(fallback);
        // The fallback lies outside the test folder, so TearDown would not remove it.
        RemoveDirectoryW(fallback.c_str());
    }
}

TEST_F(CrashFileHelpersTest, CrashFolderThatCannotBeMadeUnderALongPathFallsBackToTheTempFolder)
{
    // Several hundred characters: more than a folder path may hold.
    std::wstring base = m_Folder;
    // Adds four names of 101 characters with their separators, 404 in all. Each name is short
    // enough by itself; it is the sum that goes past what CreateDirectoryW accepts.
    for (int part = 0; part < 4; ++part)
        base += L"\\" + std::wstring(100, wchar_t(L'a' + part));

    EngineWideString folder;
    ASSERT_TRUE(CreateCrashFolder(EngineWideString(base.c_str()), folder));

    EXPECT_EQ(W(folder).rfind(W(GetTempFolder()) + L"\\Crash_", 0), 0u) << W(folder);
    EXPECT_NE(GetFileAttributesW(folder.c_str()), INVALID_FILE_ATTRIBUTES);
    RemoveDirectoryW(folder.c_str());
}

// Neither new nor deeper exists beforehand, so the write has to create them. The empty file is
// read into the buffer that still holds the first text, which shows that a read replaces old
// contents and that an empty file is a success.
TEST_F(CrashFileHelpersTest, WholeFilesAreWrittenAndReadBack)
{
    EngineWideString path((m_Folder + L"\\new\\deeper\\report.json").c_str());
    ASSERT_TRUE(WriteWholeFile(path, EngineString("{\"a\":1}")));
    dynamic_array<uint8_t> bytes;
    ASSERT_TRUE(ReadWholeFile(path, bytes));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "{\"a\":1}");

    EngineWideString empty((m_Folder + L"\\empty.txt").c_str());
    ASSERT_TRUE(WriteWholeFile(empty, EngineString("")));
    EXPECT_TRUE(ReadWholeFile(empty, bytes));
    EXPECT_TRUE(bytes.empty());
}

TEST_F(CrashFileHelpersTest, ReadsRefuseLockedAndOversizedFiles)
{
    EngineWideString path((m_Folder + L"\\big.bin").c_str());
    ASSERT_TRUE(WriteWholeFile(path, EngineString(std::string(4096, 'x'), kMemString)));
    dynamic_array<uint8_t> bytes;
    // The limit is inclusive: a file of 4096 bytes is refused at 4095 and read at 4096. A refusal
    // leaves the buffer empty instead of holding the first part.
    EXPECT_FALSE(ReadWholeFile(path, bytes, 4095));
    EXPECT_TRUE(bytes.empty());
    EXPECT_TRUE(ReadWholeFile(path, bytes, 4096));

    // Share mode 0 makes every other attempt to open the file fail until this handle is closed.
    HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ReadWholeFile(path, bytes));
    CloseHandle(held);
}

// The parent of the target is an ordinary file, so the missing folder cannot be created and the
// write must report that.
TEST_F(CrashFileHelpersTest, WriteIntoAFolderThatCannotExistFails)
{
    ASSERT_TRUE(WriteTestFile(m_Folder + L"\\file", "x"));
    EXPECT_FALSE(WriteWholeFile(EngineWideString((m_Folder + L"\\file\\below.txt").c_str()), EngineString("y")));
}
} // namespace

namespace
{
class WholeFileWriteTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Folder = MakeTestFolder(L"WholeFileWrite");
        m_Path = EngineWideString((m_Folder + L"\\report.json").c_str());
        ASSERT_TRUE(WriteTestFile(m_Folder + L"\\report.json", "old report"));
    }
    void TearDown() override { RemoveTestFolder(m_Folder); }

    // Gives "<missing>" when the file cannot be read, so a comparison with the old text also
    // covers a file that is gone.
    std::string Contents() const
    {
        std::string text;
        return ReadTestFile(m_Folder + L"\\report.json", text) ? text : "<missing>";
    }

    std::wstring m_Folder;
    EngineWideString m_Path;
};

TEST_F(WholeFileWriteTest, TextTooLongForOneWriteIsRefusedBeforeTheOldFileIsTouched)
{
    // The length alone is refused: not one byte of the text is read.
    const char bytes[16] = {};
    // 0x100000000 is one more than a DWORD can hold, the type in which WriteFile takes its length.
    // Cut to 32 bits it would be 0, and the old report would be replaced by an empty file.
    EXPECT_FALSE(WriteWholeFile(m_Path, bytes, 0x100000000ull));
    EXPECT_EQ(Contents(), "old report");
}

TEST_F(WholeFileWriteTest, WriteThatFailsPartWayLeavesNoFile)
{
    // A text whose second page cannot be read: the write stops at the page boundary or fails.
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const size_t page = system.dwPageSize;
    char* text = static_cast<char*>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(text, nullptr);
    memset(text, 'n', page);
    DWORD old = 0;
    // The first page stays readable and the second does not, so a write of both cannot complete.
    // By then the old report has been given up, and what is left of the new one must not stay as
    // if it were whole.
    ASSERT_TRUE(VirtualProtect(text + page, page, PAGE_NOACCESS, &old));
    EXPECT_FALSE(WriteWholeFile(m_Path, text, 2 * page));
    VirtualFree(text, 0, MEM_RELEASE);
    EXPECT_EQ(Contents(), "<missing>");
    // "<missing>" could also mean a file that exists but cannot be read; this check rules that
    // out.
    EXPECT_EQ(GetFileAttributesW(m_Path.c_str()), INVALID_FILE_ATTRIBUTES);
}
} // namespace
