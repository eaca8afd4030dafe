/*
 * Packs texts with GzipCompress and unpacks them with zlib, so that a round trip must return the
 * same bytes, and checks the gzip header and that repetitive text gets smaller.
 */
#include "CrashReporting/GzipCompress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace
{
// zlib's own inflate, with the gzip wrapper: the independent reader of what GzipCompress wrote.
bool Inflate(const dynamic_array<uint8_t>& packed, std::string& text)
{
    z_stream stream = {};
    // 15 window bits plus 16 make zlib expect a gzip wrapper; a bare deflate stream fails.
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return false;
    stream.next_in = const_cast<Bytef*>(packed.data());
    stream.avail_in = uInt(packed.size());
    char buffer[4096];
    int result = Z_OK;
    // Each pass reuses the buffer and appends what was filled. Input that is cut short ends the
    // loop too, because inflate then returns an error instead of Z_OK.
    while (result == Z_OK)
    {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        text.append(buffer, sizeof buffer - stream.avail_out);
    }
    // Bytes left over after the stream's end count as a failure.
    const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return whole;
}
} // namespace

TEST(GzipCompressTests, OutputIsOneGzipStreamOfTheExactText)
{
    // Nearly 80,000 characters, so Inflate needs many passes of its 4096-byte buffer.
    std::string big = "{\"threads\":[";
    for (int i = 0; i < 2000; ++i)
        big += "{\"name\":\"worker " + std::to_string(i) + "\",\"frames\":[1,2,3]},";
    big += "{}]}";
    const std::string cases[] = {big, "{}", "", std::string("\x00\xff\x1f", 3)};
    for (const std::string& text : cases)
    {
        SCOPED_TRACE(text.size());
        dynamic_array<uint8_t> packed;
        ASSERT_TRUE(GzipCompress(packed, text.data(), uint32_t(text.size())));

        // 10 header bytes plus 8 for checksum and length.
        ASSERT_GE(packed.size(), 18u); // header and trailer at least
        EXPECT_EQ(packed[0], 0x1F);
        EXPECT_EQ(packed[1], 0x8B);
        EXPECT_EQ(packed[2], 8); // deflate
        std::string unpacked;
        EXPECT_TRUE(Inflate(packed, unpacked));
        EXPECT_EQ(unpacked, text);
    }
}

TEST(GzipCompressTests, RepetitiveTextShrinks)
{
    const std::string text(100000, 'a');
    dynamic_array<uint8_t> packed;

    ASSERT_TRUE(GzipCompress(packed, text.data(), uint32_t(text.size())));

    EXPECT_LT(packed.size(), 1000u);
}
