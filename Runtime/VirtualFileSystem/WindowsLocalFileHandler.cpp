#include "Runtime/VirtualFileSystem/WindowsLocalFileHandler.h"

#include "Core/LogOutput.h"
#include "Core/PathNameUtility.h"
#include "Core/StringConversion.h"
#include "Core/Win32Utility.h"
#include "PlatformDependent/Win/Modules/NativeKernel/Source/Threads/KernelThread.h"
#include "Runtime/VirtualFileSystem/VirtualFileSystem.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#undef CreateDirectory
#undef GetCurrentDirectory

// The Win32 bodies of LocalFileHandler's disk operations, and the Windows handler itself. Every
// path reaches Win32 through ToWidePath.

namespace
{
// From this many bytes on a path needs the "\\?\" form.
constexpr uint64_t kLongPathThreshold = 248;
// Delete and move retry sharing and access failures, which are often transient.
constexpr int kRetryAttempts = 5;
constexpr double kRetryDelaySeconds = 0.01;
// Win32 reads and writes take 32-bit counts.
constexpr uint64_t kMaxPiece = 0xFFFFFFFFu;
constexpr DWORD kNameSurrogateBit = 0x20000000;

struct WidePath
{
    WidePath(LocalFileHandler& handler, const char* path) { handler.ToWidePath(path, text); }
    const wchar_t* c_str() const { return text.c_str(); }
    EngineWideString text{kMemDefault};
};

uint64_t FileTimeToTicks(const FILETIME& time)
{
    return ((uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime) + kFileTimeToTicksOffset;
}

FILETIME TicksToFileTime(uint64_t ticks)
{
    const uint64_t value = ticks - kFileTimeToTicksOffset;
    FILETIME time;
    time.dwLowDateTime = DWORD(value);
    time.dwHighDateTime = DWORD(value >> 32);
    return time;
}

bool StartsWith(const wchar_t* text, const wchar_t* prefix)
{
    return wcsncmp(text, prefix, wcslen(prefix)) == 0;
}

// A name surrogate reparse point: symbolic links and junctions.
bool IsSymbolicLinkPath(const wchar_t* path, DWORD attributes)
{
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return false;
    ScopedHandle file(CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
    if (!file.IsValid())
        return false;
    FILE_ATTRIBUTE_TAG_INFO tagInfo = {};
    if (!GetFileInformationByHandleEx(file.Get(), FileAttributeTagInfo, &tagInfo, sizeof tagInfo))
        return false;
    return (tagInfo.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (tagInfo.ReparseTag & kNameSurrogateBit) != 0;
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

void ClearReadOnly(const wchar_t* path)
{
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(path, attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
}

bool EndsWithIgnoreAsciiCase(const char* name, size_t length, const char* suffix)
{
    const size_t suffixLength = strlen(suffix);
    return length >= suffixLength &&
           CompareIgnoreAsciiCase(StringView(name + length - suffixLength, suffixLength), suffix) == 0;
}

bool EndsWith(const char* name, size_t length, const char* suffix)
{
    const size_t suffixLength = strlen(suffix);
    return length >= suffixLength && memcmp(name + length - suffixLength, suffix, suffixLength) == 0;
}

// Names that tools and version control leave behind.
bool IsSpecialName(const char* name)
{
    const size_t length = strlen(name);
    return name[0] == '.' || CompareIgnoreAsciiCase(StringView(name, length), "cvs") == 0 ||
           EndsWith(name, length, "~") || EndsWith(name, length, ".gen.csproj") ||
           EndsWith(name, length, ".Analyzers.gen.props");
}

EngineString ConvertFolderPath(const wchar_t* path)
{
    EngineString utf8 = ConvertWideToUtf8(path);
    ConvertToForwardSlashes(utf8.data_writable(), utf8.size());
    return utf8;
}
} // namespace

// --- error slot -----------------------------------------------------------------------------

LocalFileHandler::LocalFileHandler() : m_TlsIndex(TLS_OUT_OF_INDEXES)
{
    m_TlsIndex = TlsAlloc();
    if (m_TlsIndex == TLS_OUT_OF_INDEXES)
    {
        LogPrintf("LocalFileHandler: no thread-local slot is left for the file error\n");
        abort();
    }
    m_StartupRecord =
        StartupRecord{-1000000, &m_TlsIndex, nullptr, &LocalFileHandler::ReallocateTlsIndex, false, nullptr, nullptr};
    LinkStartupRecord(GetStartupList(), &m_StartupRecord);
}

LocalFileHandler::~LocalFileHandler()
{
    UnlinkStartupRecord(GetStartupList(), &m_StartupRecord);
    if (m_TlsIndex != TLS_OUT_OF_INDEXES)
    {
        TlsFree(m_TlsIndex);
        m_TlsIndex = TLS_OUT_OF_INDEXES;
    }
}

void LocalFileHandler::ReallocateTlsIndex(void* tlsIndexAddress, StartupRecord* record)
{
    uint32_t& index = *static_cast<uint32_t*>(tlsIndexAddress);
    TlsFree(index);
    index = TlsAlloc();
    if (index == TLS_OUT_OF_INDEXES)
    {
        LogPrintf("LocalFileHandler: no thread-local slot is left for the file error\n");
        abort();
    }
}

uint32_t LocalFileHandler::RecordLastError(bool ok)
{
    const uint32_t value = ok ? 0 : GetLastError();
    TlsSetValue(m_TlsIndex, reinterpret_cast<void*>(uintptr_t(value)));
    return value;
}

uint32_t LocalFileHandler::GetLastNativeError()
{
    return uint32_t(uintptr_t(TlsGetValue(m_TlsIndex)));
}

bool LocalFileHandler::RefuseOverlongPath(FileEntry& entry)
{
    if (!entry.IsPathTooLong())
        return false;
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    entry.SetError(RecordAndMapLastError(false));
    return true;
}

// --- paths ----------------------------------------------------------------------------------

void LocalFileHandler::ToWidePath(const char* path, EngineWideString& out)
{
    if (path == nullptr || path[0] == '\0')
    {
        out.clear();
        return;
    }
    const EngineString absolute = ToAbsolutePath(path);
    ConvertUtf8ToWide(absolute, out);
    wchar_t* units = out.data_writable();
    for (uint64_t i = 0; i < out.size(); ++i)
    {
        if (units[i] == L'/')
            units[i] = L'\\';
    }
    if (absolute.size() < kLongPathThreshold || StartsWith(out.c_str(), L"\\\\?\\") ||
        StartsWith(out.c_str(), L"\\\\.\\"))
        return;

    // The prefixed form turns off Win32's own path handling, so the path must already be
    // absolute with "." and ".." resolved: GetFullPathNameW does that for relative, rooted and
    // UNC paths alike.
    const DWORD needed = GetFullPathNameW(out.c_str(), 0, nullptr, nullptr);
    EngineWideString full(kMemDefault);
    if (needed != 0)
    {
        full.resize(needed);
        const DWORD written = GetFullPathNameW(out.c_str(), needed, full.data_writable(), nullptr);
        full.resize(written != 0 && written < needed ? written : 0);
    }
    if (full.empty())
        full = out;

    EngineWideString prefixed(kMemDefault);
    if (StartsWith(full.c_str(), L"\\\\"))
    {
        prefixed.append(L"\\\\?\\UNC\\");
        prefixed.append(full.c_str() + 2, full.size() - 2);
    }
    else
    {
        prefixed.append(L"\\\\?\\");
        prefixed.append(full.c_str(), full.size());
    }
    out = prefixed;
}

// --- opening and closing --------------------------------------------------------------------

bool LocalFileHandler::Open(FileEntry& entry, FileOpenMode mode, uint32_t unused, FileOpenFlags flags)
{
    if (entry.GetOpenFile() != nullptr)
        return true;
    if (RefuseOverlongPath(entry))
        return false;
    entry.SetOpenFlags(flags);
    auto block = std::make_unique<FileHandleBlock>();
    block->handle = INVALID_HANDLE_VALUE;
    block->position.store(0);
    FileHandleBlock* file = block.get();
    entry.AttachOpenFile(std::move(block));

    DWORD access, sharing, disposition;
    switch (mode)
    {
    case FileOpenMode::Read:
        access = FILE_GENERIC_READ, sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        disposition = OPEN_EXISTING;
        break;
    case FileOpenMode::Write:
        access = FILE_GENERIC_WRITE, sharing = 0, disposition = CREATE_ALWAYS;
        break;
    case FileOpenMode::ReadWrite:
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
    if (file->handle != INVALID_HANDLE_VALUE)
    {
        closed = CloseHandle(file->handle) != 0;
        entry.SetError(RecordAndMapLastError(closed));
    }
    entry.ReleaseOpenFile();
    return closed;
}

// --- reading and writing --------------------------------------------------------------------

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
    if (!HasValidHandle(entry) || count == 0)
        return false;
    *read = 0;
    HANDLE handle = entry.GetOpenFile()->handle;
    while (*read < count)
    {
        const uint64_t position = offset + *read;
        const DWORD piece = DWORD(std::min(count - *read, kMaxPiece));
        OVERLAPPED overlapped = {};
        overlapped.Offset = DWORD(position);
        overlapped.OffsetHigh = DWORD(position >> 32);
        DWORD pieceRead = 0;
        if (!ReadFile(handle, static_cast<char*>(buffer) + *read, piece, &pieceRead, &overlapped))
        {
            entry.SetError(RecordAndMapLastError(false));
            return false;
        }
        *read += pieceRead;
        if (pieceRead < piece)
            break; // end of file
    }
    return *read > 0;
}

bool LocalFileHandler::Read(FileEntry& entry, uint64_t count, void* buffer, uint64_t* read, int32_t unused)
{
    if ((entry.GetOpenFlags() & kFileOpenPositioned) == 0)
        return false;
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
        const uint64_t position = offset + *written;
        const DWORD piece = DWORD(std::min(count - *written, kMaxPiece));
        OVERLAPPED overlapped = {};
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
    if (*written != count)
        return false;
    entry.GetOpenFile()->position.exchange(int64_t(offset + *written));
    return true;
}

bool LocalFileHandler::Write(FileEntry& entry, uint64_t count, const void* buffer, uint64_t* written)
{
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
        target = int64_t(uint64_t(target) + uint64_t(offset));
        break;
    case FileSeekOrigin::End:
        target = int64_t(uint64_t(CastFileSizeToPosition(GetSize(entry))) + uint64_t(offset));
        break;
    }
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
    const bool ok = SetFilePointerEx(handle, zero, &saved, FILE_CURRENT) &&
                    SetFilePointerEx(handle, target, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
    entry.SetError(RecordAndMapLastError(ok));
    SetFilePointerEx(handle, saved, nullptr, FILE_BEGIN);
    return ok;
}

namespace
{
// The size of what a link points at: opening follows the link.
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
} // namespace

uint64_t LocalFileHandler::GetSize(FileEntry& entry)
{
    if (HasValidHandle(entry))
    {
        LARGE_INTEGER size = {};
        if (GetFileSizeEx(entry.GetOpenFile()->handle, &size))
            return uint64_t(size.QuadPart);
    }
    if (RefuseOverlongPath(entry))
        return 0;
    const WidePath path(*this, entry.GetPath());
    WIN32_FILE_ATTRIBUTE_DATA data;
    const bool found = GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data);
    entry.SetError(RecordAndMapLastError(found));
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

// --- queries --------------------------------------------------------------------------------

namespace
{
bool GetAttributes(const wchar_t* path, WIN32_FILE_ATTRIBUTE_DATA& data)
{
    return GetFileAttributesExW(path, GetFileExInfoStandard, &data) != 0;
}
} // namespace

bool LocalFileHandler::Exists(const char* path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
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
    if (!found)
        return 0;

    const bool isLink = IsSymbolicLinkPath(path.c_str(), data.dwFileAttributes);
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
    if ((wanted & kFileInfoMaskSize) == 0)
        return kFileInfoFilledWithoutSize;

    if (isLink)
    {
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
            if (IsInUse(children[i].path))
                return true;
        }
        return false;
    }
    ScopedHandle file(
        CreateFileW(widePath.c_str(), FILE_GENERIC_READ | FILE_GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr));
    return !file.IsValid();
}

// --- changes by path ------------------------------------------------------------------------

bool LocalFileHandler::SetAttributes(const char* path, FileAttributeFlags mask, FileAttributeFlags values)
{
    const WidePath widePath(*this, path);
    const DWORD old = GetFileAttributesW(widePath.c_str());
    if (old == INVALID_FILE_ATTRIBUTES)
        return false;
    DWORD win32Mask = ToWin32Attributes(mask);
    DWORD win32Values = ToWin32Attributes(values);
    if (old & FILE_ATTRIBUTE_DIRECTORY)
    {
        win32Mask &= ~DWORD(FILE_ATTRIBUTE_TEMPORARY);
        win32Values &= ~DWORD(FILE_ATTRIBUTE_TEMPORARY);
    }
    return SetFileAttributesW(widePath.c_str(), win32Values | (old & ~win32Mask)) != 0;
}

bool LocalFileHandler::SetReadOnly(const char* path, bool readOnly)
{
    const WidePath widePath(*this, path);
    const DWORD old = GetFileAttributesW(widePath.c_str());
    if (old == INVALID_FILE_ATTRIBUTES)
        return false;
    const DWORD updated = readOnly ? (old | FILE_ATTRIBUTE_READONLY) : (old & ~DWORD(FILE_ATTRIBUTE_READONLY));
    return SetFileAttributesW(widePath.c_str(), updated) != 0;
}

bool LocalFileHandler::CreateNewFile(const char* path)
{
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

// --- changes on entries ---------------------------------------------------------------------

bool LocalFileHandler::CreateDirectory(FileEntry& entry)
{
    if (RefuseOverlongPath(entry))
        return false;
    const bool created = CreateDirectoryW(WidePath(*this, entry.GetPath()).c_str(), nullptr) != 0;
    entry.SetError(RecordAndMapLastError(created));
    return created;
}

namespace
{
bool SetWriteTime(LocalFileHandler& handler, FileEntry& entry, const FILETIME& time)
{
    ScopedHandle file(CreateFileW(WidePath(handler, entry.GetPath()).c_str(), FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    entry.SetError(handler.RecordAndMapLastError(file.IsValid()));
    if (!file.IsValid())
        return false;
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
    GetSystemTimeAsFileTime(&now);
    return SetWriteTime(*this, entry, now);
}

bool LocalFileHandler::SetLastWriteTime(FileEntry& entry, uint64_t ticks)
{
    if (RefuseOverlongPath(entry))
        return false;
    return SetWriteTime(*this, entry, TicksToFileTime(ticks));
}

namespace
{
// Runs attempt until it succeeds, retrying only failures that map to access denied (sharing and
// lock violations included), which often pass: a virus scanner or indexer holding the file, or a
// read-only attribute that onAccessDenied clears.
template <typename Attempt, typename OnAccessDenied>
bool RetryWhileAccessDenied(Attempt attempt, OnAccessDenied onAccessDenied)
{
    for (int i = 0; i < kRetryAttempts; ++i)
    {
        FileError error;
        if (attempt(error))
            return true;
        if (error != FileError::AccessDenied)
            return false;
        if (i + 1 < kRetryAttempts)
            onAccessDenied();
    }
    return false;
}
} // namespace

bool LocalFileHandler::Delete(FileEntry& entry, bool recursive)
{
    if (RefuseOverlongPath(entry))
        return false;
    const WidePath path(*this, entry.GetPath());
    WIN32_FILE_ATTRIBUTE_DATA data;
    const bool found = GetAttributes(path.c_str(), data);
    const bool isFolder = found && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    // A folder link or junction is removed as it is: entering it would delete its target's
    // contents, which belong somewhere else, and a cycle of links would never end.
    const bool isFolderLink = isFolder && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);

    if (isFolder && recursive && !isFolderLink)
    {
        FileInfoList children;
        if (!Enumerate(entry.GetPath(), children, false, nullptr, 0))
        {
            entry.SetError(MapWin32ErrorToFileError(GetLastNativeError()));
            return false;
        }
        for (uint64_t i = 0; i < children.size(); ++i)
        {
            FileEntry child(children[i].path);
            if (!Delete(child, true))
            {
                entry.SetError(child.GetError());
                return false;
            }
        }
    }
    const auto clearReadOnly = [&]
    {
        ClearReadOnly(path.c_str());
        KernelThread::Sleep(kRetryDelaySeconds);
    };
    if (isFolder)
    {
        return RetryWhileAccessDenied(
            [&](FileError& error)
            {
                const bool removed = RemoveDirectoryW(path.c_str()) != 0;
                entry.SetError(error = RecordAndMapLastError(removed));
                return removed;
            },
            clearReadOnly);
    }
    return RetryWhileAccessDenied(
        [&](FileError& error)
        {
            const bool deleted = DeleteFileW(path.c_str()) != 0;
            entry.SetError(error = RecordAndMapLastError(deleted));
            return deleted;
        },
        clearReadOnly);
}

bool LocalFileHandler::Move(FileEntry& source, FileEntry& destination)
{
    if (RefuseOverlongPath(source) || RefuseOverlongPath(destination))
    {
        destination.SetError(FileError::Other);
        source.SetError(FileError::Other);
        return false;
    }
    const WidePath from(*this, source.GetPath());
    const WidePath to(*this, destination.GetPath());
    return RetryWhileAccessDenied(
        [&](FileError& error)
        {
            const bool moved = MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
            error = RecordAndMapLastError(moved);
            source.SetError(error);
            destination.SetError(error);
            return moved;
        },
        [&]
        {
            ClearReadOnly(from.c_str());
            KernelThread::Sleep(kRetryDelaySeconds);
            ClearReadOnly(to.c_str());
            KernelThread::Sleep(kRetryDelaySeconds);
        });
}

bool LocalFileHandler::WriteAtomically(FileEntry& entry, const void* data, uint64_t size)
{
    if (RefuseOverlongPath(entry))
        return false;
    EngineString folder(kMemDefault);
    if (!GetParentDirectory(entry.GetPath(), folder))
        return false;
    // One WriteFile call takes a 32-bit length; refuse before a temporary file is left behind.
    if (size > kMaxPiece)
    {
        SetLastError(ERROR_FILE_TOO_LARGE);
        entry.SetError(RecordAndMapLastError(false));
        return false;
    }

    const WidePath widefolder(*this, folder.c_str());
    wchar_t temporary[MAX_PATH + 1];
    const bool named = GetTempFileNameW(widefolder.c_str(), L"tmp", 0, temporary) != 0;
    entry.SetError(RecordAndMapLastError(named));
    if (!named)
        return false;
    {
        ScopedHandle file(CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        entry.SetError(RecordAndMapLastError(file.IsValid()));
        if (!file.IsValid())
            return false;
        DWORD written = 0;
        const bool ok = WriteFile(file.Get(), data, DWORD(size), &written, nullptr) && written == size;
        entry.SetError(RecordAndMapLastError(ok));
        if (!ok)
            return false;
        FlushFileBuffers(file.Get());
    }

    const WidePath target(*this, entry.GetPath());
    if (GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES)
    {
        if (MoveFileExW(temporary, target.c_str(), MOVEFILE_WRITE_THROUGH))
            return true;
        if (GetLastError() != ERROR_ALREADY_EXISTS)
        {
            entry.SetError(RecordAndMapLastError(false));
            return false;
        }
    }
    EngineWideString backup = target.text + L".bak";
    const bool replaced =
        ReplaceFileW(target.c_str(), temporary, backup.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0;
    entry.SetError(RecordAndMapLastError(replaced));
    return replaced;
}

// --- enumeration ----------------------------------------------------------------------------

bool LocalFileHandler::Enumerate(const char* folder, FileInfoList& list, bool recursive, uint64_t* total,
                                 EnumerateFlags flags)
{
    // An empty folder would become the pattern "\*", the root of the current drive.
    if (folder == nullptr || folder[0] == '\0')
        return false;
    const size_t folderLength = strlen(folder);
    const bool endsWithSlash = folder[folderLength - 1] == '/';
    EngineString prefix(folder, kMemDefault);
    if (!endsWithSlash)
        prefix.push_back('/');
    const EngineString pattern = prefix + StringView("*");

    WIN32_FIND_DATAW found;
    const WidePath widePattern(*this, pattern.c_str());
    HANDLE search = FindFirstFileExW(widePattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_PARAMETER)
        search = FindFirstFileW(widePattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
    {
        RecordLastError(false);
        return false;
    }

    bool result = true;
    do
    {
        if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0)
            continue;
        const EngineString name = ConvertWideToUtf8(found.cFileName);
        const bool isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        const bool hidden = (found.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) || name[0] == '.';
        if (flags != 0)
        {
            const EnumerateFlags skipKind = isFolder
                                                ? (hidden ? kEnumerateSkipHiddenFolders : kEnumerateSkipVisibleFolders)
                                                : (hidden ? kEnumerateSkipHiddenFiles : kEnumerateSkipVisibleFiles);
            if (flags & skipKind)
                continue;
            if ((flags & kEnumerateSkipSpecialNames) && IsSpecialName(name.c_str()))
                continue;
            if ((flags & kEnumerateSkipTmpFiles) && !isFolder && name.size() > 3 &&
                EndsWithIgnoreAsciiCase(name.c_str(), name.size(), ".tmp"))
                continue;
        }

        const EngineString childPath = prefix + StringView(name);
        // A cut path would name another file: refuse the listing instead.
        if (childPath.size() > kMaxPathBytes)
        {
            LogPrintf("Enumerate '%s': a child path exceeds %u bytes\n", folder, unsigned(kMaxPathBytes));
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            RecordLastError(false);
            result = false;
            break;
        }
        if (flags & kEnumerateSumSizesOnly)
        {
            if (!isFolder && total != nullptr)
                *total += (uint64_t(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
        }
        else
        {
            FileInfo& info = list.push_back(FileInfo{});
            info.size = (uint64_t(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
            info.lastWriteTime = FileTimeToTicks(found.ftLastWriteTime);
            uint8_t infoFlags = 0;
            if (isFolder)
                infoFlags |= kFileInfoDirectory;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && (found.dwReserved0 & kNameSurrogateBit))
                infoFlags |= kFileInfoSymbolicLink;
            if (hidden)
                infoFlags |= kFileInfoHidden;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
                infoFlags |= kFileInfoReadOnly;
            info.flags = infoFlags;
            memcpy(info.path, childPath.c_str(), childPath.size() + 1);
        }
        // Folder links are listed but not entered, so a cycle of links cannot recurse forever.
        if (isFolder && recursive && !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
            !Enumerate(childPath.c_str(), list, true, total, flags))
        {
            result = false;
            break;
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    if (result)
        RecordLastError(true);
    return result;
}

// --- special folders ------------------------------------------------------------------------

StringView LocalFileHandler::GetExecutablePath()
{
    if (m_ExecutablePath.empty())
    {
        HMODULE module = static_cast<HMODULE>(GetExecutableModule());
        EngineWideString buffer(kMemDefault);
        DWORD length = 0;
        for (DWORD size = MAX_PATH;; size += MAX_PATH)
        {
            buffer.resize(size);
            length = GetModuleFileNameW(module, buffer.data_writable(), size);
            if (length < size)
                break;
        }
        buffer.resize(length);
        ConvertWideToUtf8(buffer.c_str(), buffer.size(), m_ExecutablePath);
        ConvertToForwardSlashes(m_ExecutablePath.data_writable(), m_ExecutablePath.size());
    }
    return m_ExecutablePath;
}

void* WindowsLocalFileHandler::GetExecutableModule()
{
    return GetModuleHandleW(nullptr);
}

EngineString WindowsLocalFileHandler::GetManagedFolder()
{
    EngineString folder(kMemDefault);
    AppendPathName(GetDataFolder(), "Managed", folder);
    return folder;
}

namespace
{
const KNOWNFOLDERID& ToKnownFolderId(KnownFolder folder)
{
    switch (folder)
    {
    case KnownFolder::LocalAppDataLow:
        return FOLDERID_LocalAppDataLow;
    case KnownFolder::LocalAppData:
        return FOLDERID_LocalAppData;
    default:
        return FOLDERID_RoamingAppData;
    }
}
} // namespace

EngineString GetKnownFolderPathFallback(KnownFolder folder)
{
    wchar_t path[MAX_PATH] = {};
    const int csidl = folder == KnownFolder::RoamingAppData ? CSIDL_APPDATA : CSIDL_LOCAL_APPDATA;
    if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path)))
        return EngineString(kMemString);
    EngineString result = ConvertFolderPath(path);
    if (folder != KnownFolder::LocalAppDataLow)
        return result;
    // The low-integrity folder has no folder ID of its own here; it sits beside the local one.
    const StringView parent = GetParentPath(result);
    EngineString low(kMemString);
    AppendPathName(parent, "LocalLow", low);
    return low;
}

EngineString GetKnownFolderPath(KnownFolder folder)
{
    PWSTR path = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(ToKnownFolderId(folder), 0, nullptr, &path)))
    {
        EngineString result = ConvertFolderPath(path);
        CoTaskMemFree(path);
        return result;
    }
    CoTaskMemFree(path);
    return GetKnownFolderPathFallback(folder);
}

EngineString WindowsLocalFileHandler::GetUserDataFolder()
{
    if (m_UserDataFolder.empty())
    {
        AppendPathName(GetKnownFolderPath(KnownFolder::RoamingAppData), "Velto", m_UserDataFolder);
        ::CreateDirectory(m_UserDataFolder);
    }
    return m_UserDataFolder;
}

EngineString WindowsLocalFileHandler::GetCachesFolder()
{
    if (m_CachesFolder.empty())
    {
        EngineString velto(kMemString);
        AppendPathName(GetKnownFolderPath(KnownFolder::LocalAppData), "Velto", velto);
        AppendPathName(velto, "Caches", m_CachesFolder);
        // The "Velto" folder may not exist yet; the caller expects a usable folder.
        CreateDirectoryRecursive(m_CachesFolder);
    }
    return m_CachesFolder;
}

// --- recycle bin and canonical form ---------------------------------------------------------

bool WindowsLocalFileHandler::MoveToTrash(FileEntry& entry)
{
    if (RefuseOverlongPath(entry))
        return false;
    const EngineString absolute = GetVirtualFileSystem()->ToAbsolutePath(entry.GetPath());
    FileEntry target(absolute);
    FileInfo info = {};
    if (Stat(target, info, 0) == 0)
        return false;

    EngineWideString sourceList(kMemDefault);
    ToWidePath(target.GetPath(), sourceList);
    // The source list ends with an extra NUL.
    sourceList.push_back(L'\0');
    SHFILEOPSTRUCTW operation = {};
    operation.wFunc = FO_DELETE;
    operation.pFrom = sourceList.c_str();
    operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_ALLOWUNDO | FOF_NOERRORUI;
    SHFileOperationW(&operation);

    if (Exists(target.GetPath()))
        DeleteRecursively(target.GetPath());
    return !Exists(target.GetPath());
}

bool WindowsLocalFileHandler::Canonicalize(FileEntry& entry, FileEntry& out)
{
    if (RefuseOverlongPath(entry))
        return false;
    const WidePath path(*this, entry.GetPath());
    wchar_t canonical[kPathBufferBytes + 1] = {};
    if (!PathCanonicalizeW(canonical, path.c_str()))
        return false;
    EngineString utf8 = ConvertWideToUtf8(canonical);
    ConvertToForwardSlashes(utf8.data_writable(), utf8.size());
    out = FileEntry(utf8);
    return true;
}
