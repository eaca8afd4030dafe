/*
 * Classifies module paths from their text, without opening the files they name. The public
 * functions normalise separators first and then look at the file name, or walk up through the
 * parent folders.
 */
#include "CrashReporting/ModulePathChecks.h"

#include "Core/LogOutput.h"
#include "Core/StringConversion.h"
#include "Runtime/VirtualFileSystem/FileEntry.h"
#include "Runtime/VirtualFileSystem/LocalFileHandler.h"
#include "Runtime/VirtualFileSystem/VirtualFileSystem.h"

#include <exception>
#include <regex>

namespace
{
EngineString NormalisePath(StringView path)
{
    EngineString normal(path.data(), path.size(), kMemString);
    ConvertToForwardSlashes(normal.data_writable(), normal.size());
    return normal;
}

// The whole path is searched for "/" before "\" is tried, so "a\b/c" gives "c" but "a/b\c" gives
// "b\c". The result points into the argument, which has to outlive it.
StringView FileNameOf(StringView path)
{
    for (char separator : {'/', '\\'})
    {
        for (uint64_t i = path.size(); i > 0; --i)
        {
            if (path[i - 1] == separator)
                return path.substr(i);
        }
    }
    return path;
}

bool EndsWithDll(StringView name)
{
    return name.size() >= 4 && CompareIgnoreAsciiCase(name.substr(name.size() - 4), ".dll") == 0;
}

bool CheckCacheDir(StringView path, StringView folderName)
{
    const EngineString normal = NormalisePath(path);
    if (!EndsWithDll(FileNameOf(normal)))
        return false;
    const EngineString wanted = ToLower(folderName);
    LocalFileHandler* handler = GetVirtualFileSystem()->GetLocalHandler();
    EngineString current(normal);
    EngineString parent(kMemString);
    // Each step must yield a shorter path, so the walk ends even if a root is reported as its own
    // parent.
    while (handler->GetParentDirectory(current.c_str(), parent) && parent.size() < current.size())
    {
        if (ToLower(FileNameOf(parent)) == wanted)
            return true;
        current = parent;
    }
    return false;
}
} // namespace

EngineString GetPathFileName(StringView path)
{
    const EngineString normal = NormalisePath(path);
    const StringView name = FileNameOf(normal);
    return EngineString(name.data(), name.size(), kMemString);
}

bool IsInCacheDir(StringView path, StringView folderName)
{
    try
    {
        return CheckCacheDir(path, folderName);
    }
    catch (...)
    {
        const EngineString text(path.data(), path.size(), kMemString);
        LogPrintf("WARNING: Exception while checking file path '%s'\n", text.c_str());
        return false;
    }
}

bool HasGuidInName(StringView path)
{
    // Built once per process; function-local statics are initialised thread-safely.
    static const std::wregex kGuidRun(L"([0-9a-fA-F]{32})", std::regex_constants::ECMAScript);
    const EngineString name = GetPathFileName(path);
    const EngineWideString wide = ConvertUtf8ToWide(name);
    // This is a search, not a full match: the digits may sit anywhere in the name, extension
    // included, and a run longer than 32 also counts.
    return std::regex_search(wide.c_str(), wide.c_str() + wide.size(), kGuidRun);
}
