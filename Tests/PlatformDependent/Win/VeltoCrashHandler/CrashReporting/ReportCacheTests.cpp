/*
 * Tests the folder in which crash reports wait for upload. A report is stored as gzipped JSON
 * under a name made from the UTC time in milliseconds, with a companion file beside it, and
 * loading it gives back the bytes and the project id. Names can collide, so several tests check
 * that a counter is added and nothing is overwritten; one of them works against the clock and may
 * skip itself. The last test takes a report the whole way, from caching and loading to a multipart
 * post received by a local collector.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/ReportCache.h"

#include "Core/StringConversion.h"
#include "CrashReporting/AppendFormat.h"
#include "PlatformDependent/Win/CrashReporting/HttpTransport.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashFileHelpers.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/PendingReport.h"
#include "Tests/Support/FileSystemFixtures.h"
#include "Tests/Support/LogText.h"
#include "Tests/Support/LoopbackCollector.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <zlib.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace
{
std::string Inflate(const std::string& packed)
{
    z_stream stream = {};
    // 15 is the largest window, and adding 16 makes zlib accept a gzip wrapper only, so data in
    // plain zlib format would fail here.
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return "<inflateInit2 failed>";
    // zlib declares its input pointer as non-const although inflate only reads from it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = uInt(packed.size());
    std::string text;
    char buffer[4096];
    int result = Z_OK;
    // Each round empties the buffer into text. The loop also ends on cut-off input, because
    // inflate returns an error code once it can make no progress.
    while (result == Z_OK)
    {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        text.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END ? text : "<not a whole gzip stream>";
}

CrashReport SampleReport(const char* appid)
{
    CrashReport report;
    report.appid.assign(appid, strlen(appid));
    // The quotes and the newline need escaping in JSON, so comparisons with this report cover that
    // too. The length of 14 counts them both.
    report.name.assign("Sample \"Game\"\n", 14);
    report.cpu_count = 8;
    return report;
}
} // namespace

TEST(ReportCacheTests, CachedReportIsTheGzippedJsonWithACompanionThatLoads)
{
    TemporaryFolder folder;
    const CrashReport report = SampleReport("0f3c2a1e-7b9d-4c1a-9e2f-123456789abc");
    EngineWideString path;

    ASSERT_TRUE(CacheForUpload(report, WidePath(folder / "Velto/CrashReports"), &path));

    const std::string name = Utf8(path).substr(Utf8(path).find_last_of('\\') + 1);
    // The nine digits are hours, minutes and seconds with two each and milliseconds with three.
    // The folder is new, so the first name is free and no counter may appear.
    EXPECT_TRUE(std::regex_match(name, std::regex("CrashReport\\d{4}-\\d{2}-\\d{2}_\\d{9}\\.json\\.gz"))) << name;
    EngineString json;
    report.ToJSON(json);
    // Caching must not alter the text: unpacked, it equals what ToJSON gives for the same report.
    EXPECT_EQ(Inflate(ReadTestFile(Utf8(path))), std::string(json.c_str(), json.size()));
    PendingReport loaded;
    ASSERT_EQ(loaded.Load(path), kPendingReportOk);
    EXPECT_EQ(std::string(loaded.projectId.c_str()), "0f3c2a1e-7b9d-4c1a-9e2f-123456789abc");
    EXPECT_EQ(ReadTestFile(Utf8(GetMetaFilePath(path))).size(), 65u);
}

TEST(ReportCacheTests, ReportsCachedInOneMillisecondNeverReplaceEachOther)
{
    // A tight loop caches many reports within each millisecond; every one must stay, load and be
    // listed for upload.
    TemporaryFolder folder;
    const EngineWideString cache = WidePath(folder.Path());
    constexpr int kReports = 40;
    std::vector<std::string> written;
    for (int i = 0; i < kReports; ++i)
    {
        CrashReport report = SampleReport("proj-loop");
        // Numbers the reports, so that the contents found later can be matched to the calls that
        // wrote them.
        report.cpu_count = i;
        EngineWideString path;
        ASSERT_TRUE(CacheForUpload(report, cache, &path)) << i;
        written.push_back(Utf8(path));
    }

    dynamic_array<EngineWideString> listed;
    ListCachedReports(listed, cache);
    std::vector<std::string> names;
    for (const EngineWideString& path : listed)
        names.push_back(Utf8(path));
    std::sort(names.begin(), names.end());
    // Sorting serves the comparison with the listing and also the check for duplicates, since
    // std::unique finds only equal neighbours.
    std::sort(written.begin(), written.end());
    EXPECT_EQ(names, written);
    EXPECT_EQ(std::unique(written.begin(), written.end()), written.end());
    std::vector<bool> seen(kReports, false);
    for (const EngineWideString& path : listed)
    {
        PendingReport loaded;
        ASSERT_EQ(loaded.Load(path), kPendingReportOk) << Utf8(path);
        const std::string json =
            Inflate(std::string(reinterpret_cast<const char*>(loaded.bytes.data()), loaded.bytes.size()));
        std::smatch match;
        ASSERT_TRUE(std::regex_search(json, match, std::regex("\"cpu_count\":(\\d+)"))) << json;
        seen[size_t(std::stoi(match[1].str()))] = true;
    }
    // A report that had replaced another would leave a number unseen, even if the list of names
    // looked right.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kReports);
    for (const std::string& path : written)
    {
        const std::string name = path.substr(path.find_last_of('\\') + 1);
        // The counter is optional here, because a report that finds its time stamp unused gets the
        // plain name.
        EXPECT_TRUE(std::regex_match(name, std::regex("CrashReport\\d{4}-\\d{2}-\\d{2}_\\d{9}(_\\d{3})?\\.json\\.gz")))
            << name;
    }
}

int64_t Ticks(const FILETIME& time)
{
    // Joins the two halves into one count of 100 ns units. The high half is widened before the
    // shift, and the result is signed so that differences can be negative.
    return int64_t((uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// "CrashReport" and the UTC time stamp of now + offsetMs, as the cache names its files.
std::string ReportNameAt(const FILETIME& now, int64_t offsetMs)
{
    ULARGE_INTEGER ticks;
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    // 10000 units make one millisecond, so 400 ms add 4,000,000. The 64-bit addition carries from
    // the low half into the high one.
    ticks.QuadPart += uint64_t(offsetMs) * 10000;
    const FILETIME then = {ticks.LowPart, ticks.HighPart};
    SYSTEMTIME t;
    FileTimeToSystemTime(&then, &t);
    char name[64];
    // Zero padding keeps the width fixed: 07:08:09 and 42 ms end the name in "_070809042".
    snprintf(name, sizeof name, "CrashReport%04d-%02d-%02d_%02d%02d%02d%03d", t.wYear, t.wMonth, t.wDay, t.wHour,
             t.wMinute, t.wSecond, t.wMilliseconds);
    return name;
}

TEST(ReportCacheTests, NameTakenByAnotherFileIsNeverReplaced)
{
    // Every time-stamp name of a coming window is taken before the window opens; reports cached
    // inside it must each find a counter name, and the files in the way keep their content.
    constexpr int kLeadMs = 400;
    constexpr int kWindowMs = 100;
    // Each attempt starts with a new folder and a new time, because the outcome depends on how
    // fast the machine is.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        TemporaryFolder folder;
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        // Makes 100 files, for the milliseconds 400 to 499 after now.
        for (int ms = kLeadMs; ms < kLeadMs + kWindowMs; ++ms)
            WriteTestFile(folder / (ReportNameAt(now, ms) + ".json.gz"), "taken");
        const auto msSinceNow = [&]
        {
            FILETIME t;
            GetSystemTimeAsFileTime(&t);
            return (Ticks(t) - Ticks(now)) / 10000;
        };
        if (msSinceNow() >= kLeadMs)
            continue; // the names were made too slowly: the window has begun already
        // Sleep(1) can last longer than a millisecond, but the window is wide enough for the
        // reports to start late within it.
        while (msSinceNow() < kLeadMs)
            Sleep(1);

        std::vector<std::string> cached;
        for (int i = 0; i < 3; ++i)
        {
            EngineWideString path;
            ASSERT_TRUE(CacheForUpload(SampleReport("proj-taken"), WidePath(folder.Path()), &path));
            cached.push_back(Utf8(path));
        }
        // Past the window, time-stamp names are free again and a report may rightly have no
        // counter, so the attempt proves nothing.
        if (msSinceNow() >= kLeadMs + kWindowMs)
            continue; // caching outlasted the window

        for (const std::string& path : cached)
        {
            const std::string name = path.substr(path.find_last_of('\\') + 1);
            // The counter is required here, as every plain name in the window was taken.
            EXPECT_TRUE(std::regex_match(name, std::regex("CrashReport\\d{4}-\\d{2}-\\d{2}_\\d{9}_\\d{3}\\.json\\.gz")))
                << name;
            PendingReport loaded;
            EXPECT_EQ(loaded.Load(WidePath(path)), kPendingReportOk) << name;
        }
        for (int ms = kLeadMs; ms < kLeadMs + kWindowMs; ++ms)
            ASSERT_EQ(ReadTestFile(folder / (ReportNameAt(now, ms) + ".json.gz")), "taken") << ms;
        return;
    }
    // Reached only when all three attempts ran out of time, so a slow machine gives a skipped test
    // and not a failure.
    GTEST_SKIP() << "this machine was too slow to cache inside the window three times";
}

TEST(ReportCacheTests, ReportUnderAnUnusableProjectIdIsNotCached)
{
    TemporaryFolder folder;
    // An empty id, one with path parts and one with spaces. The id becomes part of the upload
    // address, as the last test shows.
    for (const char* appid : {"", "../../x", "id with spaces"})
    {
        SCOPED_TRACE(appid);
        EXPECT_FALSE(CacheForUpload(SampleReport(appid), WidePath(folder.Path())));
        dynamic_array<EngineWideString> listed;
        ListCachedReports(listed, WidePath(folder.Path()));
        EXPECT_TRUE(listed.empty());
    }
}

TEST(ReportCacheTests, ListingFindsTheCachedReportsOnly)
{
    TemporaryFolder folder;
    // The ending .json.gz decides, not the prefix: B.json.gz is listed without "CrashReport" in
    // its name. The companion, the text file and the folder with a matching name are left out.
    WriteTestFile(folder / "CrashReportA.json.gz", "a");
    WriteTestFile(folder / "CrashReportA.json.meta", "m");
    WriteTestFile(folder / "notes.txt", "n");
    WriteTestFile(folder / "B.json.gz", "b");
    CreateDirectoryA((folder / "Folder.json.gz").c_str(), nullptr);
    dynamic_array<EngineWideString> listed;

    ListCachedReports(listed, WidePath(folder.Path()));

    std::vector<std::string> names;
    for (const EngineWideString& path : listed)
        names.push_back(Utf8(path));
    // Sorted so that the test does not depend on the order in which the folder is read.
    std::sort(names.begin(), names.end());
    const std::string base = Utf8(WidePath(folder.Path()));
    EXPECT_EQ(names, (std::vector<std::string>{base + "\\B.json.gz", base + "\\CrashReportA.json.gz"}));
}

TEST(ReportCacheTests, CacheFolderIsVeltoCrashReportsInTheUsersLocalLowFolder)
{
    const std::string folder = Utf8(GetCrashReportsFolder());
    const std::string parent = Utf8(GetLocalAppDataLowFolder());

    EXPECT_EQ(folder.rfind(parent, 0), 0u) << folder;
    // The ending is 19 characters long. The size check comes first, because size() - 19 would wrap
    // around for a shorter path.
    EXPECT_TRUE(folder.size() > 18 && folder.compare(folder.size() - 19, 19, "\\Velto\\CrashReports") == 0) << folder;
}

TEST(ReportCacheTests, CachedReportReachesTheCollectorAsAMultipartUpload)
{
    LoopbackCollector collector;
    ASSERT_TRUE(collector.IsRunning());
    TemporaryFolder folder;
    const CrashReport report = SampleReport("proj-7");
    EngineWideString path;
    ASSERT_TRUE(CacheForUpload(report, WidePath(folder.Path()), &path));
    PendingReport pending;
    ASSERT_EQ(pending.Load(path), kPendingReportOk);

    // The form the crash-report service takes: two fields and the cached file as it is.
    const char* boundary = "----------V2ymHFg03ehbqgZCaKO6jy";
    dynamic_array<uint8_t> body;
    AppendFormat(body, "--%s\r\nContent-Disposition: form-data; name=\"ver\"\r\n\r\n1.0\r\n", boundary);
    AppendFormat(body, "--%s\r\nContent-Disposition: form-data; name=\"lan\"\r\n\r\nen\r\n", boundary);
    AppendFormat(body,
                 "--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"data.crashreportevent.gz\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n",
                 boundary);
    // Added as raw bytes and not through the format function, since gzip data can contain zeros.
    body.append(pending.bytes.data(), pending.bytes.size());
    AppendFormat(body, "\r\n--%s--\r\n", boundary);
    // The form around the file takes 87 bytes for "ver", 86 for "lan", 160 for the head of the
    // file part and 40 for the closing boundary, 373 in all.
    EXPECT_EQ(body.size(), pending.bytes.size() + 373);
    dynamic_array<uint8_t> headers;
    // The length can be written only once the body is complete, so the headers are built last.
    AppendFormat(headers, "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %llu\r\n", boundary,
                 (unsigned long long)body.size());
    const std::string url = collector.Url("/api/v2/projects/" + std::string(pending.projectId.c_str()) + "/reports");
    LogText log;

    const HttpResult result =
        HttpPost(UrlParts::Parse(url.c_str()),
                 EngineString(reinterpret_cast<const char*>(headers.data()), headers.size(), kMemString),
                 EngineString(reinterpret_cast<const char*>(body.data()), body.size(), kMemString));

    EXPECT_EQ(result.status, 0) << result.message.c_str();
    const auto requests = collector.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, "report");
    EXPECT_EQ(requests[0].project, "proj-7");
    // The message after << is evaluated only when the check fails, so problems[0] is never read
    // from an empty list.
    EXPECT_TRUE(requests[0].problems.empty()) << requests[0].problems[0];
    EngineString json;
    report.ToJSON(json);
    // The collector hands back the report as unpacked text, so equality here covers packing,
    // upload and unpacking together.
    EXPECT_EQ(requests[0].report, std::string(json.c_str(), json.size()));
}
