/*
 * Looks up per-user folders through the known-folder call and falls back to the older CSIDL call
 * when that fails. Both routes pass through ConvertFolderPath, so callers get the same UTF-8 form
 * from either.
 */
#include "Runtime/VirtualFileSystem/KnownFolders.h"

#include "Core/PathNameUtility.h"
#include "Core/StringConversion.h"
#include "Runtime/VirtualFileSystem/FileEntry.h"

#include <windows.h>
#include <shlobj.h>

namespace
{
EngineString ConvertFolderPath(const wchar_t* path)
{
    EngineString utf8 = ConvertWideToUtf8(path);
    ConvertToForwardSlashes(utf8.data_writable(), utf8.size());
    return utf8;
}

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
    // LocalAppDataLow also starts from the local folder, and its real path is derived below.
    const int csidl = folder == KnownFolder::RoamingAppData ? CSIDL_APPDATA : CSIDL_LOCAL_APPDATA;
    if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path)))
        return EngineString(kMemString);
    EngineString result = ConvertFolderPath(path);
    if (folder != KnownFolder::LocalAppDataLow)
        return result;
    // The low-integrity folder has no folder ID of its own here; it sits beside the local one.
    const StringView parent = GetParentPath(result);
    EngineString low(kMemString);
    // "C:/Users/me/AppData/Local" has the parent "C:/Users/me/AppData", which gives
    // "C:/Users/me/AppData/LocalLow". The parent is a view into result, so result must stay alive
    // until here.
    AppendPathName(parent, "LocalLow", low);
    return low;
}

EngineString GetKnownFolderPath(KnownFolder folder)
{
    PWSTR path = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(ToKnownFolderId(folder), 0, nullptr, &path)))
    {
        EngineString result = ConvertFolderPath(path);
        // The shell allocated the path, so it is freed once the converted copy exists.
        CoTaskMemFree(path);
        return result;
    }
    // The caller owns the pointer after a failure too, and freeing null does nothing.
    CoTaskMemFree(path);
    return GetKnownFolderPathFallback(folder);
}
