#pragma once

#include "Core/DynamicArray.h"
#include "Core/EngineString.h"
#include "Core/StringView.h"

#include <cstddef>
#include <cstdint>

// Status codes of saving, loading and uploading a cached report; upload mode prints their texts.
enum PendingReportStatus : int32_t
{
    kPendingReportOk = 0,
    kPendingReportMissingMetadata = 1,
    kPendingReportMissingReport = 2,
    kPendingReportCorruptMetadata = 3,
    kPendingReportCorruptReport = 4,
    kPendingReportUnknownVersion = 5,
    kPendingReportWriteFailed = 6,
    kPendingReportUploadFailed = 8,
    kPendingReportUnknownError = 9,
    kPendingReportEmptyProjectId = 10,
};

const char* GetPendingReportStatusText(int32_t status);

// The ".meta" companion of a cached report: exactly 65 bytes, little-endian, no gaps. Its digest
// is that of the report file (ComputeReportDigestOfBytes); the project ID fills its field with
// NUL bytes after at most 36 characters.
#pragma pack(push, 1)
struct ReportMetaFile
{
    uint32_t magic; // the bytes "VCRM"
    uint32_t size;  // of the whole file
    uint16_t version;
    uint16_t reserved; // written 0, never read
    uint8_t digest[16];
    char projectId[37];
};
#pragma pack(pop)
static_assert(sizeof(ReportMetaFile) == 65);
static_assert(offsetof(ReportMetaFile, size) == 4);
static_assert(offsetof(ReportMetaFile, version) == 8);
static_assert(offsetof(ReportMetaFile, reserved) == 10);
static_assert(offsetof(ReportMetaFile, digest) == 12);
static_assert(offsetof(ReportMetaFile, projectId) == 28);

constexpr uint32_t kReportMetaMagic = 0x4D524356; // "VCRM"
constexpr uint16_t kReportMetaVersion = 0x0300;
constexpr uint64_t kMaxProjectIdLength = 36;

// A project ID becomes part of the upload URL: it is taken only as 1 to 36 ASCII letters, digits
// and '-', when a report is saved and when it is loaded.
bool IsAcceptableProjectId(StringView projectId);

ReportMetaFile BuildReportMetaFile(const uint8_t digest[16], StringView projectId);

// Checks the first 65 bytes of a companion whose file is fileSize bytes long (nothing past them
// is read) against the report's digest: 3 for a wrong size, magic or size field, or a project ID
// that is not acceptable; 5 for a newer version; 10 for an empty project ID; 4 for a digest that
// differs; 0 with the project ID set otherwise.
int32_t ParseReportMetaFile(const uint8_t* bytes, uint64_t available, uint64_t fileSize, const uint8_t reportDigest[16],
                            EngineString& projectId);

// The digest of a report's content: MD5 over the bytes, zero bytes up to the next multiple of 4
// and the 32-byte integrity constant. The scratch array holds the report's bytes and is given
// back holding exactly them again.
void ComputeReportDigestOfBytes(dynamic_array<uint8_t>& scratch, uint8_t digest[16]);

// The same for every report, writer and reader; it marks the digest as this system's, is no
// secret and authenticates nothing.
extern const uint8_t kReportDigestConstant[32];
