/*
 * Drives digest streams through create, update and finish, and reads the outcome from the
 * DigestStatus passed to each update and finish. After a good run the status holds the digest;
 * after a failed update it still holds the error. The failing cases use null data or a null
 * stream.
 */
#include "CrashReporting/DigestStream.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// Writes the high nibble first, so 0xA9 becomes "a9", in the lowercase form of the expected
// strings.
std::string Hex(const uint8_t* bytes, size_t count)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i)
    {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0xF]);
    }
    return text;
}
} // namespace

TEST(DigestStream, EachAlgorithmGivesItsPublishedDigestOfAbc)
{
    struct Case
    {
        DigestAlgorithm algorithm;
        // Digest length of the algorithm; just this many bytes of the status are compared.
        size_t bytes;
        const char* digest;
    };
    const Case cases[] = {
        {DigestAlgorithm::MD5, 16, "900150983cd24fb0d6963f7d28e17f72"},
        {DigestAlgorithm::SHA1, 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {DigestAlgorithm::SHA256, 32, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const Case& c : cases)
    {
        DigestStatus status;
        // A recorded error would stay and stop the digest, so each algorithm starts with a reset
        // status.
        ResetDigestStatus(status);
        DigestStream* stream = CreateDigestStream(c.algorithm);
        ASSERT_NE(stream, nullptr);
        // Fed in two pieces: the digest is of the bytes, not of the calls.
        UpdateDigestStream(stream, "a", 1, status);
        UpdateDigestStream(stream, "bc", 2, status);
        FinishDigestStream(stream, status);
        EXPECT_EQ(Hex(status.digest, c.bytes), c.digest);
    }
}

TEST(DigestStream, FirstErrorStaysAndStopsTheDigest)
{
    DigestStatus status;
    ResetDigestStatus(status);
    DigestStream* stream = CreateDigestStream(DigestAlgorithm::SHA256);
    // Null data with a nonzero length is an error.
    UpdateDigestStream(stream, nullptr, 4, status);
    EXPECT_EQ(status.progress.error, kDigestErrorNoData);
    UpdateDigestStream(nullptr, "x", 1, status);
    EXPECT_EQ(status.progress.error, kDigestErrorNoData);
    FinishDigestStream(stream, status);
    // No digest was written over a status that holds an error.
    EXPECT_EQ(status.progress.marker, kDigestStatusMarker);
    EXPECT_EQ(status.progress.error, kDigestErrorNoData);
    EXPECT_EQ(status.progress.detail, 0u);
}

TEST(DigestStream, UpdateWithoutStreamRecordsErrorOne)
{
    DigestStatus status;
    ResetDigestStatus(status);
    UpdateDigestStream(nullptr, "x", 1, status);
    EXPECT_EQ(status.progress.error, kDigestErrorNoData);
    // Finishing with a null stream is accepted too and leaves the recorded error in place.
    FinishDigestStream(nullptr, status);
    EXPECT_EQ(status.progress.error, kDigestErrorNoData);
}
