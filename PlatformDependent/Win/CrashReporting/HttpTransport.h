#pragma once

#include "CrashReporting/HttpResult.h"
#include "PlatformDependent/Win/CrashReporting/UrlParts.h"

#include "Core/EngineString.h"

#include <cstdint>

// One blocking HTTP POST of a body held in memory, over WinINet with the user agent
// "VeltoCrashHandler". Each call opens and closes its own session, connection and request:
// nothing is reused or cached, no cookie is kept, nothing is retried. HTTPS is used unless the
// scheme is exactly "http", which logs a warning. Every failure and every answer outside 2xx
// is logged here; the caller decides what a failure means.

// Bounds, in milliseconds, on connecting and on each send and receive, so that a server that
// stalls or never answers ends the call with a failure instead of holding the upload run.
struct HttpTimeouts
{
    uint32_t connectMs = 60000;
    uint32_t sendMs = 30000;
    uint32_t receiveMs = 30000;
};

constexpr const char* kHttpUserAgent = "VeltoCrashHandler";

// headers: complete header lines, each ending in "\r\n". Header text and body travel with 32-bit
// lengths; a longer one fails with ERROR_INVALID_PARAMETER before anything is sent.
HttpResult HttpPost(const UrlParts& url, const EngineString& headers, const EngineString& body,
                    const HttpTimeouts& timeouts = HttpTimeouts());
