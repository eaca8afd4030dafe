/*
 * Builds and checks the small companion record that ties a cached report to its project ID and
 * content digest. The writing side computes the digest over the report's bytes and stores it with
 * the ID; the reading side needs a digest computed the same way to compare against. Changing the
 * padding, the constant or the record layout makes companions already on disk fail their checks.
 */
#include "CrashReporting/ReportMetaFile.h"

#include <mbedtls/md5.h>

#include <cstring>

namespace
{
bool IsProjectIdCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
} // namespace

const uint8_t kReportDigestConstant[32] = {'V', 'e', 'l', 't', 'o', 'C', 'r', 'a', 's', 'h', 'R',
                                           'e', 'p', 'o', 'r', 't', 'C', 'a', 'c', 'h', 'e', '-',
                                           'V', 'C', 'R', 'M', '-', '0', '3', '0', '0', '.'};

const char* GetPendingReportStatusText(int32_t status)
{
    switch (status)
    {
    case kPendingReportOk:
        return "OK";
    case kPendingReportMissingMetadata:
        return "Missing metadata";
    case kPendingReportMissingReport:
        return "Missing report";
    case kPendingReportCorruptMetadata:
        return "Metadata corrupt or wrong version";
    case kPendingReportCorruptReport:
        return "Corrupt report";
    case kPendingReportUnknownVersion:
        return "Unknown version";
    case kPendingReportWriteFailed:
        return "Failed to write";
    case kPendingReportUploadFailed:
        return "Failed to upload";
    case kPendingReportEmptyProjectId:
        return "ProjectID is empty";
    default:
        return "Unknown error";
    }
}

bool IsAcceptableProjectId(StringView projectId)
{
    if (projectId.size() == 0 || projectId.size() > kMaxProjectIdLength)
        return false;
    for (uint64_t i = 0; i < projectId.size(); ++i)
        if (!IsProjectIdCharacter(projectId.data()[i]))
            return false;
    return true;
}

ReportMetaFile BuildReportMetaFile(const uint8_t digest[16], StringView projectId)
{
    ReportMetaFile meta = {};
    meta.magic = kReportMetaMagic;
    meta.size = sizeof(ReportMetaFile);
    meta.version = kReportMetaVersion;
    memcpy(meta.digest, digest, sizeof meta.digest);
    // The record starts zeroed and at most 36 characters are copied, so the 37-byte field keeps at
    // least one NUL. The characters themselves are not checked here.
    const uint64_t length = projectId.size() < kMaxProjectIdLength ? projectId.size() : kMaxProjectIdLength;
    memcpy(meta.projectId, projectId.data(), length);
    return meta;
}

int32_t ParseReportMetaFile(const uint8_t* bytes, uint64_t available, uint64_t fileSize, const uint8_t reportDigest[16],
                            EngineString& projectId)
{
    if (fileSize < sizeof(ReportMetaFile) || fileSize > 0x7FFFFFFF || available < sizeof(ReportMetaFile))
        return kPendingReportCorruptMetadata;
    ReportMetaFile meta;
    memcpy(&meta, bytes, sizeof meta);
    // The size field is held against the real file length, not against 65, so a longer companion
    // passes as long as it states its own length.
    if (meta.magic != kReportMetaMagic || meta.size != fileSize)
        return kPendingReportCorruptMetadata;
    // Only a higher version is refused; 0x0300 and anything below it are read with this same
    // layout.
    if (meta.version > kReportMetaVersion)
        return kPendingReportUnknownVersion;
    // Only the 37-byte field is read; a field without a NUL is not a project ID this system wrote.
    const void* end = memchr(meta.projectId, 0, sizeof meta.projectId);
    const uint64_t length =
        end != nullptr ? uint64_t(static_cast<const char*>(end) - meta.projectId) : sizeof meta.projectId;
    if (length == 0)
        return kPendingReportEmptyProjectId;
    // A field without a NUL arrives here with length 37, one over the limit, and is rejected by
    // the length test.
    if (!IsAcceptableProjectId(StringView(meta.projectId, length)))
        return kPendingReportCorruptMetadata;
    // The digest is compared last, so a corrupt report is named only when its companion is
    // otherwise acceptable. The caller's projectId is written only after this passes.
    if (memcmp(meta.digest, reportDigest, sizeof meta.digest) != 0)
        return kPendingReportCorruptReport;
    projectId.assign(meta.projectId, length);
    return kPendingReportOk;
}

void ComputeReportDigestOfBytes(dynamic_array<uint8_t>& scratch, uint8_t digest[16])
{
    const uint64_t length = scratch.size();
    // Rounds up to a multiple of 4: a length of 5 becomes 8, and 8 stays 8. With the constant
    // appended, MD5 then runs over 40 bytes in both cases.
    const uint64_t padded = (length + 3) & ~uint64_t(3);
    scratch.resize(padded); // zero bytes
    scratch.append(kReportDigestConstant, sizeof kReportDigestConstant);
    mbedtls_md5_context context;
    mbedtls_md5_init(&context);
    mbedtls_md5_starts_ret(&context);
    mbedtls_md5_update_ret(&context, scratch.data(), scratch.size());
    mbedtls_md5_finish_ret(&context, digest);
    mbedtls_md5_free(&context);
    // Drops the padding and the constant again, so the caller can go on using the array as the
    // report's content.
    scratch.resize(length);
}
