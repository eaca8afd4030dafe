#include "PlatformDependent/Win/CrashReporting/HttpTransport.h"

#include "Core/Format.h"
#include "Core/LogOutput.h"

#include <windows.h>
#include <wininet.h>

#include <cstring>
#include <utility>

namespace
{
// Owns one WinINet handle; InternetCloseHandle on every path out of HttpPost.
class InternetHandle
{
public:
    explicit InternetHandle(HINTERNET handle) : m_Handle(handle) {}
    ~InternetHandle()
    {
        if (m_Handle != nullptr)
            InternetCloseHandle(m_Handle);
    }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;

    HINTERNET Get() const { return m_Handle; }
    explicit operator bool() const { return m_Handle != nullptr; }

private:
    HINTERNET m_Handle;
};

// Only the exact lower-case scheme goes out unencrypted; "HTTP", "https" and anything else use TLS.
bool IsPlainHttpScheme(const EngineString& scheme)
{
    return scheme.size() == 4 && memcmp(scheme.c_str(), "http", 4) == 0;
}

// Each handle gets the bounds itself: not every WinINet passes them on from its parent handle.
void SetTimeouts(HINTERNET handle, const HttpTimeouts& timeouts)
{
    const std::pair<DWORD, uint32_t> options[] = {{INTERNET_OPTION_CONNECT_TIMEOUT, timeouts.connectMs},
                                                  {INTERNET_OPTION_SEND_TIMEOUT, timeouts.sendMs},
                                                  {INTERNET_OPTION_RECEIVE_TIMEOUT, timeouts.receiveMs}};
    for (const auto& [option, milliseconds] : options)
    {
        DWORD value = milliseconds;
        if (!InternetSetOptionA(handle, option, &value, sizeof value))
            LogPrintf("Failed to set the HTTP time-out option %lu (code %lu)\n", option, GetLastError());
    }
}

const char* OptionalText(const EngineString& text)
{
    return text.empty() ? nullptr : text.c_str();
}
} // namespace

HttpResult HttpPost(const UrlParts& url, const EngineString& headers, const EngineString& body,
                    const HttpTimeouts& timeouts)
{
    const char* host = url.host.c_str();
    if (headers.size() > UINT32_MAX || body.size() > UINT32_MAX)
    {
        LogPrintf("Refusing to upload %llu bytes to server '%s': the request is too large\n",
                  (unsigned long long)body.size(), host);
        return HttpResult::FromWin32Error(ERROR_INVALID_PARAMETER,
                                          Format("Request to '%s' is too large to send", host));
    }
    const DWORD bodyLength = DWORD(body.size());

    InternetHandle session(InternetOpenA(kHttpUserAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    if (!session)
    {
        const DWORD code = GetLastError();
        LogPrintf("Failed to open the Internet with code %lu\n", code);
        return HttpResult::FromWin32Error(code, Format("Failed to open Internet connection: Win32 error %lu", code));
    }
    SetTimeouts(session.Get(), timeouts);

    InternetHandle connection(InternetConnectA(session.Get(), host, url.port, OptionalText(url.userName),
                                               OptionalText(url.password), INTERNET_SERVICE_HTTP, 0, 0));
    if (!connection)
    {
        const DWORD code = GetLastError();
        LogPrintf("Failed to open internet session to server '%s' (code %lu)\n", host, code);
        return HttpResult::FromWin32Error(code,
                                          Format("Failed to connect to server '%s': Win32 error %lu", host, code));
    }
    SetTimeouts(connection.Get(), timeouts);

    DWORD flags = INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_SECURE | INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_UI;
    if (IsPlainHttpScheme(url.scheme))
    {
        flags &= ~DWORD(INTERNET_FLAG_SECURE);
        LogPrintf("Warning: Using insecure URL scheme '%s'. The connection will not be encrypted. And might fail in "
                  "production.\n",
                  url.scheme.c_str());
    }

    // The URL's query and fragment are not part of the request.
    InternetHandle request(
        HttpOpenRequestA(connection.Get(), "POST", url.urlPath.c_str(), "HTTP/1.1", nullptr, nullptr, flags, 0));
    if (!request)
    {
        const DWORD code = GetLastError();
        LogPrintf("Failed to open HTTP request to server '%s' (code %lu)\n", host, code);
        return HttpResult::FromWin32Error(code,
                                          Format("Failed to open HTTP request to '%s': Win32 error %lu", host, code));
    }
    SetTimeouts(request.Get(), timeouts);

    if (!HttpSendRequestA(request.Get(), headers.c_str(), DWORD(headers.size()), const_cast<char*>(body.c_str()),
                          bodyLength))
    {
        const DWORD code = GetLastError();
        LogPrintf("Failed to upload %u bytes to server '%s' (code %lu)\n", unsigned(bodyLength), host, code);
        return HttpResult::FromWin32Error(code, Format("Failed to send request to '%s' (%u bytes): Win32 error %lu",
                                                       host, unsigned(bodyLength), code));
    }

    DWORD statusCode = 0;
    DWORD size = sizeof statusCode;
    DWORD index = 0;
    const bool answered =
        HttpQueryInfoA(request.Get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &statusCode, &size, &index);
    // A connection closed before any status line can leave a "status" of 0: that is no answer,
    // never a server's verdict.
    if (!answered || statusCode < 100)
    {
        const DWORD code = answered ? DWORD(ERROR_HTTP_INVALID_SERVER_RESPONSE) : GetLastError();
        LogPrintf("Upload of %u bytes to server '%s' completed, but received no response (Win32 code %lu)\n",
                  unsigned(bodyLength), host, code);
        return HttpResult::FromWin32Error(code,
                                          Format("Failed to get HTTP response from '%s': Win32 error %lu", host, code));
    }
    if (index != 0 && index != ERROR_HTTP_HEADER_NOT_FOUND)
        LogPrintf("Warning: Upload of %u bytes to server '%s' completed, but received multiple status codes! (first "
                  "code: %u)\n",
                  unsigned(bodyLength), host, unsigned(statusCode));

    if (statusCode >= 200 && statusCode <= 299)
    {
        HttpResult result;
        result.http = statusCode;
        return result;
    }
    LogPrintf("Upload of %u bytes to server '%s' completed, the server responded with code %u\n", unsigned(bodyLength),
              host, unsigned(statusCode));
    return HttpResult::FromHttpStatus(statusCode,
                                      Format("Server '%s' returned HTTP status code %u", host, unsigned(statusCode)));
}
