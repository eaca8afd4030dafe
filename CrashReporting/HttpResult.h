#pragma once

#include "Core/EngineString.h"

#include <cstdint>

// The outcome of one HTTP upload. A failure carries either the Win32 error of the call that
// failed or the HTTP status the server answered with, never both, and a readable message.
struct HttpResult
{
    // 0 success; 8 the transport or the server failed; 11 the metrics header of a QVR crash
    // file lacks a required field (set by the QVR upload before anything is sent).
    int32_t status = 0;
    uint32_t win32 = 0;
    uint32_t http = 0;
    EngineString message{kMemString}; // empty on success

    static constexpr int32_t kSuccess = 0;
    static constexpr int32_t kFailed = 8;
    static constexpr int32_t kInvalidMetricsHeader = 11;

    static HttpResult FromWin32Error(uint32_t code, const EngineString& message);
    static HttpResult FromHttpStatus(uint32_t code, const EngineString& message);
};
