#pragma once

#include "Core/DynamicArray.h"
#include "Core/EngineString.h"
#include "Core/StringView.h"
#include "Runtime/VirtualFileSystem/ReadAsyncQueue.h"
#include "Runtime/VirtualFileSystem/ReadWriteLock.h"

// The Win32 headers rename these to their wide forms.
#undef CreateDirectory
#undef GetCurrentDirectory

class LocalFileHandler;

// The process-wide file service: it owns the file handlers and decides which one serves a path.
// Created by the first GetVirtualFileSystem call and never destroyed.
class VirtualFileSystem
{
public:
    VirtualFileSystem();

    EngineString ToAbsolutePath(StringView path);
    // Starts empty and nothing sets it, so relative paths stay relative and Win32 resolves them
    // against the process's working directory.
    EngineString GetCurrentDirectory();
    // The mounted handler that claims the path, or the default one.
    LocalFileHandler* FindHandler(StringView path);
    LocalFileHandler* GetLocalHandler() { return m_LocalHandler; }
    // Ready from creation; its worker starts with the first asynchronous read.
    ReadAsyncQueue& GetReadAsyncQueue() { return m_ReadAsyncQueue; }

private:
    LocalFileHandler* m_DefaultHandler;
    LocalFileHandler* m_LocalHandler;                   // the same handler; absolute paths and error texts
    dynamic_array<LocalFileHandler*> m_MountedHandlers; // guarded by m_Lock; consulted last to first
    ReadWriteLock m_Lock;
    ReadAsyncQueue m_ReadAsyncQueue;
};

VirtualFileSystem* GetVirtualFileSystem();

// Creates one folder. An existing folder gives true at once; an existing file gives false
// without a log line. A folder created meanwhile by someone else counts as success.
bool CreateDirectory(StringView path);
// Creates every missing ancestor first, outermost first, whether the path is written with "/" or
// "\". Stops at the first folder that cannot be created; folders created before stay.
bool CreateDirectoryRecursive(StringView path);
bool IsDirectoryAtPath(StringView path);
// Deletes a file or a folder with everything below it; folder links are removed, never entered.
bool DeleteRecursively(StringView path);
