/*
 * Maps Win32 errors to the file system's own, stores enumeration records in blocks and turns file
 * sizes into signed positions.
 */
#include "Runtime/VirtualFileSystem/VirtualFileSystemTypes.h"

#include "Core/LogRecord.h"

#include <cstring>

FileError MapWin32ErrorToFileError(uint32_t win32Error)
{
    switch (win32Error)
    {
    case 0:
        return FileError::Success;
    case kWin32ErrorFileNotFound:
    case kWin32ErrorPathNotFound:
        return FileError::NotFound;
    case kWin32ErrorAlreadyExists:
        return FileError::AlreadyExists;
    case kWin32ErrorAccessDenied:
    case kWin32ErrorSharingViolation:
    case kWin32ErrorLockViolation:
        return FileError::AccessDenied;
    case kWin32ErrorNotSameDevice:
        return FileError::NotSameDevice;
    case kWin32ErrorNotEnoughMemory:
        return FileError::OutOfMemory;
    case kWin32ErrorNotSupported:
        return FileError::NotSupported;
    // Codes without a case, such as kWin32ErrorFilenameExceedsRange, end up here.
    default:
        return FileError::Other;
    }
}

FileInfo& FileInfoList::push_back(const FileInfo& info)
{
    // A new block starts at counts 0, 32, 64 and so on. Its full capacity is reserved at once, so
    // appending to it needs no reallocation.
    if (m_Count % kBlockRecords == 0)
    {
        dynamic_array<FileInfo> block(m_Label);
        block.reserve(kBlockRecords);
        m_Blocks.push_back(std::move(block));
    }
    dynamic_array<FileInfo>& block = m_Blocks.back();
    block.push_back(info);
    ++m_Count;
    return block.back();
}

int64_t CastFileSizeToPosition(uint64_t size)
{
    // INT64_MAX itself still fits; one more logs a record and comes back as INT64_MIN.
    if (size > uint64_t(INT64_MAX))
        RaiseLogRecord("Value cannot be stored by type cast target: exceeds maximum representable value. Result will "
                       "be truncated.");
    return int64_t(size);
}
