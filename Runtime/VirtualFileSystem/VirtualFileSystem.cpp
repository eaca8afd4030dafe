#include "Runtime/VirtualFileSystem/VirtualFileSystem.h"

#include "Core/LogOutput.h"
#include "Core/PathNameUtility.h"
#include "Runtime/VirtualFileSystem/FileEntry.h"
#include "Runtime/VirtualFileSystem/WindowsLocalFileHandler.h"

#include <cstring>

namespace
{
// At most kMaxPathBytes of UTF-8 and a NUL; nothing in this system sets it.
char g_CurrentDirectory[kPathBufferBytes] = {};
} // namespace

VirtualFileSystem::VirtualFileSystem() : m_MountedHandlers(kMemFileSystem)
{
    // Never destroyed, like the service itself.
    LocalFileHandler* handler = new WindowsLocalFileHandler();
    m_DefaultHandler = handler;
    m_LocalHandler = handler;
}

VirtualFileSystem* GetVirtualFileSystem()
{
    // A local static makes even a racing first call safe; the service is never destroyed.
    static VirtualFileSystem* const fileSystem = new VirtualFileSystem();
    return fileSystem;
}

EngineString VirtualFileSystem::ToAbsolutePath(StringView path)
{
    {
        ReadLockGuard guard(m_Lock);
        for (uint64_t i = m_MountedHandlers.size(); i-- > 0;)
        {
            LocalFileHandler* handler = m_MountedHandlers[i];
            if (handler->IsAbsolutePath(path))
                return EngineString(path.data(), path.size(), kMemDefault);
            if (handler->CanResolveRelativePath(path))
                return handler->ToAbsolutePath(path);
        }
    }
    return m_LocalHandler->ToAbsolutePath(path);
}

EngineString VirtualFileSystem::GetCurrentDirectory()
{
    return EngineString(g_CurrentDirectory, kMemDefault);
}

LocalFileHandler* VirtualFileSystem::FindHandler(StringView path)
{
    ReadLockGuard guard(m_Lock);
    for (uint64_t i = m_MountedHandlers.size(); i-- > 0;)
    {
        if (m_MountedHandlers[i]->CanHandlePath(path))
            return m_MountedHandlers[i];
    }
    return m_DefaultHandler;
}

bool CreateDirectory(StringView path)
{
    VirtualFileSystem* fileSystem = GetVirtualFileSystem();
    const EngineString absolute = fileSystem->ToAbsolutePath(path);
    if (absolute.empty())
        return true;

    FileEntry entry(absolute);
    LocalFileHandler* handler = entry.GetHandler();
    FileInfo info = {};
    if (handler->Stat(entry, info, 0) != 0)
        return (info.flags & kFileInfoDirectory) != 0;

    if (handler->CreateDirectory(entry))
    {
        // Keep the folder out of content indexing; the bit 8 of the mask maps to no attribute.
        handler->SetAttributes(entry.GetPath(), kFileAttributeTemporary | kFileAttributeNotContentIndexed | 8,
                               kFileAttributeNotContentIndexed);
        return true;
    }
    if (entry.GetError() == FileError::AlreadyExists && handler->IsDirectory(entry.GetPath()))
        return true;

    LocalFileHandler* local = fileSystem->GetLocalHandler();
    LogPrintf("CreateDirectory '%s' failed: %s (current dir: %s)\n", absolute.c_str(),
              local->GetLastErrorMessage().c_str(), fileSystem->GetCurrentDirectory().c_str());
    return false;
}

namespace
{
bool CreateDirectoryAndParents(StringView path)
{
    if (!path.empty())
    {
        const StringView parent = GetParentPath(path);
        if (!IsDirectoryAtPath(parent) && !CreateDirectoryAndParents(parent))
            return false;
    }
    return CreateDirectory(path);
}
} // namespace

bool CreateDirectoryRecursive(StringView path)
{
    // An over-long path fails as a whole (with CreateDirectory's log line) before any ancestor
    // is created.
    if (path.size() > kMaxPathBytes)
        return CreateDirectory(path);
    // Parents are found at "/" only, so a path written with "\" (as Win32 paths and the log
    // folder setting are) is given "/" separators first; a UNC server part keeps its own.
    char normalized[kPathBufferBytes];
    if (!path.empty())
        memcpy(normalized, path.data(), path.size());
    normalized[path.size()] = '\0';
    ConvertToForwardSlashes(normalized, path.size());
    return CreateDirectoryAndParents(StringView(normalized, path.size()));
}

bool IsDirectoryAtPath(StringView path)
{
    const EngineString absolute = GetVirtualFileSystem()->ToAbsolutePath(path);
    FileEntry entry(absolute);
    FileInfo info = {};
    entry.GetHandler()->Stat(entry, info, 0);
    return (info.flags & kFileInfoDirectory) != 0;
}

bool DeleteRecursively(StringView path)
{
    FileEntry entry(path);
    LocalFileHandler* handler = entry.GetHandler();
    return handler != nullptr && handler->Delete(entry, true);
}
