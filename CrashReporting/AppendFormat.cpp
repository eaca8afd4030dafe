/*
 * Formats into a shared scratch buffer, retrying with a larger one until the text fits, and then
 * appends it to the target. A formatting error leaves the target unchanged.
 */
#include "CrashReporting/AppendFormat.h"

#include "Core/Format.h"

#include <cstdarg>
#include <cstdio>

void AppendFormat(dynamic_array<uint8_t>& target, const char* format, ...)
{
    if (format == nullptr || format[0] == '\0')
        return;
    dynamic_array<char>& scratch = GetFormatScratchBuffer();
    for (;;)
    {
        // Each attempt starts a fresh argument list because vsnprintf consumes it.
        va_list arguments;
        va_start(arguments, format);
        const int written = vsnprintf(scratch.data(), scratch.size(), format, arguments);
        va_end(arguments);
        if (written < 0)
            return;
        // The count excludes the terminator, so a count equal to the buffer size means the text
        // was cut.
        if (uint64_t(written) < scratch.size())
        {
            target.append(reinterpret_cast<const uint8_t*>(scratch.data()), uint64_t(written));
            return;
        }
        scratch.resize(scratch.size() + 1024);
    }
}
