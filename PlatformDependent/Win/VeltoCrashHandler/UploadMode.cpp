/*
 * Posts cached crash reports one by one and then hands the pending metrics folder to its own
 * processing. RunUploadMode lists the reports, loads each, wraps its bytes in a multipart form and
 * posts that with headers naming the same boundary and the body's length. A failed load or post
 * becomes a status that is logged, and the loop goes on with the next report. The analytics URL
 * argument is applied after the reports and before the metrics files.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/UploadMode.h"

#include "Core/LogOutput.h"
#include "Core/RuntimeStatics.h"
#include "Core/StringConversion.h"
#include "CrashReporting/AppendFormat.h"
#include "CrashReporting/ReportMetaFile.h"
#include "PlatformDependent/Win/CrashReporting/HttpTransport.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashFileHelpers.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/PendingQVRFiles.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/PendingReport.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/ReportCache.h"

#include <windows.h>

#include <cwchar>

namespace
{
// The host is a deployment setting; the built-in value names no real host.
constexpr const char* kBuiltInReportServiceUrl = "https://reports.velto.invalid";
constexpr const wchar_t* kReportServiceUrlVariable = L"VELTO_CRASH_REPORT_SERVICE_URL";
// Counted in wide characters with the terminating zero, so the longest URL taken from the
// environment has 2047.
constexpr uint32_t kServiceUrlUnits = 2048;
// The first size that is refused: a body may have at most 0x7FFFFFFF bytes, which still fits a
// signed 32-bit length.
constexpr uint64_t kMaxBodyBytes = 0x80000000ull;
// Room for the form text around the report, so that appending the parts need not grow the buffer
// again.
constexpr uint64_t kBodyReserveBytes = 2048;

// The size is passed explicitly because the bytes carry no terminator and a gzip body may contain
// zeros.
EngineString AsText(const dynamic_array<uint8_t>& bytes)
{
    return EngineString(reinterpret_cast<const char*>(bytes.data()), bytes.size(), kMemString);
}

bool StartsWith(const wchar_t* text, const wchar_t* prefix)
{
    return wcsncmp(text, prefix, wcslen(prefix)) == 0;
}

// Gives a pending-report status and throws nothing away: the caller decides about deletion. The
// size limit applies to the finished form, not to the report alone, so it is tested after the body
// is built.
int32_t UploadReport(const PendingReport& report, const EngineString& serviceUrl)
{
    dynamic_array<uint8_t> url(kMemFormatScratch);
    AppendFormat(url, "%s/api/v2/projects/%s/reports", serviceUrl.c_str(), report.projectId.c_str());
    dynamic_array<uint8_t> body(kMemFormatScratch);
    body.reserve(report.bytes.size() + kBodyReserveBytes);
    BuildReportUploadBody(report.bytes, body);
    if (body.size() >= kMaxBodyBytes)
        return kPendingReportUnknownError;
    // The temporary strings live until the end of this full expression, so the URL pointer stays
    // valid throughout the post.
    const HttpResult result =
        HttpPost(UrlParts::Parse(AsText(url).c_str()), BuildReportUploadHeaders(body.size()), AsText(body));
    return result.status == HttpResult::kSuccess ? kPendingReportOk : kPendingReportUploadFailed;
}
} // namespace

UploadModePlaces UploadModePlaces::Defaults()
{
    UploadModePlaces places;
    places.reportsFolder = GetCrashReportsFolder();
    places.reportServiceUrl = GetCrashReportServiceUrl();
    places.pendingQvrFolder = GetPendingQVRFolder();
    return places;
}

EngineString GetCrashReportServiceUrl()
{
    wchar_t buffer[kServiceUrlUnits] = {};
    const DWORD length = GetEnvironmentVariableW(kReportServiceUrlVariable, buffer, kServiceUrlUnits);
    // 0 means unset or empty. When the buffer is too small, the call returns the needed size
    // including the terminator, so a value of 2048 characters gives 2049 and falls back to the
    // built-in URL.
    if (length == 0 || length >= kServiceUrlUnits)
        return EngineString(kBuiltInReportServiceUrl, kMemString);
    return ConvertWideToUtf8(buffer);
}

void BuildReportUploadBody(const dynamic_array<uint8_t>& report, dynamic_array<uint8_t>& body)
{
    AppendFormat(body, "--%s\r\nContent-Disposition: form-data; name=\"ver\"\r\n\r\n1.0\r\n", kReportUploadBoundary);
    AppendFormat(body, "--%s\r\nContent-Disposition: form-data; name=\"lan\"\r\n\r\nen\r\n", kReportUploadBoundary);
    AppendFormat(body,
                 "--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"data.crashreportevent.gz\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n",
                 kReportUploadBoundary);
    // The report goes in by length, unformatted. The line break that follows it belongs to the
    // closing boundary, so the receiver does not count it as file content.
    body.append(report.data(), report.size());
    AppendFormat(body, "\r\n--%s--\r\n", kReportUploadBoundary);
}

EngineString BuildReportUploadHeaders(uint64_t bodyLength)
{
    dynamic_array<uint8_t> headers(kMemFormatScratch);
    AppendFormat(headers, "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %llu\r\n",
                 kReportUploadBoundary, (unsigned long long)bodyLength);
    return AsText(headers);
}

int32_t RunUploadMode(int count, wchar_t** arguments)
{
    return RunUploadMode(count, arguments, UploadModePlaces::Defaults());
}

int32_t RunUploadMode(int count, wchar_t** arguments, const UploadModePlaces& places)
{
    bool keep = false;
    // Starts at 1 to pass over the program path. The flag matches in any letter case and at any
    // position.
    for (int i = 1; i < count; ++i)
        keep = keep || _wcsicmp(arguments[i], L"--no-delete") == 0;

    dynamic_array<EngineWideString> reports(kMemFormatScratch);
    ListCachedReports(reports, places.reportsFolder);
    LogPrintf("Found %u potential reports:\n", unsigned(reports.size()));
    for (const EngineWideString& path : reports)
    {
        LogPrintf(" .. %s: ", ConvertWideToUtf8(path.c_str()).c_str());
        PendingReport report;
        int32_t status = report.Load(path);
        // A report that loads but has no bytes is given the missing-report status without a
        // request, and therefore stays on disk.
        if (status == kPendingReportOk)
            status = report.bytes.empty() ? kPendingReportMissingReport : UploadReport(report, places.reportServiceUrl);
        // The companion goes only with its report: a report left without one could never be
        // sent or cleaned up by a later run, while a report that stays whole is simply sent again.
        DWORD deleteError = ERROR_SUCCESS;
        if (status == kPendingReportOk && !keep)
        {
            if (DeleteFileW(path.c_str()))
                DeleteFileW(GetMetaFilePath(path).c_str());
            else
                deleteError = GetLastError();
        }
        LogPrintf("%s\n", GetPendingReportStatusText(status));
        if (deleteError != ERROR_SUCCESS)
            LogPrintf("The uploaded report cannot be deleted (error %lu); it stays with its companion\n", deleteError);
    }

    // The analytics URL of the game replaces the built-in one for the rest of the process; it is
    // never logged, since a URL can carry credentials.
    for (int i = 1; i < count; ++i)
    {
        if (StartsWith(arguments[i], L"qvrUrl="))
            GetDefaultAnalyticsEventsUrl() = ConvertWideToUtf8(arguments[i] + 7);
    }

    ProcessPendingQVRFiles(places.pendingQvrFolder);
    LogPrintf("Done.\n");
    return 0;
}
