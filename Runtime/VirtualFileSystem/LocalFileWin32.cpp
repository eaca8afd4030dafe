/*
 * Converts times and attribute flags between the file system's forms and those of Win32, and
 * answers questions about links, sizes and attributes by path. Nothing is remembered between
 * calls: a handle opened here lives in a ScopedHandle for one call, and a failed Win32 call comes
 * back as false.
 */
#include "Runtime/VirtualFileSystem/LocalFileWin32.h"

#include "Core/Win32Utility.h"

namespace localfile
{
uint64_t FileTimeToTicks(const FILETIME& time)
{
    // The high half is widened before the shift, or its bits would be lost: high 1 and low 5 give
    // 0x100000005 before the offset is added.
    return ((uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime) + kFileTimeToTicksOffset;
}

FILETIME TicksToFileTime(uint64_t ticks)
{
    // Ticks below the offset lie before 1601 and would wrap, since the subtraction is unsigned.
    const uint64_t value = ticks - kFileTimeToTicksOffset;
    FILETIME time;
    time.dwLowDateTime = DWORD(value);
    time.dwHighDateTime = DWORD(value >> 32);
    return time;
}

bool IsSymbolicLinkPath(const wchar_t* path, DWORD attributes)
{
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return false;
    // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself instead of its target, and Win32 opens a
    // directory only with FILE_FLAG_BACKUP_SEMANTICS.
    ScopedHandle file(CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
    if (!file.IsValid())
        return false;
    FILE_ATTRIBUTE_TAG_INFO tagInfo = {};
    if (!GetFileInformationByHandleEx(file.Get(), FileAttributeTagInfo, &tagInfo, sizeof tagInfo))
        return false;
    // The attributes are tested again on the open handle, because the path may have changed since
    // the caller read them.
    return (tagInfo.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (tagInfo.ReparseTag & kNameSurrogateBit) != 0;
}

bool GetLinkTargetSize(const wchar_t* path, uint64_t& size)
{
    ScopedHandle file(
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    LARGE_INTEGER value = {};
    if (!file.IsValid() || !GetFileSizeEx(file.Get(), &value))
        return false;
    size = uint64_t(value.QuadPart);
    return true;
}

bool GetAttributes(const wchar_t* path, WIN32_FILE_ATTRIBUTE_DATA& data)
{
    return GetFileAttributesExW(path, GetFileExInfoStandard, &data) != 0;
}

DWORD ToWin32Attributes(FileAttributeFlags flags)
{
    DWORD attributes = 0;
    if (flags & kFileAttributeTemporary)
        attributes |= FILE_ATTRIBUTE_TEMPORARY;
    if (flags & kFileAttributeNotContentIndexed)
        attributes |= FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (flags & kFileAttributeHidden)
        attributes |= FILE_ATTRIBUTE_HIDDEN;
    return attributes;
}
} // namespace localfile
