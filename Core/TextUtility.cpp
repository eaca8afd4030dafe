#include "Core/TextUtility.h"

uint64_t Utf8CompleteLength(const char* text, uint64_t length)
{
    // A code point has at most three continuation bytes, so only the last four bytes matter.
    const uint64_t lowest = length > 4 ? length - 4 : 0;
    for (uint64_t position = length; position > lowest; --position)
    {
        const unsigned char byte = static_cast<unsigned char>(text[position - 1]);
        if ((byte & 0xC0) == 0x80)
            continue;
        uint64_t sequence = 1;
        if ((byte & 0xE0) == 0xC0)
            sequence = 2;
        else if ((byte & 0xF0) == 0xE0)
            sequence = 3;
        else if ((byte & 0xF8) == 0xF0)
            sequence = 4;
        return (position - 1) + sequence > length ? position - 1 : length;
    }
    return length;
}

int32_t StringToInt(StringView text)
{
    uint64_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= 0x09 && text[i] <= 0x0D)))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    {
        negative = text[i] == '-';
        ++i;
    }
    uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10u + uint32_t(text[i] - '0');
    return int32_t(negative ? 0u - value : value);
}

EngineString GUIDToHexString(const void* value16, MemoryLabel label)
{
    static const char kDigits[] = "0123456789abcdef";
    const unsigned char* bytes = static_cast<const unsigned char*>(value16);
    char digits[32];
    for (int i = 0; i < 16; ++i)
    {
        digits[2 * i] = kDigits[bytes[i] & 0xF];
        digits[2 * i + 1] = kDigits[bytes[i] >> 4];
    }
    return EngineString(digits, sizeof digits, label);
}
