#include "Runtime/VirtualFileSystem/VirtualFileSystem.h"

#include "Core/LogOutput.h"
#include "Core/PathNameUtility.h"
#include "Runtime/VirtualFileSystem/FileEntry.h"
#include "Runtime/VirtualFileSystem/WindowsLocalFileHandler.h"

#include <cstring>

namespace
{
VirtualFileSystem* g_VirtualFileSystem = nullptr; // written once by the first GetVirtualFileSystem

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
    if (g_VirtualFileSystem == nullptr)
        g_VirtualFileSystem = new VirtualFileSystem();
    return g_VirtualFileSystem;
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
    LogPrintf("CreateDirectory '%s' failed: %s (current dir: %s)\n", absolute.c_str(), local->GetLastErrorMessage().c_str(),
              fileSystem->GetCurrentDirectory().c_str());
    return false;
}

bool CreateDirectoryRecursive(StringView path)
{
    // An over-long path fails as a whole (with CreateDirectory's log line) before any ancestor
    // is created.
    if (path.size() > kMaxPathBytes)
        return CreateDirectory(path);
    if (!path.empty())
    {
        const StringView parent = GetParentPath(path);
        if (!IsDirectoryAtPath(parent) && !CreateDirectoryRecursive(parent))
            return false;
    }
    return CreateDirectory(path);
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
