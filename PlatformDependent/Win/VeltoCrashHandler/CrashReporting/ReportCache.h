#pragma once

#include "Core/DynamicArray.h"
#include "Core/EngineString.h"
#include "CrashReporting/CrashReport.h"

// Where crash processing leaves each report for a later upload run: a gzip-compressed copy of
// its JSON, "CrashReport<UTC time stamp>.json.gz", with its ".meta" companion, in the per-user
// LocalLow folder's "Velto\CrashReports".

// The per-user cache folder, without a trailing separator.
EngineWideString GetCrashReportsFolder();

// Compresses the report's JSON and saves it under the report's appid into folder (created when
// missing). A cached report never replaces another: when the time stamp's name is taken, the
// report becomes "CrashReport<stamp>_NNN.json.gz" with the first free counter. True when the
// report and its companion were written; writtenPath, when given, receives the report's path.
bool CacheForUpload(const CrashReport& report, const EngineWideString& folder = GetCrashReportsFolder(),
                    EngineWideString* writtenPath = nullptr);

// Every "*.json.gz" file of folder that is not a directory, as folder + "\" + name, in the order
// the system lists them.
void ListCachedReports(dynamic_array<EngineWideString>& out, const EngineWideString& folder = GetCrashReportsFolder());
