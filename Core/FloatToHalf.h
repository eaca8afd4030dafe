#pragma once

#include <cstdint>

// Per 8-bit float exponent: the half-float bits of that exponent and how far the mantissa
// shifts. Filled by a start-up record.
struct FloatToHalfEntry
{
    uint16_t base;
    uint8_t shift;
};

void InitFloatToHalfTable(void* userData);
const FloatToHalfEntry* GetFloatToHalfTable();
// Truncates the mantissa; uses the table, which must have been filled.
uint16_t FloatToHalf(float value);
