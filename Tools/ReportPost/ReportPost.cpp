// ReportPost <service base URL> [project ID]
// ReportPost --leave-for-upload [project ID]
//
// Caches a sample crash report in a fresh folder under the temp folder (gzip file and ".meta"
// companion), loads it back with its checks, posts it as multipart/form-data to
// "<base>/api/v2/projects/<project>/reports", prints what happened and removes the folder.
// Exit code: 0 when the service accepted the report, 1 otherwise, 2 on a usage error.
//
// With --leave-for-upload it only leaves work for the next upload run, as a crash of the editor
// does: a sample report in the per-user cache folder and a sample QVR crash file in the pending
// folder of the temp folder. Exit code 0 when both were written.

#include "Core/StringConversion.h"
#include "CrashReporting/AppendFormat.h"
#include "CrashReporting/CrashReport.h"
#include "PlatformDependent/Win/CrashReporting/HttpTransport.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashFileHelpers.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/PendingQVRFiles.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/PendingReport.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/ReportCache.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace
{
constexpr const char* kBoundary = "----------V2ymHFg03ehbqgZCaKO6jy";

EngineString AsText(const dynamic_array<uint8_t>& bytes)
{
    return EngineString(reinterpret_cast<const char*>(bytes.data()), bytes.size(), kMemString);
}

void RemoveFolder(const EngineWideString& folder, const EngineWideString& report)
{
    DeleteFileW(report.c_str());
    DeleteFileW(GetMetaFilePath(report).c_str());
    RemoveDirectoryW(folder.c_str());
}
CrashReport SampleReport(const char* projectId)
{
    CrashReport report;
    report.appid.assign(projectId, strlen(projectId));
    report.name.assign("Sample Game", 11);
    report.version.assign("1.0", 3);
    report.platform.assign("Windows", 7);
    return report;
}

int LeaveForUpload(const char* projectId)
{
    EngineWideString path;
    if (!CacheForUpload(SampleReport(projectId), GetCrashReportsFolder(), &path))
    {
        printf("caching the report under project \"%s\" failed\n", projectId);
        return 1;
    }
    printf("cached %s\n", ConvertWideToUtf8(path.c_str()).c_str());
    EngineWideString qvr = GetPendingQVRFolder();
    qvr.append(L"SampleGame_");
    qvr.append(GetUtcTimestampString());
    qvr.append(L".qvr");
    const EngineString content("{\"appid\":\"demo-app\",\"userid\":\"demo-user\",\"machineid\":\"demo-machine\","
                               "\"runmode\":\"batch\"}\n{\"type\":\"crash\",\"msg\":{\"eventData\":{\"key\":"
                               "\"CrashDetails\",\"value\":\"{\\\"crash_hash\\\":\\\"demo\\\"}\"}}}",
                               kMemString);
    if (!WriteWholeFile(qvr, content))
    {
        printf("writing the pending QVR crash file failed\n");
        return 1;
    }
    printf("left %s\n", ConvertWideToUtf8(qvr.c_str()).c_str());
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3)
    {
        fprintf(stderr, "Usage: %s <service base URL> [project ID]\n       %s --leave-for-upload [project ID]\n",
                argv[0], argv[0]);
        return 2;
    }
    const char* projectId = argc == 3 ? argv[2] : "demo-project";
    if (strcmp(argv[1], "--leave-for-upload") == 0)
        return LeaveForUpload(projectId);

    const CrashReport report = SampleReport(projectId);

    EngineWideString folder = GetTempFolder();
    folder.append(L"VeltoReportPost_");
    folder.append(GetUtcTimestampString());
    EngineWideString path;
    if (!CacheForUpload(report, folder, &path))
    {
        printf("caching the report under project \"%s\" failed\n", projectId);
        RemoveDirectoryW(folder.c_str());
        return 1;
    }
    printf("cached %s\n", ConvertWideToUtf8(path.c_str()).c_str());

    PendingReport pending;
    const int32_t status = pending.Load(path);
    printf("loaded: %s\n", GetPendingReportStatusText(status));
    if (status != kPendingReportOk)
    {
        RemoveFolder(folder, path);
        return 1;
    }

    dynamic_array<uint8_t> body;
    AppendFormat(body, "--%s\r\nContent-Disposition: form-data; name=\"ver\"\r\n\r\n1.0\r\n", kBoundary);
    AppendFormat(body, "--%s\r\nContent-Disposition: form-data; name=\"lan\"\r\n\r\nen\r\n", kBoundary);
    AppendFormat(body,
                 "--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"data.crashreportevent.gz\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n",
                 kBoundary);
    body.append(pending.bytes.data(), pending.bytes.size());
    AppendFormat(body, "\r\n--%s--\r\n", kBoundary);
    dynamic_array<uint8_t> headers;
    AppendFormat(headers, "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %llu\r\n", kBoundary,
                 (unsigned long long)body.size());
    dynamic_array<uint8_t> url;
    AppendFormat(url, "%s/api/v2/projects/%s/reports", argv[1], pending.projectId.c_str());

    const HttpResult result = HttpPost(UrlParts::Parse(AsText(url).c_str()), AsText(headers), AsText(body));
    printf("posted %llu bytes: status %d, HTTP %u, Win32 %u%s%s\n", (unsigned long long)body.size(), result.status,
           result.http, result.win32, result.message.empty() ? "" : ": ", result.message.c_str());
    RemoveFolder(folder, path);
    return result.status == 0 ? 0 : 1;
}
