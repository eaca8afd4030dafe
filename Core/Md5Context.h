#pragma once

#include <cstdint>

// MD5 message digest (RFC 1321). The context counts bytes, not bits; the bit count is formed only
// when the digest is finished. Construction gives a fresh context (zero count, RFC initial state).
struct Md5Context
{
    uint32_t countLow = 0;
    uint32_t countHigh = 0; // carry of countLow
    uint32_t state[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
    uint8_t buffer[64] = {}; // bytes of the incomplete block

    // A length of 0 or less does nothing; callers feed larger inputs in several calls.
    void Update(const void* data, int32_t length);
    // Pads, appends the length and writes the state words A, B, C, D little-endian. The context is
    // left as it is and must not be fed again.
    void Finish(uint8_t digest[16]);
    // The compression of one block, read as sixteen little-endian 32-bit words.
    void Transform(const uint8_t block[64]);
};
