/*
 * Computes an MD5 digest from input that arrives in pieces of any length. Update counts the bytes,
 * completes a partly filled block first, compresses whole blocks straight from the input and keeps
 * the rest in the buffer. Finish sends the padding and length through Update as well, so the last
 * block takes the same path. The count modulo 64 is the only record of how full the buffer is.
 */
#include "Core/Md5Context.h"

#include <cstring>

namespace
{
uint32_t RotateLeft(uint32_t x, int n)
{
    // Needs n from 1 to 31, since a shift by 32 is undefined for a 32-bit value; the shift table
    // stays between 4 and 23.
    return (x << n) | (x >> (32 - n));
}

uint32_t LoadLittleEndian(const uint8_t* p)
{
    // Built byte by byte, so the result depends on neither the host's byte order nor the pointer's
    // alignment.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void StoreLittleEndian(uint32_t v, uint8_t* p)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Per-step shift amounts and the sine-derived constants of RFC 1321, in step order.
constexpr int kShift[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                            14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                            4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
} // namespace

void Md5Context::Transform(const uint8_t block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = LoadLittleEndian(block + 4 * i);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int step = 0; step < 64; ++step)
    {
        uint32_t f;
        int word;
        // Four rounds of sixteen steps, each with its own mixing function and word order.
        switch (step / 16)
        {
        case 0:
            f = (b & c) | (~b & d);
            word = step;
            break;
        case 1:
            f = (d & b) | (~d & c);
            // Steps 16, 17 and 18 read words 1, 6 and 11. The odd multiplier makes a round visit
            // each of the sixteen words once; the two rounds below rely on the same property.
            word = (5 * step + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            word = (3 * step + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            word = (7 * step) % 16;
            break;
        }
        const uint32_t rotated = b + RotateLeft(a + f + kSine[step] + x[word], kShift[step]);
        a = d;
        d = c;
        c = b;
        b = rotated;
    }
    // The result is added to the earlier state rather than replacing it, which chains each block
    // to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void Md5Context::Update(const void* data, int32_t length)
{
    if (length <= 0)
        return;
    const uint8_t* input = static_cast<const uint8_t*>(data);
    uint32_t remaining = uint32_t(length);
    const uint32_t buffered = countLow % 64;

    const uint32_t oldLow = countLow;
    countLow += remaining;
    // An unsigned sum smaller than the old value has wrapped: 0xFFFFFFF0 plus 0x20 gives 0x10 and
    // carries one.
    if (countLow < oldLow)
        ++countHigh;

    uint32_t offset = 0;
    if (buffered != 0)
    {
        // With 60 bytes buffered and 10 arriving, fill is 4: these complete and compress the
        // block, and the other 6 start the next one.
        const uint32_t fill = 64 - buffered;
        if (remaining < fill)
        {
            memcpy(buffer + buffered, input, remaining);
            return;
        }
        memcpy(buffer + buffered, input, fill);
        Transform(buffer);
        offset = fill;
    }
    for (; remaining - offset >= 64; offset += 64)
        Transform(input + offset);
    memcpy(buffer, input + offset, remaining - offset);
}

void Md5Context::Finish(uint8_t digest[16])
{
    // Taken before padding, because the Update calls below advance the byte count too.
    const uint64_t bitCount = ((uint64_t(countHigh) << 32) | countLow) * 8;
    uint8_t lengthBytes[8];
    for (int i = 0; i < 8; ++i)
        lengthBytes[i] = uint8_t(bitCount >> (8 * i));

    static const uint8_t kPadding[64] = {0x80};
    const uint32_t buffered = countLow % 64;
    // Pads until 8 bytes are left in a block: 55 buffered bytes get 1, while 56 get 64 and spill
    // into another block. The length then completes that block, so Update compresses it before the
    // state is read.
    Update(kPadding, int32_t(buffered < 56 ? 56 - buffered : 120 - buffered));
    Update(lengthBytes, 8);

    for (int i = 0; i < 4; ++i)
        StoreLittleEndian(state[i], digest + 4 * i);
}
