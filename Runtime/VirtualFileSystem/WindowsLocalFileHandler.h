#pragma once

#include "Core/EngineString.h"
#include "Runtime/VirtualFileSystem/LocalFileHandler.h"

// The one file handler of the system: the local disk through Win32, plus the recycle bin, path
// canonicalisation, the per-user folders and the executable module.
class WindowsLocalFileHandler : public LocalFileHandler
{
public:
    WindowsLocalFileHandler() = default;
    ~WindowsLocalFileHandler() override = default;

    bool MoveToTrash(FileEntry& entry) override;
    bool Canonicalize(FileEntry& entry, FileEntry& out) override;
    EngineString GetManagedFolder() override;
    // The local application data folder + "Velto/Caches", created with its parents on first use.
    EngineString GetCachesFolder() override;
    // The roaming application data folder + "Velto", created on first use.
    EngineString GetUserDataFolder() override;
    EngineString GetOtherFolderD() override { return EngineString(kMemString); }
    void* GetExecutableModule() override;

private:
    EngineString m_UserDataFolder; // filled on first use, then never changed
    EngineString m_CachesFolder;   // filled on first use, then never changed
};
