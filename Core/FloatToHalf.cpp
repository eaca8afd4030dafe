/*
 * Converts 32-bit floats to half floats by looking up a base and a shift for each exponent. A
 * start-up record fills the table; until it runs, the entries are zero.
 */
#include "Core/FloatToHalf.h"

#include "Core/StartupList.h"

#include <cstring>

extern const bool kFloatToHalfTableLinked = true;

namespace
{
FloatToHalfEntry g_FloatToHalfTable[256]; // written by the init pass on the main thread only

StartupRegistration g_FloatToHalfRegistration(0, &InitFloatToHalfTable, nullptr);
} // namespace

void InitFloatToHalfTable(void*)
{
    for (int exponent = 0; exponent < 256; ++exponent)
    {
        const int e = exponent - 127;
        FloatToHalfEntry& entry = g_FloatToHalfTable[exponent];
        // Below -24 the shift of 24 drops the whole mantissa, leaving signed zero. At e = -15 the
        // base is 0x0200 and the shift 14, a subnormal.
        if (e < -24)
            entry = {0x0000, 24};
        else if (e < -14)
            entry = {uint16_t(0x0400 >> (-e - 14)), uint8_t(-e - 1)};
        else if (e <= 15)
            entry = {uint16_t((e + 15) << 10), 13};
        else if (e < 128)
            entry = {0x7C00, 24};
        else
            entry = {0x7C00, 13};
    }
}

const FloatToHalfEntry* GetFloatToHalfTable()
{
    return g_FloatToHalfTable;
}

uint16_t FloatToHalf(float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    const FloatToHalfEntry& entry = g_FloatToHalfTable[(bits >> 23) & 0xFF];
    const uint16_t sign = uint16_t((bits >> 16) & 0x8000);
    // For 1.5 the base is 0x3C00 and 0x400000 >> 13 adds 0x0200, giving 0x3E00.
    return uint16_t(sign | entry.base | ((bits & 0x007FFFFF) >> entry.shift));
}
