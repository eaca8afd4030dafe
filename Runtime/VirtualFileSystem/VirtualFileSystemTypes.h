#pragma once

#include "Core/DynamicArray.h"
#include "Core/MemoryLabel.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// Paths of the file system are UTF-8 with "/" separators, at most this many bytes; buffers hold
// one more for the terminator.
constexpr size_t kMaxPathBytes = 1039;
constexpr size_t kPathBufferBytes = kMaxPathBytes + 1;

constexpr MemoryLabel kMemFileSystem{62};

// The error an entry keeps from its last operation.
enum class FileError : uint32_t
{
    Success = 0,
    NotFound = 2,
    AlreadyExists = 7,
    AccessDenied = 9, // also sharing and lock violations
    NotSameDevice = 10,
    OutOfMemory = 12,
    Other = 14,
    NotSupported = 15,
};

// Win32 error codes the file system maps or sets itself (the values of the Win32 headers, so that
// the mapping stays portable).
constexpr uint32_t kWin32ErrorFileNotFound = 2;
constexpr uint32_t kWin32ErrorPathNotFound = 3;
constexpr uint32_t kWin32ErrorAccessDenied = 5;
constexpr uint32_t kWin32ErrorNotEnoughMemory = 8;
constexpr uint32_t kWin32ErrorNotSameDevice = 17;
constexpr uint32_t kWin32ErrorSharingViolation = 32;
constexpr uint32_t kWin32ErrorLockViolation = 33;
constexpr uint32_t kWin32ErrorNotSupported = 50;
constexpr uint32_t kWin32ErrorAlreadyExists = 183;
constexpr uint32_t kWin32ErrorFilenameExceedsRange = 206;

FileError MapWin32ErrorToFileError(uint32_t win32Error);

enum class FileOpenMode : int32_t
{
    Read = 0,
    Write = 1,     // create or truncate
    ReadWrite = 2, // open or create
    Append = 3,    // open or create, positioned at the end
};

enum class FileSeekOrigin : int32_t
{
    Begin = 1,
    Current = 2,
    End = 3,
};

// FileOpenFlags (u16). The first three only matter as attributes of a file that Open creates.
using FileOpenFlags = uint16_t;
constexpr FileOpenFlags kFileOpenTemporary = 0x01;
constexpr FileOpenFlags kFileOpenNotContentIndexed = 0x02;
constexpr FileOpenFlags kFileOpenHidden = 0x04;
constexpr FileOpenFlags kFileOpenPositioned = 0x20; // Read, ReadAt, Seek and GetPosition refuse without it
constexpr FileOpenFlags kFileOpenAsyncReads = 0x40;

// FileAttributeFlags: mask and values of SetAttributes; other bits have no effect.
using FileAttributeFlags = uint32_t;
constexpr FileAttributeFlags kFileAttributeTemporary = 1;
constexpr FileAttributeFlags kFileAttributeNotContentIndexed = 2;
constexpr FileAttributeFlags kFileAttributeHidden = 4;

// FileInfo::flags; the upper four bits belong to the caller and are never changed.
constexpr uint8_t kFileInfoDirectory = 0x1;
constexpr uint8_t kFileInfoSymbolicLink = 0x2;
constexpr uint8_t kFileInfoHidden = 0x4;
constexpr uint8_t kFileInfoReadOnly = 0x8;

struct FileInfo
{
    uint64_t size;          // bytes
    uint64_t lastWriteTime; // ticks of 100 ns since 0001-01-01
    uint8_t flags;
    char path[kPathBufferBytes]; // filled by Enumerate only
};

// The fields Stat is asked for and the fields it filled.
using FileInfoMask = uint16_t;
constexpr FileInfoMask kFileInfoMaskSize = 0x100;
constexpr FileInfoMask kFileInfoFilledWithoutSize = 0x2F4;
constexpr FileInfoMask kFileInfoFilledWithSize = 0x3F4;

using EnumerateFlags = uint32_t;
constexpr EnumerateFlags kEnumerateSkipHiddenFiles = 0x02;
constexpr EnumerateFlags kEnumerateSkipHiddenFolders = 0x04;
constexpr EnumerateFlags kEnumerateSkipVisibleFiles = 0x08;
constexpr EnumerateFlags kEnumerateSkipVisibleFolders = 0x10;
constexpr EnumerateFlags kEnumerateSkipSpecialNames = 0x20; // ".x", "cvs", "x~", generated project files
constexpr EnumerateFlags kEnumerateSkipTmpFiles = 0x40;
constexpr EnumerateFlags kEnumerateSumSizesOnly = 0x80; // add file sizes to the total, list nothing

// The records of an enumeration, in blocks of 32 so that a record never moves once written.
class FileInfoList
{
public:
    static constexpr uint64_t kBlockRecords = 32;

    explicit FileInfoList(MemoryLabel label = kMemDefault) : m_Label(label), m_Blocks(label) {}

    uint64_t size() const { return m_Count; }
    FileInfo& operator[](uint64_t index) { return m_Blocks[index / kBlockRecords][index % kBlockRecords]; }
    const FileInfo& operator[](uint64_t index) const { return m_Blocks[index / kBlockRecords][index % kBlockRecords]; }
    FileInfo& push_back(const FileInfo& info);

private:
    uint64_t m_Count = 0;
    MemoryLabel m_Label;
    dynamic_array<dynamic_array<FileInfo>> m_Blocks;
};

// The open file of an entry. The position is the entry's own: every read and write is a
// positioned call at it, and it is only ever read and written with atomic exchanges.
struct FileHandleBlock
{
    void* handle; // Win32 HANDLE, INVALID_HANDLE_VALUE until the file is opened
    std::atomic<int64_t> position;
};

// Win32 file times count from 1601; the file system counts from 0001-01-01.
constexpr uint64_t kFileTimeToTicksOffset = 0x701CE1722770000ull;

// A size converted to a signed position. A value that does not fit raises a log record and goes on
// with the wrapped value.
int64_t CastFileSizeToPosition(uint64_t size);
