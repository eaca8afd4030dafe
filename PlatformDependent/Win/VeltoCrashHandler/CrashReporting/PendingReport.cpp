/*
 * Stores a report and its companion as two files and loads them back as a checked pair. Save and
 * SaveNew both go through Write, which creates the report, reads it back, digests what the disk
 * returned and puts that digest with the project ID into the companion. Load takes the same path
 * in reverse and compares a fresh digest with the stored one. Writing the companion last means
 * that a run which stops halfway leaves a new report without a companion, not a companion without
 * its report.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/PendingReport.h"

#include "Core/LogOutput.h"
#include "Core/Win32Utility.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashFileHelpers.h"

#include <windows.h>
#include <shlobj.h>

namespace
{
// Used for both the report and its companion, so a replacement sees two calls in a successful
// save.
FileWriteFunction g_PendingReportWrite = WriteFileOnce; // main thread only

void CreateParentFolder(const EngineWideString& path)
{
    // Missing folders in between are created too. The result is not looked at: if the folder is
    // still missing, creating the file fails and reports it.
    const EngineWideString folder = GetDirectoryPart(path);
    if (!folder.empty())
        SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
}

// The companion's first 65 bytes and the file's length; nothing further is read.
bool ReadMetaFileHead(const EngineWideString& path, uint8_t head[sizeof(ReportMetaFile)], uint64_t& read,
                      uint64_t& fileSize)
{
    ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size;
    if (!file.IsValid() || !GetFileSizeEx(file.Get(), &size) || size.QuadPart < 0)
        return false;
    fileSize = uint64_t(size.QuadPart);
    read = 0;
    // A file that ends early is not an error here: read is then below the full size, and
    // ParseReportMetaFile judges it together with fileSize.
    while (read < sizeof(ReportMetaFile))
    {
        DWORD got = 0;
        if (!ReadFile(file.Get(), head + read, DWORD(sizeof(ReportMetaFile) - read), &got, nullptr))
            return false;
        if (got == 0)
            break;
        read += got;
    }
    return true;
}
} // namespace

bool WriteFileOnce(void* file, const void* data, uint32_t size, uint32_t* written)
{
    // Starts at zero so that the caller gets a defined count even when the write fails.
    DWORD count = 0;
    const BOOL ok = WriteFile(file, data, size, &count, nullptr);
    *written = count;
    return ok != FALSE;
}

void SetPendingReportWriteFunction(FileWriteFunction write)
{
    g_PendingReportWrite = write != nullptr ? write : WriteFileOnce;
}

bool WriteNewFileThrough(const EngineWideString& path, const void* data, uint64_t size, FileWriteFunction write,
                         bool replace, bool* nameTaken)
{
    if (nameTaken != nullptr)
        *nameTaken = false;
    if (size > UINT32_MAX)
        return false;
    // CREATE_ALWAYS empties an old file at once, so a write that fails later does not bring its
    // content back. CREATE_NEW leaves the decision to the file system, with no gap between
    // checking for a name and taking it.
    ScopedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, replace ? CREATE_ALWAYS : CREATE_NEW,
                                  FILE_FLAG_WRITE_THROUGH | FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsValid())
    {
        const DWORD error = GetLastError();
        // A taken name is an expected outcome for a caller that passed nameTaken, so it is not
        // logged; without that pointer it is logged like other failures.
        if (!replace && (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) && nameTaken != nullptr)
        {
            *nameTaken = true;
            return false;
        }
        LogPrintf("Failed to create \"%ls\" (error %lu)\n", path.c_str(), error);
        return false;
    }
    uint32_t written = 0;
    const bool ok = write(file.Get(), data, uint32_t(size), &written);
    if (ok && written == size)
        return true;
    // A short write that reports success sets no error code, so one is supplied. The code is read
    // before the handle is closed and the file deleted, as both may change it.
    const DWORD error = ok ? DWORD(ERROR_WRITE_FAULT) : GetLastError();
    LogPrintf("Failed to write \"%ls\": %u of %llu bytes written (error %lu); the file is removed\n", path.c_str(),
              unsigned(written), (unsigned long long)size, error);
    // The file was opened without sharing, so the delete would fail while this handle is open.
    file.Reset();
    DeleteFileW(path.c_str());
    return false;
}

bool ComputeReportDigest(const EngineWideString& reportPath, dynamic_array<uint8_t>& scratch, uint8_t digest[16])
{
    if (!ReadWholeFile(reportPath, scratch))
        return false;
    ComputeReportDigestOfBytes(scratch, digest);
    return true;
}

int32_t PendingReport::Save(const EngineWideString& reportPath, StringView id)
{
    return Write(reportPath, id, true, nullptr);
}

int32_t PendingReport::SaveNew(const EngineWideString& reportPath, StringView id, bool& nameTaken)
{
    // Set here because Write can refuse the report before it gets as far as touching the flag.
    nameTaken = false;
    return Write(reportPath, id, false, &nameTaken);
}

int32_t PendingReport::Write(const EngineWideString& reportPath, StringView id, bool replace, bool* nameTaken)
{
    // These three checks come before any folder or file is created, so a refused report leaves no
    // trace on disk.
    if (bytes.empty())
        return kPendingReportMissingReport;
    if (id.size() == 0)
        return kPendingReportEmptyProjectId;
    if (!IsAcceptableProjectId(id))
    {
        LogPrintf("PendingReport: refusing to cache a report under the project ID \"%.*s\"\n", int(id.size()),
                  id.data());
        return kPendingReportCorruptMetadata;
    }
    CreateParentFolder(reportPath);
    if (!WriteNewFileThrough(reportPath, bytes.data(), bytes.size(), g_PendingReportWrite, replace, nameTaken))
        return kPendingReportWriteFailed;

    // The companion is written only for a report that reads back whole.
    dynamic_array<uint8_t> scratch(kMemFormatScratch);
    uint8_t digest[16];
    // Digests the bytes read back rather than those in memory, so the companion describes the file
    // that Load will find.
    if (!ComputeReportDigest(reportPath, scratch, digest))
        return kPendingReportMissingReport;
    if (scratch.size() != bytes.size())
    {
        LogPrintf("PendingReport: \"%ls\" reads back as %llu of %llu bytes; the file is removed\n", reportPath.c_str(),
                  (unsigned long long)scratch.size(), (unsigned long long)bytes.size());
        DeleteFileW(reportPath.c_str());
        return kPendingReportWriteFailed;
    }

    const ReportMetaFile meta = BuildReportMetaFile(digest, id);
    // Replaces an existing companion even for SaveNew: a leftover one under this name belongs to
    // an earlier report.
    if (!WriteNewFileThrough(GetMetaFilePath(reportPath), &meta, sizeof meta, g_PendingReportWrite))
        return kPendingReportWriteFailed;
    return kPendingReportOk;
}

int32_t PendingReport::Load(const EngineWideString& reportPath)
{
    dynamic_array<uint8_t> scratch(kMemFormatScratch);
    uint8_t digest[16];
    if (!ComputeReportDigest(reportPath, scratch, digest))
        return kPendingReportMissingReport;
    uint8_t head[sizeof(ReportMetaFile)] = {};
    uint64_t read = 0;
    uint64_t fileSize = 0;
    // The report was already readable at this point, so the status tells a lone report apart from
    // a missing one.
    if (!ReadMetaFileHead(GetMetaFilePath(reportPath), head, read, fileSize))
        return kPendingReportMissingMetadata;
    EngineString id(kMemString);
    const int32_t status = ParseReportMetaFile(head, read, fileSize, digest, id);
    if (status != kPendingReportOk)
        return status;
    // The members are assigned only after every check has passed, so a failed Load keeps the
    // previous report and ID together.
    bytes = std::move(scratch);
    projectId = id;
    return kPendingReportOk;
}
