#pragma once

#include "CrashReporting/HttpResult.h"
#include "PlatformDependent/Win/CrashReporting/UrlParts.h"

#include "Core/EngineString.h"

#include <cstdint>

// One blocking HTTP POST of a body held in memory, over WinINet with the user agent
// "VeltoCrashHandler". Each call opens and closes its own session, connection and request:
// nothing is reused or cached, no cookie is kept, nothing is retried, and redirects are never
// followed: a 3xx is the server's answer, and like every answer outside 2xx a failure. HTTPS
// is used unless the scheme is exactly "http", which logs a warning. Every failure and every
// answer outside 2xx is logged here; the caller decides what a failure means.
//
// The request runs on a thread of its own while the caller waits for it at most totalMs. When
// the deadline passes, the request handle is closed and the call ends as a request that got no
// response (ERROR_INTERNET_TIMEOUT). That thread holds copies of what it sends, so it may
// outlive the call safely where closing the handle does not end a blocked receive at once; it
// never logs.

// Bounds, in milliseconds, on connecting and on each send and receive, and on the whole request
// from connecting to the last byte of the answer: a server that stalls, never answers, or
// answers a byte at a time ends the call with a failure instead of holding the upload run.
struct HttpTimeouts
{
    uint32_t connectMs = 60000;
    uint32_t sendMs = 30000;
    uint32_t receiveMs = 30000;
    uint32_t totalMs = 300000;
};

constexpr const char* kHttpUserAgent = "VeltoCrashHandler";

// headers: complete header lines, each ending in "\r\n". Header text and body travel with 32-bit
// lengths; a longer one fails with ERROR_INVALID_PARAMETER before anything is sent.
HttpResult HttpPost(const UrlParts& url, const EngineString& headers, const EngineString& body,
                    const HttpTimeouts& timeouts = HttpTimeouts());
