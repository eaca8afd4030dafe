/*
 * Stores crash reports as compressed files in a folder and lists them again for uploading.
 * CacheForUpload serialises and compresses the report once, then tries file names until
 * PendingReport::SaveNew no longer says that the name is taken. ListCachedReports finds the
 * results by their ending alone, so a change to the file ending must be made in both functions.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/ReportCache.h"

#include "Core/LogOutput.h"
#include "CrashReporting/GzipCompress.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashFileHelpers.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/PendingReport.h"

#include <windows.h>

#include <cwchar>

namespace
{
// Names a time stamp can share before caching gives up: far more than one process writes in a
// millisecond.
constexpr unsigned kMaxReportNameCounter = 999;

// Adds a backslash only when the folder lacks a trailing separator. An empty folder gives the bare
// name, which is a relative path.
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
    // The size is checked before the cast, which would otherwise wrap and compress only part of
    // the JSON.
    if (json.size() > UINT32_MAX || !GzipCompress(pending.bytes, json.c_str(), uint32_t(json.size())))
    {
        LogPrintf("CacheForUpload: compressing the report failed\n");
        return false;
    }
    // Reports cached in the same millisecond share a time stamp: the later ones take the next
    // free counter, still ending in ".json.gz" so that the upload listing finds them.
    EngineWideString name(L"CrashReport");
    name.append(GetUtcTimestampString());
    // Built once, so that each try shares one time stamp and differs only in its counter.
    const EngineWideString stem = JoinPath(folder, name.c_str());
    EngineWideString path;
    int32_t status = kPendingReportWriteFailed;
    for (unsigned counter = 0; counter <= kMaxReportNameCounter; ++counter)
    {
        path = stem;
        if (counter > 0)
        {
            wchar_t digits[16];
            // Counter 0 adds no suffix, 7 gives "_007" and 999 gives "_999", so the text fits the
            // buffer easily.
            swprintf(digits, 16, L"_%03u", counter);
            path.append(digits);
        }
        path.append(L".json.gz");
        bool nameTaken = false;
        status = pending.SaveNew(path, StringView(report.appid.c_str(), report.appid.size()), nameTaken);
        // Only a taken name leads to another try; any other failure ends the loop at once.
        if (!nameTaken)
            break;
    }
    if (status != kPendingReportOk)
    {
        LogPrintf("CacheForUpload: caching \"%ls\" failed: %s\n", path.c_str(), GetPendingReportStatusText(status));
        return false;
    }
    if (writtenPath != nullptr)
        *writtenPath = path;
    return true;
}

// Appends to out without clearing it. A missing folder or one with no match adds nothing.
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
