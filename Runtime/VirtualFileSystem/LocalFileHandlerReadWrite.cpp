/*
 * Opens a Win32 handle for an entry and reads and writes at explicit offsets. Open attaches a
 * block that holds the handle and an atomic position, and Close releases it. Read and ReadAt go
 * through PositionedRead and then store the new position; Write passes the current position to
 * WriteAt, which does the same. Large requests are split into pieces of at most kMaxPiece bytes.
 * An entry opened without kFileOpenPositioned reports position -1, which makes Write append, while
 * Read, ReadAt and Seek refuse.
 */
#include "Runtime/VirtualFileSystem/LocalFileHandler.h"

#include "Runtime/VirtualFileSystem/LocalFileWin32.h"

#include <algorithm>
#include <atomic>
#include <memory>

// Opening, closing, reading and writing: positioned, the Win32 file pointer is not used.

using namespace localfile;

bool LocalFileHandler::Open(FileEntry& entry, FileOpenMode mode, uint32_t unused, FileOpenFlags flags)
{
    // An entry that is already open keeps its handle, mode and flags, even if the new arguments
    // differ.
    if (entry.GetOpenFile() != nullptr)
        return true;
    if (RefuseOverlongPath(entry))
        return false;
    entry.SetOpenFlags(flags);
    auto block = std::make_unique<FileHandleBlock>();
    block->handle = INVALID_HANDLE_VALUE;
    block->position.store(0);
    // The raw pointer is taken before the move leaves block empty; from then on the entry owns the
    // block.
    FileHandleBlock* file = block.get();
    entry.AttachOpenFile(std::move(block));

    DWORD access, sharing, disposition;
    switch (mode)
    {
    case FileOpenMode::Read:
        // Readers let others read, write, rename and delete the file meanwhile.
        access = FILE_GENERIC_READ, sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        disposition = OPEN_EXISTING;
        break;
    case FileOpenMode::Write:
        // Empties an existing file and shares it with nobody.
        access = FILE_GENERIC_WRITE, sharing = 0, disposition = CREATE_ALWAYS;
        break;
    case FileOpenMode::ReadWrite:
        // OPEN_ALWAYS keeps existing contents and creates a missing file. Others may read but not
        // write.
        access = FILE_GENERIC_READ | FILE_GENERIC_WRITE, sharing = FILE_SHARE_READ, disposition = OPEN_ALWAYS;
        break;
    case FileOpenMode::Append:
        access = FILE_GENERIC_WRITE, sharing = 0, disposition = OPEN_ALWAYS;
        break;
    default:
        // Bound, counted as open, but every read and write refuses the invalid handle.
        AttachEntry(entry);
        return true;
    }
    // The three attribute bits of the open flags have the values of the attribute flags.
    const DWORD attributes =
        ToWin32Attributes(flags & (kFileOpenTemporary | kFileOpenNotContentIndexed | kFileOpenHidden));

    const WidePath path(*this, entry.GetPath());
    file->handle = CreateFileW(path.c_str(), access, sharing, nullptr, disposition, attributes, nullptr);
    const bool opened = file->handle != INVALID_HANDLE_VALUE;
    entry.SetError(RecordAndMapLastError(opened));
    if (!opened)
    {
        // Without this the entry would look open, and the next Open would return true at once.
        entry.ReleaseOpenFile();
        return false;
    }
    // Without positioned access the entry has no position and every write appends anyway.
    if (mode == FileOpenMode::Append && (flags & kFileOpenPositioned))
        Seek(entry, 0, FileSeekOrigin::End);
    AttachEntry(entry);
    return true;
}

bool LocalFileHandler::Close(FileEntry& entry)
{
    FileHandleBlock* file = entry.GetOpenFile();
    if (file == nullptr)
        return true;
    bool closed = true;
    // An entry bound by the default case of Open has a block but no handle to close.
    if (file->handle != INVALID_HANDLE_VALUE)
    {
        closed = CloseHandle(file->handle) != 0;
        entry.SetError(RecordAndMapLastError(closed));
    }
    // The block goes even if CloseHandle failed, so the entry can be opened again.
    entry.ReleaseOpenFile();
    return closed;
}

