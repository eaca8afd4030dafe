/*
 * Converts text between UTF-8 and UTF-16 in two system calls: the first measures the output, the
 * second fills a buffer of exactly that size. The result is then trimmed to the count actually
 * written. Lengths are passed explicitly, so input needs no terminator except in the overload that
 * takes a bare wide pointer, and the counts include none.
 */
#include "Core/StringConversion.h"

#include <climits>
#include <windows.h>

namespace
{
// The system functions take int lengths; longer input is refused rather than cut.
bool FitsInt(uint64_t length)
{
    return length <= uint64_t(INT_MAX);
}

int WideUnitsNeeded(StringView utf8)
{
    // The system function treats a zero length as an error, so empty input is settled here. Zero
    // tells the callers to produce an empty result.
    if (utf8.empty() || !FitsInt(utf8.size()))
        return 0;
    // A null buffer with size 0 asks for the required count of UTF-16 units, not code points: a
    // four-byte UTF-8 sequence needs 2, a surrogate pair.
    return MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
}

int Utf8BytesNeeded(const wchar_t* wide, uint64_t length)
{
    if (length == 0 || !FitsInt(length))
        return 0;
    // The last two arguments must be null for CP_UTF8, which accepts no default character.
    return WideCharToMultiByte(CP_UTF8, 0, wide, int(length), nullptr, 0, nullptr, nullptr);
}

uint64_t WideLength(const wchar_t* wide)
{
    // A null pointer counts as empty text, because wcslen must not be given null.
    return wide == nullptr ? 0 : wcslen(wide);
}
} // namespace

void ConvertUtf8ToWide(StringView utf8, EngineWideString& out)
{
    const int needed = WideUnitsNeeded(utf8);
    if (needed <= 0)
    {
        out.clear();
        return;
    }
    out.resize(uint64_t(needed));
    const int written = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data_writable(), needed);
    // If the second call fails, the size drops to 0, so the caller does not receive a buffer of
    // the measured size with unfilled contents.
    out.resize(written > 0 ? uint64_t(written) : 0);
}

EngineWideString ConvertUtf8ToWide(const EngineString& utf8)
{
    EngineWideString out(kMemDefault);
    ConvertUtf8ToWide(StringView(utf8), out);
    return out;
}

std::wstring ConvertUtf8ToWide(const std::string& utf8)
{
    const int needed = WideUnitsNeeded(StringView(utf8));
    if (needed <= 0)
        return std::wstring();
    std::wstring out(size_t(needed), L'\0');
    const int written = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), needed);
    out.resize(written > 0 ? size_t(written) : 0);
    return out;
}

void ConvertWideToUtf8(const wchar_t* wide, uint64_t length, EngineString& out)
{
    const int needed = Utf8BytesNeeded(wide, length);
    if (needed <= 0)
    {
        out.clear();
        return;
    }
    // The length was checked by the measuring call, so the narrowing to int below cannot cut it.
    out.resize(uint64_t(needed));
    const int written =
        WideCharToMultiByte(CP_UTF8, 0, wide, int(length), out.data_writable(), needed, nullptr, nullptr);
    out.resize(written > 0 ? uint64_t(written) : 0);
}

EngineString ConvertWideToUtf8(const wchar_t* wide)
{
    EngineString out(kMemDefault);
    ConvertWideToUtf8(wide, WideLength(wide), out);
    return out;
}

std::string ConvertWideToUtf8(const std::wstring& wide)
{
    const int needed = Utf8BytesNeeded(wide.data(), wide.size());
    if (needed <= 0)
        return std::string();
    // The string is sized before the call because the system writes straight into its characters.
    std::string out(size_t(needed), '\0');
    const int written =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), out.data(), needed, nullptr, nullptr);
    out.resize(written > 0 ? size_t(written) : 0);
    return out;
}
