#pragma once

#include "Core/DynamicArray.h"
#include "Core/EngineString.h"

#include <cstdint>

// Upload mode: sends every cached crash report to the crash-report service as a multipart form,
// deletes what the service accepted (any 2xx answer) unless "--no-delete" is given, and then
// uploads the pending crash-metrics files. Runs on the main thread alone; no failure ends it
// early or changes its exit code.

// Where one upload run looks and sends. The defaults are the per-user cache folder, the built-in
// service URL (see GetCrashReportServiceUrl) and the temp folder's pending folder.
struct UploadModePlaces
{
    EngineWideString reportsFolder;
    EngineString reportServiceUrl{kMemString}; // "https://<host>", no path, no trailing "/"
    EngineWideString pendingQvrFolder;         // ends in a backslash

    static UploadModePlaces Defaults();
};

// The base URL of the crash-report service: VELTO_CRASH_REPORT_SERVICE_URL when it is set and
// not empty, else the built-in "https" URL, whose host is a deployment setting.
EngineString GetCrashReportServiceUrl();

// The program's mode without "--attach". arguments: what WinMain left after its common options,
// the program path first. Returns 0.
int32_t RunUploadMode(int count, wchar_t** arguments);
int32_t RunUploadMode(int count, wchar_t** arguments, const UploadModePlaces& places);

// The form of one report: the fields "ver" and "lan", then the gzip file as it is cached.
constexpr const char* kReportUploadBoundary = "----------V2ymHFg03ehbqgZCaKO6jy";
void BuildReportUploadBody(const dynamic_array<uint8_t>& report, dynamic_array<uint8_t>& body);
// The Content-Type and Content-Length lines that go with a body of that length.
EngineString BuildReportUploadHeaders(uint64_t bodyLength);