namespace
{
bool HasValidHandle(const FileEntry& entry)
{
    const FileHandleBlock* file = entry.GetOpenFile();
    return file != nullptr && file->handle != INVALID_HANDLE_VALUE;
}
} // namespace

bool LocalFileHandler::PositionedRead(FileEntry& entry, uint64_t offset, uint64_t count, void* buffer, uint64_t* read)
{
    // A refused call leaves *read untouched, and a count of zero is refused too.
    if (!HasValidHandle(entry) || count == 0)
        return false;
    *read = 0;
    HANDLE handle = entry.GetOpenFile()->handle;
    while (*read < count)
    {
        const uint64_t position = offset + *read;
        const DWORD piece = DWORD(std::min(count - *read, kMaxPiece));
        OVERLAPPED overlapped = {};
        // The offset is split into 32-bit halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
        overlapped.Offset = DWORD(position);
        overlapped.OffsetHigh = DWORD(position >> 32);
        DWORD pieceRead = 0;
        // With an explicit offset, a read that starts at the end of the file fails with
        // ERROR_HANDLE_EOF and ends here.
        if (!ReadFile(handle, static_cast<char*>(buffer) + *read, piece, &pieceRead, &overlapped))
        {
            entry.SetError(RecordAndMapLastError(false));
            return false;
        }
        *read += pieceRead;
        if (pieceRead < piece)
            break; // end of file
    }
    // A short read is a success: 100 bytes wanted with 40 left gives true and *read 40, so callers
    // must check *read.
    return *read > 0;
}

bool LocalFileHandler::Read(FileEntry& entry, uint64_t count, void* buffer, uint64_t* read, int32_t unused)
{
    if ((entry.GetOpenFlags() & kFileOpenPositioned) == 0)
        return false;
    // This can be -1 here only for an invalid handle, which PositionedRead refuses before it uses
    // the offset.
    const int64_t position = GetPosition(entry);
    if (!PositionedRead(entry, uint64_t(position), count, buffer, read))
        return false;
    entry.GetOpenFile()->position.exchange(position + int64_t(*read));
    return true;
}

bool LocalFileHandler::ReadAt(FileEntry& entry, uint64_t offset, uint64_t count, void* buffer, uint64_t* read,
                              int32_t unused)
{
    if ((entry.GetOpenFlags() & kFileOpenPositioned) == 0)
        return false;
    if (!PositionedRead(entry, offset, count, buffer, read))
        return false;
    // Moves the position as well: 20 bytes read at offset 100 leave it at 120, where the next Read
    // goes on.
    entry.GetOpenFile()->position.exchange(int64_t(offset + *read));
    return true;
}

bool LocalFileHandler::WriteAt(FileEntry& entry, uint64_t offset, uint64_t count, const void* buffer, uint64_t* written)
{
    if (!HasValidHandle(entry))
        return false;
    *written = 0;
    HANDLE handle = entry.GetOpenFile()->handle;
    // An entry without a position (-1) appends every piece.
    const bool appendAll = offset == UINT64_MAX;
    while (*written < count)
    {
        // When appending, this sum wraps around, but the test below never looks at it then.
        const uint64_t position = offset + *written;
        const DWORD piece = DWORD(std::min(count - *written, kMaxPiece));
        OVERLAPPED overlapped = {};
        // The size is asked again for each piece, because the piece before may have made the file
        // longer. In a file of 100 bytes, a write at 100 appends and one at 40 overwrites.
        if (appendAll || position == GetSize(entry))
        {
            // Both words at 0xFFFFFFFF make Win32 write at the end of the file.
            overlapped.Offset = 0xFFFFFFFFu;
            overlapped.OffsetHigh = 0xFFFFFFFFu;
        }
        else
        {
            overlapped.Offset = DWORD(position);
            overlapped.OffsetHigh = DWORD(position >> 32);
        }
        DWORD pieceWritten = 0;
        if (!WriteFile(handle, static_cast<const char*>(buffer) + *written, piece, &pieceWritten, &overlapped))
        {
            entry.SetError(RecordAndMapLastError(false));
            return false;
        }
        *written += pieceWritten;
        if (pieceWritten < piece)
            break;
    }
    // A short write is a failure: *written tells how far it got, and the position stays where it
    // was.
    if (*written != count)
        return false;
    entry.GetOpenFile()->position.exchange(int64_t(offset + *written));
    return true;
}

