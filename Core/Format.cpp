/*
 * Formats printf-style text into strings through a stack buffer, and owns the scratch buffer that
 * is shared across the process.
 */
#include "Core/Format.h"

#include "Core/TextUtility.h"

#include <cstdio>

EngineString FormatV(const char* format, va_list arguments)
{
    char buffer[kFormatBufferSize];
    const int count = vsnprintf(buffer, sizeof buffer, format, arguments);
    // A negative count reports a formatting error, which yields an empty string.
    if (count < 0)
        return EngineString(kMemDefault);
    uint64_t length = uint64_t(count);
    // vsnprintf returns the length before any cut, so a count of 10240 or more means only 10239
    // bytes were stored before the terminator.
    if (length >= sizeof buffer)
        length = Utf8CompleteLength(buffer, sizeof buffer - 1);
    return EngineString(buffer, length, kMemDefault);
}

EngineString Format(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    EngineString result = FormatV(format, arguments);
    va_end(arguments);
    return result;
}

dynamic_array<char> InitFormatScratchBuffer(MemoryLabel label)
{
    return dynamic_array<char>(1024, label);
}

dynamic_array<char>& GetFormatScratchBuffer()
{
    static dynamic_array<char> buffer = InitFormatScratchBuffer(kMemFormatScratch);
    return buffer;
}

void GrowFormatScratchBuffer(uint64_t capacity)
{
    GetFormatScratchBuffer().reserve(capacity);
}
