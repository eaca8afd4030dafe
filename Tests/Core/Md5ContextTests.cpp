/*
 * Hashes messages cut into pieces of different sizes and compares the digests with the RFC 1321
 * test suite and with mbed TLS. The helpers feed one context through repeated Update calls, end it
 * with a single Finish and turn the 16 bytes into hex text. Further tests look at the context
 * itself: how many bytes Finish appends, and that a length of zero or less leaves the state
 * untouched.
 */
#include "Core/Md5Context.h"

#include <gtest/gtest.h>
#include <mbedtls/md5.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{
// Writes the high four bits of each byte first, the usual digest notation: 0xD4 becomes "d4".
std::string ToHex(const uint8_t digest[16])
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < 16; ++i)
    {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 15];
    }
    return hex;
}

// Feeds the message in pieces of pieceSize bytes (the last one shorter).
std::string DigestInPieces(const uint8_t* data, size_t size, size_t pieceSize)
{
    Md5Context context;
    // An empty message makes no Update call at all, so its digest comes from Finish alone.
    for (size_t offset = 0; offset < size; offset += pieceSize)
        context.Update(data + offset, int32_t(std::min(pieceSize, size - offset)));
    uint8_t digest[16];
    context.Finish(digest);
    return ToHex(digest);
}

std::string DigestInPieces(const std::string& text, size_t pieceSize)
{
    return DigestInPieces(reinterpret_cast<const uint8_t*>(text.data()), text.size(), pieceSize);
}

// One byte at a time, one less than a 64-byte block, exactly a block, one more, and a size larger
// than any message here, which passes the whole message in one call.
const size_t kPieceSizes[] = {1, 63, 64, 65, 1u << 20};
} // namespace

TEST(Md5Context, MatchesRfc1321TestSuiteWhateverThePieceSize)
{
    struct Case
    {
        std::string message;
        const char* digest;
    };
    const std::string digits = "1234567890";
    std::string eightyDigits;
    for (int i = 0; i < 8; ++i)
        eightyDigits += digits;
    // The last message repeats the 80-digit one so that pieces of 63 to 65 bytes straddle blocks.
    std::string manyDigits;
    // 16 * 80 = 1280 bytes, exactly 20 blocks. The table has no digest for this message, so mbed
    // TLS supplies the reference.
    for (int i = 0; i < 16; ++i)
        manyDigits += eightyDigits;

    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {eightyDigits, "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases)
        for (size_t piece : kPieceSizes)
            EXPECT_EQ(DigestInPieces(c.message, piece), c.digest) << "message '" << c.message << "' piece " << piece;

    uint8_t reference[16];
    ASSERT_EQ(mbedtls_md5_ret(reinterpret_cast<const uint8_t*>(manyDigits.data()), manyDigits.size(), reference), 0);
    for (size_t piece : kPieceSizes)
        EXPECT_EQ(DigestInPieces(manyDigits, piece), ToHex(reference)) << "piece " << piece;
}

TEST(Md5Context, AgreesWithMbedTlsOnRandomBuffersAroundBlockAndPaddingBoundaries)
{
    // The fixed seed gives the same sizes and bytes on every run, so a failure can be repeated.
    std::mt19937 random(20240611);
    // Padding takes at least 9 bytes, one marker byte and eight for the length. 55 + 9 = 64 still
    // fits one block while 56 spills into the next; 119 and 120 are the same edge one block later.
    std::vector<size_t> sizes = {55, 56, 57, 63, 64, 65, 119, 120, 121, 127, 128, 129, 4096, 100000};
    for (int i = 0; i < 40; ++i)
        sizes.push_back(random() % 3000);

    for (size_t size : sizes)
    {
        std::vector<uint8_t> data(size);
        for (uint8_t& byte : data)
            byte = uint8_t(random());
        uint8_t reference[16];
        ASSERT_EQ(mbedtls_md5_ret(data.data(), data.size(), reference), 0);
        for (size_t piece : kPieceSizes)
            EXPECT_EQ(DigestInPieces(data.data(), data.size(), piece), ToHex(reference))
                << "size " << size << " piece " << piece;
    }
}

TEST(Md5Context, PadsFiftySixBytesIntoASecondBlockAndFiftyFiveIntoOne)
{
    struct Case
    {
        int32_t size;
        int transformsOfPadding; // blocks completed by Finish
    };
    // With 64 bytes the data block is already complete, so the padding forms one block of its own.
    // 120 bytes leave 56 in the buffer, which behaves like the 56-byte case.
    const Case cases[] = {{55, 1}, {56, 2}, {0, 1}, {64, 1}, {120, 2}};
    for (const Case& c : cases)
    {
        const std::string message(size_t(c.size), 'x');
        Md5Context context;
        context.Update(message.data(), c.size);
        const uint32_t countBefore = context.countLow;
        uint8_t digest[16];
        context.Finish(digest);
        // Finish feeds padding and length through Update, so the byte count shows how many
        // bytes it appended: always enough to end on a block boundary.
        const uint32_t appended = context.countLow - countBefore;
        EXPECT_EQ((countBefore + appended) % 64, 0u) << c.size;
        // Adds the bytes still waiting in the buffer to those appended by Finish. For 56 bytes
        // that is (56 + 72) / 64 = 2 blocks, for 55 bytes (55 + 9) / 64 = 1.
        EXPECT_EQ(int((countBefore % 64 + appended) / 64), c.transformsOfPadding) << c.size;
    }
}

TEST(Md5Context, NonPositiveLengthChangesNothing)
{
    Md5Context context;
    context.Update("abc", 3);
    // A full copy of the state, taken with three bytes buffered, lets memcmp notice a change in
    // the counters, the digest words or the buffer.
    Md5Context before = context;
    context.Update("zzz", -1);
    context.Update("zzz", 0);
    EXPECT_EQ(memcmp(&before, &context, sizeof context), 0);
    uint8_t digest[16];
    context.Finish(digest);
    // Still the digest of "abc" alone, so none of the "zzz" bytes got in.
    EXPECT_EQ(ToHex(digest), "900150983cd24fb0d6963f7d28e17f72");
}
