/*
 * Changes files and folders in place through Win32, after turning each path into its wide form.
 * Methods that take a plain path report success only by their return value, while those that take
 * an entry first refuse an overlong path and then record the outcome in the entry. Both write-time
 * setters share SetWriteTime, which opens the target just long enough to stamp it.
 */
#include "Runtime/VirtualFileSystem/LocalFileHandler.h"

#include "Core/LogOutput.h"
#include "Core/StringConversion.h"
#include "Core/Win32Utility.h"
#include "Runtime/VirtualFileSystem/LocalFileWin32.h"

// Changes in place, by path and on entries: attributes, new files and folders, copies, write times.

using namespace localfile;

bool LocalFileHandler::SetAttributes(const char* path, FileAttributeFlags mask, FileAttributeFlags values)
{
    const WidePath widePath(*this, path);
    const DWORD old = GetFileAttributesW(widePath.c_str());
    if (old == INVALID_FILE_ATTRIBUTES)
        return false;
    DWORD win32Mask = ToWin32Attributes(mask);
    DWORD win32Values = ToWin32Attributes(values);
    // The temporary attribute is meant for files, so for a folder it is dropped from both the mask
    // and the values, and its current state is kept.
    if (old & FILE_ATTRIBUTE_DIRECTORY)
    {
        win32Mask &= ~DWORD(FILE_ATTRIBUTE_TEMPORARY);
        win32Values &= ~DWORD(FILE_ATTRIBUTE_TEMPORARY);
    }
    // Bits outside the mask keep their old state. With old 0x21 (read-only, archive) and hidden,
    // 0x2, as mask and value, the result is 0x2 | 0x21 = 0x23.
    return SetFileAttributesW(widePath.c_str(), win32Values | (old & ~win32Mask)) != 0;
}

bool LocalFileHandler::SetReadOnly(const char* path, bool readOnly)
{
    const WidePath widePath(*this, path);
    const DWORD old = GetFileAttributesW(widePath.c_str());
    if (old == INVALID_FILE_ATTRIBUTES)
        return false;
    // Only the read-only bit changes: 0x20 becomes 0x21 when it is set and 0x20 again when it is
    // cleared.
    const DWORD updated = readOnly ? (old | FILE_ATTRIBUTE_READONLY) : (old & ~DWORD(FILE_ATTRIBUTE_READONLY));
    return SetFileAttributesW(widePath.c_str(), updated) != 0;
}

bool LocalFileHandler::CreateNewFile(const char* path)
{
    // CREATE_NEW makes the existence test and the creation one step, so an existing file gives
    // false and is never truncated. No sharing is granted while the handle is open.
    ScopedHandle file(CreateFileW(WidePath(*this, path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    return file.IsValid();
}

bool LocalFileHandler::Copy(const char* source, const char* destination)
{
    return CopyFileW(WidePath(*this, source).c_str(), WidePath(*this, destination).c_str(), TRUE) != 0;
}

bool LocalFileHandler::GetFreeDiskSpace(const char* path, uint64_t* available)
{
    // The path goes to Win32 as given: no absolute form, no separator change, no prefix.
    EngineWideString widePath(kMemDefault);
    ConvertUtf8ToWide(StringView(path), widePath);
    // This is the space available to the calling user, which a disk quota can make smaller than
    // the free space of the volume. On failure the caller's value is left as it was.
    ULARGE_INTEGER freeToCaller = {};
    if (!GetDiskFreeSpaceExW(widePath.c_str(), &freeToCaller, nullptr, nullptr))
    {
        LogPrintf("GetDiskFreeSpaceEx failed with err '%s'; path was %s\n", GetWin32ErrorText(GetLastError()).c_str(),
                  path);
        return false;
    }
    *available = freeToCaller.QuadPart;
    return true;
}

bool LocalFileHandler::CreateDirectory(FileEntry& entry)
{
    if (RefuseOverlongPath(entry))
        return false;
    const bool created = CreateDirectoryW(WidePath(*this, entry.GetPath()).c_str(), nullptr) != 0;
    // The outcome is recorded straight after the call, while the thread's last error still belongs
    // to it. An existing folder counts as a failure here.
    entry.SetError(RecordAndMapLastError(created));
    return created;
}

namespace
{
bool SetWriteTime(LocalFileHandler& handler, FileEntry& entry, const FILETIME& time)
{
    // Backup semantics are needed to open a folder, so the write time of folders can be set too.
    // The access is limited to attributes and all sharing is allowed, so that a file in use
    // elsewhere can usually still be stamped.
    ScopedHandle file(CreateFileW(WidePath(handler, entry.GetPath()).c_str(), FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    entry.SetError(handler.RecordAndMapLastError(file.IsValid()));
    if (!file.IsValid())
        return false;
    // The two null arguments leave the creation and last access times unchanged. The result
    // recorded next replaces that of the opening.
    const bool set = SetFileTime(file.Get(), nullptr, nullptr, &time) != 0;
    entry.SetError(handler.RecordAndMapLastError(set));
    return set;
}
} // namespace

bool LocalFileHandler::SetLastWriteTimeToNow(FileEntry& entry)
{
    if (RefuseOverlongPath(entry))
        return false;
    FILETIME now;
    // The system time is in UTC, as SetFileTime expects, so no time zone conversion is needed.
    GetSystemTimeAsFileTime(&now);
    return SetWriteTime(*this, entry, now);
}

bool LocalFileHandler::SetLastWriteTime(FileEntry& entry, uint64_t ticks)
{
    if (RefuseOverlongPath(entry))
        return false;
    return SetWriteTime(*this, entry, TicksToFileTime(ticks));
}
