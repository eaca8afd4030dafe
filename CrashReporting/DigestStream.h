#pragma once

#include <cstddef>
#include <cstdint>

// A digest computed in one pass over mbedTLS's MD5, SHA-1 or SHA-256: create a stream, feed it
// with UpdateDigestStream, and FinishDigestStream writes the digest over the caller's 32-byte
// status block and releases the stream. The status block tells, until then, whether every update
// so far was accepted; the first error recorded stays and stops further work.
enum class DigestAlgorithm : uint32_t
{
    MD5 = 0,
    SHA1 = 1,
    SHA256 = 2,
};

constexpr uint32_t kDigestStatusMarker = 0x44475354; // "TSGD": in progress, clean
constexpr uint32_t kDigestErrorNoData = 1;           // no stream or no data pointer
constexpr uint32_t kDigestErrorFinished = 4;         // an update after the stream finished

// The caller's output block: status while the stream runs, then the digest (16, 20 or 32 bytes
// from the start of the block).
union DigestStatus
{
    struct Progress
    {
        uint32_t marker;
        uint32_t error;
        uint64_t detail;
    } progress;
    uint8_t digest[32];
};

static_assert(sizeof(DigestStatus) == 32);
static_assert(offsetof(DigestStatus, progress) == 0);

// Marker set, error and detail 0.
void ResetDigestStatus(DigestStatus& status);

struct DigestStream;

// A heap stream with its algorithm's context started (SHA-256 in its 256-bit mode); null when the
// stream cannot be allocated.
DigestStream* CreateDigestStream(DigestAlgorithm algorithm);
// Feeds length bytes while the status is clean and the stream not finished.
void UpdateDigestStream(DigestStream* stream, const void* data, uint64_t length, DigestStatus& status);
// Writes the digest over status when the stream exists, the status is clean and the stream not
// finished; then, in every case, clears the context and releases the stream.
void FinishDigestStream(DigestStream* stream, DigestStatus& status);
