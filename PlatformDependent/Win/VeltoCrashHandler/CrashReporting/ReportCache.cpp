#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/ReportCache.h"

#include "Core/LogOutput.h"
#include "CrashReporting/GzipCompress.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashFileHelpers.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/PendingReport.h"

#include <windows.h>

namespace
{
EngineWideString JoinPath(const EngineWideString& folder, const wchar_t* name)
{
    EngineWideString path = folder;
    if (!path.empty() && path[path.size() - 1] != L'\\' && path[path.size() - 1] != L'/')
        path.push_back(L'\\');
    path.append(name);
    return path;
}
} // namespace

EngineWideString GetCrashReportsFolder()
{
    return JoinPath(GetLocalAppDataLowFolder(), L"Velto\\CrashReports");
}

bool CacheForUpload(const CrashReport& report, const EngineWideString& folder, EngineWideString* writtenPath)
{
    EngineString json(kMemString);
    report.ToJSON(json);
    PendingReport pending;
    if (json.size() > UINT32_MAX || !GzipCompress(pending.bytes, json.c_str(), uint32_t(json.size())))
    {
        LogPrintf("CacheForUpload: compressing the report failed\n");
        return false;
    }
    EngineWideString name(L"CrashReport");
    name.append(GetUtcTimestampString());
    name.append(L".json.gz");
    const EngineWideString path = JoinPath(folder, name.c_str());
    const int32_t status = pending.Save(path, StringView(report.appid.c_str(), report.appid.size()));
    if (status != kPendingReportOk)
    {
        LogPrintf("CacheForUpload: caching \"%ls\" failed: %s\n", path.c_str(), GetPendingReportStatusText(status));
        return false;
    }
    if (writtenPath != nullptr)
        *writtenPath = path;
    return true;
}

void ListCachedReports(dynamic_array<EngineWideString>& out, const EngineWideString& folder)
{
    const EngineWideString pattern = JoinPath(folder, L"*.json.gz");
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(pattern.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do
    {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            out.push_back(JoinPath(folder, entry.cFileName));
    } while (FindNextFileW(find, &entry));
    FindClose(find);
}
