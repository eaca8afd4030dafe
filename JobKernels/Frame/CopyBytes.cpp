/*
 * Copies and fills raw bytes in 16-byte steps with a bytewise tail, so a length of 0 touches
 * nothing.
 */
#include "JobKernels/Frame/CopyBytes.h"

#include <cstring>

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

void CopyBytes(void* destination, const void* source, uint64_t byteCount)
{
    auto* to = static_cast<uint8_t*>(destination);
    auto* from = static_cast<const uint8_t*>(source);
    // For 40 bytes this runs twice and leaves 8 for the tail. Going through memcpy puts no
    // alignment demand on either pointer.
    for (; byteCount >= 16; byteCount -= 16, to += 16, from += 16)
        std::memcpy(to, from, 16);
    for (; byteCount > 0; --byteCount)
        *to++ = *from++;
}

void FillBytes(void* destination, uint8_t value, uint64_t byteCount)
{
    // Holds the value repeated 16 times, so each wide step is one block copy.
    uint8_t step[16];
    for (uint8_t& byte : step)
        byte = value;
    auto* to = static_cast<uint8_t*>(destination);
    for (; byteCount >= 16; byteCount -= 16, to += 16)
        std::memcpy(to, step, 16);
    for (; byteCount > 0; --byteCount)
        *to++ = value;
}

void FillBytes32(void* destination, uint8_t value, uint32_t byteCount)
{
    FillBytes(destination, value, byteCount);
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
