#pragma once

#include <cstdint>

// Strict unsigned decimal: every character must be a digit and the value must stay within max
// (checked before the multiplication by ten once the value exceeds a tenth of max, otherwise
// on the addition). An empty text is 0. No sign, blank or base prefix is accepted.
template <typename CharT>
bool ParseUnsignedDecimal(const CharT* text, uint64_t max, uint64_t& value)
{
    value = 0;
    for (; *text != 0; ++text)
    {
        if (*text < CharT('0') || *text > CharT('9'))
            return false;
        if (value > max / 10)
            return false;
        uint64_t digit = uint64_t(*text - CharT('0'));
        value *= 10;
        if (digit > max - value)
            return false;
        value += digit;
    }
    return true;
}
