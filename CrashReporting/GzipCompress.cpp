/*
 * Deflates a block of memory into a gzip stream in the caller's array, which ends up holding
 * either the complete stream or nothing.
 */
#include "CrashReporting/GzipCompress.h"

#include <zlib.h>

bool GzipCompress(dynamic_array<uint8_t>& output, const void* data, uint32_t length)
{
    output.clear();
    z_stream stream = {};
    constexpr int kGzipWindowBits = 15 + 16;
    if (deflateInit2(&stream, 6, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    output.resize_uninitialized(deflateBound(&stream, length));
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    stream.avail_in = length;
    int result = Z_OK;
    do
    {
        stream.next_out = output.data() + stream.total_out;
        stream.avail_out = uInt(output.size() - stream.total_out);
        result = deflate(&stream, Z_FINISH);
    } while (result == Z_OK && stream.avail_in > 0);
    const uint64_t written = stream.total_out;
    deflateEnd(&stream);
    // Only Z_STREAM_END means the gzip trailer was written; any other result would leave a
    // truncated stream, so the output is dropped.
    if (result != Z_STREAM_END)
    {
        output.clear();
        return false;
    }
    output.resize(written);
    return true;
}
