/*
 * Works out paths and derived folders by text alone and gives default answers for operations that
 * the local disk handler lacks. Most of these methods build on other virtual ones, such as Open,
 * Close, Exists and GetExecutablePath, so an override of those changes the results here as well.
 */
#include "Runtime/VirtualFileSystem/LocalFileHandler.h"

#include "Core/PathNameUtility.h"
#include "Core/Win32Utility.h"
#include "Runtime/VirtualFileSystem/VirtualFileSystem.h"

#include <cstring>

// The bodies here need no platform call; the disk operations are in the LocalFileHandler*.cpp files
// beside this one.

EngineString LocalFileHandler::ToAbsolutePath(StringView path)
{
    if (IsAbsolutePath(path))
        return EngineString(path.data(), path.size(), kMemDefault);
    EngineString joined(kMemDefault);
    AppendPathName(GetVirtualFileSystem()->GetCurrentDirectory(), path, joined);
    return joined;
}

// "C:" and "/a" are absolute, while "a" and "a/b" are not. The length test also keeps the read of
// the second byte in range.
bool LocalFileHandler::IsAbsolutePath(StringView path)
{
    if (path.size() < 2)
        return false;
    return path[1] == ':' || path[0] == '/' || path[0] == '\\';
}

// Trailing separators are dropped first, so "a/b/" gives "a". "/a" gives an empty text and true,
// because a separator was found, while "a" gives false and leaves out unchanged.
bool LocalFileHandler::GetParentDirectory(const char* path, EngineString& out)
{
    EngineString copy(path, kMemDefault);
    char* text = copy.data_writable();
    for (uint64_t i = 0; i < copy.size(); ++i)
    {
        if (text[i] == '\\')
            text[i] = '/';
    }
    uint64_t length = copy.size();
    while (length > 0 && text[length - 1] == '/')
        --length;
    while (length > 0)
    {
        --length;
        if (text[length] == '/')
        {
            out.assign(text, length);
            return true;
        }
    }
    return false;
}

// A "/" takes precedence: a backslash is looked for only when there is none, so "a/b\c" gives
// "b\c". The result points into path and is empty when path ends in the separator.
const char* LocalFileHandler::GetFileName(const char* path)
{
    if (const char* slash = strrchr(path, '/'))
        return slash + 1;
    if (const char* backslash = strrchr(path, '\\'))
        return backslash + 1;
    return path;
}

bool LocalFileHandler::UnsupportedEntryOperation(uint64_t value, FileEntry& entry)
{
    entry.SetError(FileError::NotSupported);
    return false;
}

bool LocalFileHandler::MoveToTrash(FileEntry& entry)
{
    Delete(entry, true);
    return true;
}

bool LocalFileHandler::Canonicalize(FileEntry& entry, FileEntry& out)
{
    entry.SetError(FileError::NotSupported);
    return false;
}

// Mode 8 stops after closing and returns that result. For other modes the result is that of the
// reopening.
bool LocalFileHandler::CloseAndReopenForWrite(FileEntry& entry, int32_t mode)
{
    const bool closed = Close(entry);
    if (mode == 8)
        return closed;
    return Open(entry, FileOpenMode::Write, 1, kFileOpenPositioned);
}

// A local file is its own container, so its data starts at offset 0 and spans the whole file. The
// outputs are left untouched when the path does not exist.
bool LocalFileHandler::ResolveFileLocation(FileEntry& entry, EngineString& path, uint64_t* offset, uint64_t* size)
{
    if (!Exists(entry.GetPath()))
        return false;
    path = entry.GetPath();
    *offset = 0;
    *size = GetSize(entry);
    return true;
}

StringView LocalFileHandler::GetExecutableFolder()
{
    return GetParentPath(GetExecutablePath());
}

EngineString LocalFileHandler::GetDataFolder()
{
    EngineString folder(kMemDefault);
    AppendPathName(GetExecutableFolder(), "Data", folder);
    return folder;
}

// Stays empty unless a derived handler supplies a user data folder, since the base answer is
// empty. Otherwise the folder is requested on disk through the global function, not the member of
// the same name.
EngineString LocalFileHandler::GetCachesFolder()
{
    const EngineString userData = GetUserDataFolder();
    if (userData.empty())
        return EngineString(kMemString);
    EngineString caches(kMemString);
    AppendPathName(userData, "Caches", caches);
    ::CreateDirectory(caches);
    return caches;
}

EngineString LocalFileHandler::GetLastErrorMessage()
{
    const uint32_t error = GetLastNativeError();
    if (error == 0)
        return EngineString(kMemDefault);
    return GetWin32ErrorText(error);
}

// Call it directly after the Win32 operation, before anything else can change the thread's last
// error.
FileError LocalFileHandler::RecordAndMapLastError(bool ok)
{
    return MapWin32ErrorToFileError(RecordLastError(ok));
}
