/*
 * Wraps the MD5, SHA-1 and SHA-256 contexts of Mbed TLS behind one heap-allocated stream. The
 * caller resets a DigestStatus, creates a stream, updates it any number of times and finishes it
 * once, which also frees it. Errors collect in the status instead of being returned, so a caller
 * can make the whole run of calls without checking between them.
 */
#include "CrashReporting/DigestStream.h"

#include "Core/AlignedHeap.h"

#include <mbedtls/md5.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>

#include <cstddef>
#include <new>

// The context sizes the stream clears when it is released.
static_assert(sizeof(mbedtls_md5_context) == 88);
static_assert(sizeof(mbedtls_sha1_context) == 92);
static_assert(sizeof(mbedtls_sha256_context) == 108);

struct DigestStream
{
    DigestAlgorithm algorithm;
    bool finished = false;
    // Only the member that algorithm names is in use, so every access has to switch on algorithm
    // first.
    union
    {
        mbedtls_md5_context md5;
        mbedtls_sha1_context sha1;
        mbedtls_sha256_context sha256;
    } context;
};

namespace
{
bool IsClean(const DigestStatus& status)
{
    // The marker is tested as well because a finished digest overwrites the whole status. A status
    // must therefore be reset before it serves another stream.
    return status.progress.marker == kDigestStatusMarker && status.progress.error == 0;
}

void RecordError(DigestStatus& status, uint32_t error)
{
    // The first error stays: later ones do not replace it, and a status without the marker is not
    // written to.
    if (!IsClean(status))
        return;
    status.progress.error = error;
    status.progress.detail = 0;
}

size_t ContextSize(DigestAlgorithm algorithm)
{
    switch (algorithm)
    {
    case DigestAlgorithm::MD5:
        return sizeof(mbedtls_md5_context);
    case DigestAlgorithm::SHA1:
        return sizeof(mbedtls_sha1_context);
    case DigestAlgorithm::SHA256:
        return sizeof(mbedtls_sha256_context);
    }
    // Reached only by a value outside the enumeration; CreateDigestStream takes the zero to mean
    // unsupported.
    return 0;
}
} // namespace

void ResetDigestStatus(DigestStatus& status)
{
    status.progress.marker = kDigestStatusMarker;
    status.progress.error = 0;
    status.progress.detail = 0;
}

DigestStream* CreateDigestStream(DigestAlgorithm algorithm)
{
    if (ContextSize(algorithm) == 0)
        return nullptr;
    void* memory = AlignedMalloc(sizeof(DigestStream));
    // The caller may pass the null on: an update records kDigestErrorNoData, and finishing does
    // nothing.
    if (memory == nullptr)
        return nullptr;
    DigestStream* stream = new (memory) DigestStream{algorithm};
    switch (algorithm)
    {
    case DigestAlgorithm::MD5:
        mbedtls_md5_init(&stream->context.md5);
        mbedtls_md5_starts_ret(&stream->context.md5);
        break;
    case DigestAlgorithm::SHA1:
        mbedtls_sha1_init(&stream->context.sha1);
        mbedtls_sha1_starts_ret(&stream->context.sha1);
        break;
    case DigestAlgorithm::SHA256:
        mbedtls_sha256_init(&stream->context.sha256);
        // The 0 selects SHA-256; a 1 would select SHA-224.
        mbedtls_sha256_starts_ret(&stream->context.sha256, 0);
        break;
    }
    return stream;
}

void UpdateDigestStream(DigestStream* stream, const void* data, uint64_t length, DigestStatus& status)
{
    if (!IsClean(status))
        return;
    // Null data is an error even when length is 0, so callers leave out empty pieces themselves.
    if (stream == nullptr || data == nullptr)
    {
        RecordError(status, kDigestErrorNoData);
        return;
    }
    if (stream->finished)
    {
        RecordError(status, kDigestErrorFinished);
        return;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    switch (stream->algorithm)
    {
    case DigestAlgorithm::MD5:
        mbedtls_md5_update_ret(&stream->context.md5, bytes, size_t(length));
        break;
    case DigestAlgorithm::SHA1:
        mbedtls_sha1_update_ret(&stream->context.sha1, bytes, size_t(length));
        break;
    case DigestAlgorithm::SHA256:
        mbedtls_sha256_update_ret(&stream->context.sha256, bytes, size_t(length));
        break;
    }
}

void FinishDigestStream(DigestStream* stream, DigestStatus& status)
{
    if (stream == nullptr)
        return;
    // After an error no digest is produced and the status keeps the error code, but the stream is
    // still cleared and freed below.
    if (IsClean(status) && !stream->finished)
    {
        // Sized for SHA-256; MD5 fills 16 of these bytes and SHA-1 fills 20.
        unsigned char digest[32] = {};
        switch (stream->algorithm)
        {
        case DigestAlgorithm::MD5:
            mbedtls_md5_finish_ret(&stream->context.md5, digest);
            break;
        case DigestAlgorithm::SHA1:
            mbedtls_sha1_finish_ret(&stream->context.sha1, digest);
            break;
        case DigestAlgorithm::SHA256:
            mbedtls_sha256_finish_ret(&stream->context.sha256, digest);
            break;
        }
        // The digest replaces the status as a whole; bytes past a shorter digest are zero.
        static_assert(sizeof(digest) == sizeof(status.digest));
        for (size_t i = 0; i < sizeof(digest); ++i)
            status.digest[i] = digest[i];
        stream->finished = true;
    }
    // A plain memset just before a free may be optimised away; this call is made to survive. It
    // reads algorithm, so it has to come before the release.
    mbedtls_platform_zeroize(&stream->context, ContextSize(stream->algorithm));
    // The object was built by placement new in memory from AlignedMalloc, so it is destroyed by
    // hand and handed to AlignedFree rather than deleted. The caller's pointer is dangling
    // afterwards.
    stream->~DigestStream();
    AlignedFree(stream);
}
