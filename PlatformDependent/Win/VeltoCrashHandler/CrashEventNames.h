#pragma once

#include <cstdint>
#include <cwchar>

// The three auto-reset events that the game and the handler share, keyed by the game's process
// ID as unsigned decimal.
constexpr const wchar_t* kCrashEventFormat = L"VeltoCrashHandler_%u";
constexpr const wchar_t* kResponseEventFormat = L"VeltoCrashHandlerResp_%u";
constexpr const wchar_t* kTerminateEventFormat = L"VeltoCrashHandlerTerm_%u";
constexpr size_t kEventNameUnits = 256;

inline void FormatCrashEventName(wchar_t (&buffer)[kEventNameUnits], const wchar_t* format, uint32_t processId)
{
    swprintf(buffer, kEventNameUnits, format, unsigned(processId));
}
