/*
 * Turns the Windows notions of the executable's module, per-user folders, recycle bin and
 * canonical path into the handler's interface. Folder paths come from the known folders, or from
 * the data folder for managed code, and the two per-user ones are built once and kept in members.
 * Operations on a FileEntry first turn away overlong paths, then convert UTF-8 to wide text for
 * the shell and, for a canonical path, back to UTF-8 with forward slashes.
 */
#include "Runtime/VirtualFileSystem/WindowsLocalFileHandler.h"

#include "Core/PathNameUtility.h"
#include "Core/StringConversion.h"
#include "Runtime/VirtualFileSystem/KnownFolders.h"
#include "Runtime/VirtualFileSystem/LocalFileWin32.h"
#include "Runtime/VirtualFileSystem/VirtualFileSystem.h"

#include <shellapi.h>
#include <shlwapi.h>

// What the Windows handler adds: the executable module, the per-user folders, the recycle bin and
// the canonical form.

using namespace localfile;

void* WindowsLocalFileHandler::GetExecutableModule()
{
    // A null name asks for the module of the process's executable, even when this code runs inside
    // a DLL. The call adds no reference, so the handle must not be passed to FreeLibrary.
    return GetModuleHandleW(nullptr);
}

EngineString WindowsLocalFileHandler::GetManagedFolder()
{
    EngineString folder(kMemDefault);
    AppendPathName(GetDataFolder(), "Managed", folder);
    return folder;
}

EngineString WindowsLocalFileHandler::GetUserDataFolder()
{
    // The empty member marks the first call. Later calls return the remembered path without
    // looking at the disk again.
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

bool WindowsLocalFileHandler::MoveToTrash(FileEntry& entry)
{
    if (RefuseOverlongPath(entry))
        return false;
    // The shell needs a full path; a relative one would depend on the process's current directory.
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
    // The shell's result is not used: whether the entry still exists decides. If it does, it is
    // deleted outright, so true means gone from its place, not necessarily in the recycle bin.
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
    // Works on the text alone: C:\a\..\b becomes C:\b, and C:/b after the slash conversion. The
    // output entry is assigned only on success.
    if (!PathCanonicalizeW(canonical, path.c_str()))
        return false;
    EngineString utf8 = ConvertWideToUtf8(canonical);
    ConvertToForwardSlashes(utf8.data_writable(), utf8.size());
    out = FileEntry(utf8);
    return true;
}
