/*
 * Answers questions about files and folders, mainly from their attributes. The queries by path
 * return a bare bool, where false can also mean that nothing was found. The queries on entries
 * refuse an overlong path first, then record the lookup's result in the thread's slot and in the
 * entry. Stat fills a record and returns a mask that tells whether the size was included, and
 * IsInUse walks a folder tree through Enumerate.
 */
#include "Runtime/VirtualFileSystem/LocalFileHandler.h"

#include "Core/Win32Utility.h"
#include "Runtime/VirtualFileSystem/LocalFileWin32.h"

// Queries by path and on entries.

using namespace localfile;

bool LocalFileHandler::Exists(const char* path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    // The temporary WidePath lives until the end of the full expression, so its text stays valid
    // during the call.
    return GetAttributes(WidePath(*this, path).c_str(), data);
}

bool LocalFileHandler::IsDirectory(const char* path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    return GetAttributes(WidePath(*this, path).c_str(), data) && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool LocalFileHandler::IsFile(const char* path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    // A missing path gives false here and in IsDirectory, so one is not the opposite of the other.
    return GetAttributes(WidePath(*this, path).c_str(), data) && !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool LocalFileHandler::IsReadOnly(const char* path)
{
    const DWORD attributes = GetFileAttributesW(WidePath(*this, path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

bool LocalFileHandler::IsHidden(FileEntry& entry)
{
    if (RefuseOverlongPath(entry))
        return false;
    WIN32_FILE_ATTRIBUTE_DATA data;
    const bool found = GetAttributes(WidePath(*this, entry.GetPath()).c_str(), data);
    // The recorded error lets a caller tell a visible file from a missing one, as both return
    // false.
    entry.SetError(RecordAndMapLastError(found));
    return found && (data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN);
}

bool LocalFileHandler::IsSymLink(FileEntry& entry)
{
    if (RefuseOverlongPath(entry))
        return false;
    const WidePath path(*this, entry.GetPath());
    WIN32_FILE_ATTRIBUTE_DATA data;
    const bool found = GetAttributes(path.c_str(), data);
    entry.SetError(RecordAndMapLastError(found));
    return found && IsSymbolicLinkPath(path.c_str(), data.dwFileAttributes);
}

uint64_t LocalFileHandler::GetLastWriteTime(FileEntry& entry)
{
    if (RefuseOverlongPath(entry))
        return 0;
    WIN32_FILE_ATTRIBUTE_DATA data;
    const bool found = GetAttributes(WidePath(*this, entry.GetPath()).c_str(), data);
    entry.SetError(RecordAndMapLastError(found));
    // Zero stands for a failed lookup; the entry's error says why.
    return found ? FileTimeToTicks(data.ftLastWriteTime) : 0;
}

FileInfoMask LocalFileHandler::Stat(FileEntry& entry, FileInfo& info, FileInfoMask wanted)
{
    if (RefuseOverlongPath(entry))
        return 0;
    const WidePath path(*this, entry.GetPath());
    WIN32_FILE_ATTRIBUTE_DATA data;
    const bool found = GetAttributes(path.c_str(), data);
    entry.SetError(RecordAndMapLastError(found));
    // Nothing in info has been changed at this point.
    if (!found)
        return 0;

    const bool isLink = IsSymbolicLinkPath(path.c_str(), data.dwFileAttributes);
    // Keeps the upper four bits and rebuilds the lower ones: 0xA3 starts again from 0xA0.
    uint8_t flags = info.flags & 0xF0;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        flags |= kFileInfoDirectory;
    if (isLink)
        flags |= kFileInfoSymbolicLink;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN)
        flags |= kFileInfoHidden;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
        flags |= kFileInfoReadOnly;
    info.flags = flags;
    info.lastWriteTime = FileTimeToTicks(data.ftLastWriteTime);
    // Leaves info.size as it was and spares a link the lookup of its target.
    if ((wanted & kFileInfoMaskSize) == 0)
        return kFileInfoFilledWithoutSize;

    if (isLink)
    {
        // The attributes of a link describe the link itself, so the size is asked from its target.
        uint64_t size = 0;
        const bool ok = GetLinkTargetSize(path.c_str(), size);
        entry.SetError(RecordAndMapLastError(ok));
        info.size = size;
    }
    else
    {
        info.size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }
    return kFileInfoFilledWithSize;
}

bool LocalFileHandler::IsInUse(const char* path)
{
    const WidePath widePath(*this, path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    // A path that does not exist is not in use.
    if (!GetAttributes(widePath.c_str(), data))
        return false;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    {
        // A folder link is not entered: its target is not part of this folder, and a cycle of
        // links would never end.
        if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            return false;
        FileInfoList children;
        Enumerate(path, children, false, nullptr, 0);
        for (uint64_t i = 0; i < children.size(); ++i)
        {
            // The first child in use settles the answer for the whole folder.
            if (IsInUse(children[i].path))
                return true;
        }
        return false;
    }
    // Sharing 0 asks for exclusive access, which Win32 refuses while another handle has the file
    // open for reading or writing. The handle closes again on return.
    ScopedHandle file(
        CreateFileW(widePath.c_str(), FILE_GENERIC_READ | FILE_GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr));
    return !file.IsValid();
}