bool LocalFileHandler::Write(FileEntry& entry, uint64_t count, const void* buffer, uint64_t* written)
{
    // Position -1 converts to UINT64_MAX, the value that makes WriteAt append.
    return WriteAt(entry, uint64_t(GetPosition(entry)), count, buffer, written);
}

bool LocalFileHandler::Seek(FileEntry& entry, int64_t offset, FileSeekOrigin origin)
{
    if ((entry.GetOpenFlags() & kFileOpenPositioned) == 0 || !HasValidHandle(entry))
        return false;
    std::atomic<int64_t>& position = entry.GetOpenFile()->position;
    int64_t target = position.load();
    switch (origin)
    {
    case FileSeekOrigin::Begin:
        target = offset;
        break;
    case FileSeekOrigin::Current:
        // Added as unsigned values, because signed overflow would be undefined.
        target = int64_t(uint64_t(target) + uint64_t(offset));
        break;
    case FileSeekOrigin::End:
        target = int64_t(uint64_t(CastFileSizeToPosition(GetSize(entry))) + uint64_t(offset));
        break;
    }
    // A target before the start is held at 0: position 10 with offset -30 gives -20, so 0. A
    // target past the end is kept.
    position.exchange(target < 0 ? 0 : target);
    return true;
}

int64_t LocalFileHandler::GetPosition(FileEntry& entry)
{
    if ((entry.GetOpenFlags() & kFileOpenPositioned) == 0 || !HasValidHandle(entry))
        return -1;
    return entry.GetOpenFile()->position.load();
}

bool LocalFileHandler::SetLength(FileEntry& entry, uint64_t length)
{
    if (!HasValidHandle(entry))
        return false;
    HANDLE handle = entry.GetOpenFile()->handle;
    LARGE_INTEGER zero = {}, saved = {}, target = {};
    target.QuadPart = int64_t(length);
    // SetEndOfFile cuts or extends the file at the Win32 file pointer, so the pointer is saved,
    // then moved, and only then used.
    const bool ok = SetFilePointerEx(handle, zero, &saved, FILE_CURRENT) &&
                    SetFilePointerEx(handle, target, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
    entry.SetError(RecordAndMapLastError(ok));
    // Restored after the error is recorded, since this call could change the last error. The
    // entry's own position is not adjusted to the new length.
    SetFilePointerEx(handle, saved, nullptr, FILE_BEGIN);
    return ok;
}

uint64_t LocalFileHandler::GetSize(FileEntry& entry)
{
    if (HasValidHandle(entry))
    {
        LARGE_INTEGER size = {};
        // The handle is asked first; if that fails, the lookup by path below takes over.
        if (GetFileSizeEx(entry.GetOpenFile()->handle, &size))
            return uint64_t(size.QuadPart);
    }
    if (RefuseOverlongPath(entry))
        return 0;
    const WidePath path(*this, entry.GetPath());
    WIN32_FILE_ATTRIBUTE_DATA data;
    const bool found = GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data);
    entry.SetError(RecordAndMapLastError(found));
    // Zero can also mean an empty file; the entry's error tells the two apart.
    if (!found)
        return 0;
    if (IsSymbolicLinkPath(path.c_str(), data.dwFileAttributes))
    {
        uint64_t size = 0;
        const bool ok = GetLinkTargetSize(path.c_str(), size);
        entry.SetError(RecordAndMapLastError(ok));
        return size;
    }
    return (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}
