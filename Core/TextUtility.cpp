/*
 * Checks, cuts and repairs UTF-8 text, and holds two small conversions for decimal numbers and
 * 16-byte identifiers. Validation and repair both step through the text with Utf8SequenceLength,
 * which gives 0 at an ill-formed spot. Repair then asks Utf8IllFormedLength how many bytes to
 * replace before going on.
 */
#include "Core/TextUtility.h"

// Walks back from the end to the nearest byte that is not a continuation and checks whether its
// sequence fits. For the bytes 61 62 E2 82, the lead E2 at index 2 needs 3 bytes; 2 + 3 exceeds 4,
// so the result is 2. This judges the lead's bit pattern alone and does not validate the text.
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
    // Reached for empty text or when the bytes looked at are all continuations; with no lead to
    // judge, nothing is cut.
    return length;
}

namespace
{
// The maximal part of an ill-formed sequence at text[0, length): its lead byte and the
// continuation bytes that could still have followed it. At least 1.
uint64_t Utf8IllFormedLength(const char* text, uint64_t length)
{
    // Reads the first byte unconditionally, so the length must be at least 1.
    const unsigned char lead = static_cast<unsigned char>(text[0]);
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    uint64_t sequence = 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        sequence = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        sequence = 3;
        // The second byte's range is narrowed for two leads: after E0 a value below A0 would be an
        // overlong form, and after ED a value above 9F would encode a surrogate.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        sequence = 4;
        // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
        // U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    uint64_t used = 1;
    for (; used < sequence && used < length; ++used)
    {
        const unsigned char byte = static_cast<unsigned char>(text[used]);
        // The narrowed range applies to the second byte alone. E2 82 41 gives 2, while E0 80 gives
        // 1, leaving the 80 to be judged as a part of its own.
        const bool fits = used == 1 ? (byte >= low && byte <= high) : (byte & 0xC0) == 0x80;
        if (!fits)
            break;
    }
    return used;
}
} // namespace

uint64_t Utf8SequenceLength(const char* text, uint64_t length)
{
    if (length == 0)
        return 0;
    const unsigned char lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80)
        return 1;
    const uint64_t part = Utf8IllFormedLength(text, length);
    // Leads from 80 to C1 also land on 2 here; the range check in the return statement turns them
    // away.
    const uint64_t sequence = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // A valid lead (C2-F4) whose part reached its full length is a whole code point.
    return lead >= 0xC2 && lead <= 0xF4 && part == sequence ? sequence : 0;
}

bool IsValidUtf8(StringView text)
{
    for (uint64_t i = 0; i < text.size();)
    {
        const uint64_t sequence = Utf8SequenceLength(text.data() + i, text.size() - i);
        if (sequence == 0)
            return false;
        i += sequence;
    }
    return true;
}

std::string ReplaceInvalidUtf8(StringView text)
{
    std::string out;
    out.reserve(text.size());
    for (uint64_t i = 0; i < text.size();)
    {
        const uint64_t sequence = Utf8SequenceLength(text.data() + i, text.size() - i);
        if (sequence > 0)
        {
            out.append(text.data() + i, sequence);
            i += sequence;
            continue;
        }
        out += "\xEF\xBF\xBD";
        // The part is at least one byte long, so the loop moves forward. E2 82 41 becomes a single
        // U+FFFD followed by "A".
        i += Utf8IllFormedLength(text.data() + i, text.size() - i);
    }
    return out;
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
    // Unsigned arithmetic makes overflow wrap instead of being undefined: "4294967297" gives 1.
    // Text without digits gives 0.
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
    // The digit buffer has no terminator, so its size is passed explicitly.
    return EngineString(digits, sizeof digits, label);
}
