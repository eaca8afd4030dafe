#pragma once

#include "Core/EngineString.h"
#include "Core/StringView.h"

#include <cstdint>

constexpr uint32_t kHashStringSeed = 0x8F37154Bu;

// XXH32 of the bytes, without a terminator.
uint32_t HashString(StringView text);
inline uint32_t HashString(const EngineString& text)
{
    return HashString(StringView(text));
}

// Robert Jenkins' 32-bit integer hash.
constexpr uint32_t HashUInt32Jenkins(uint32_t a)
{
    a = (a + 0x7ED55D16u) + (a << 12);
    a = (a ^ 0xC761C23Cu) ^ (a >> 19);
    a = (a + 0x165667B1u) + (a << 5);
    a = (a + 0xD3A2646Cu) ^ (a << 9);
    a = (a + 0xFD7046C5u) + (a << 3);
    a = (a ^ 0xB55A4F09u) ^ (a >> 16);
    return a;
}
