#include "PlatformDependent/Win/CrashReporting/HttpTransport.h"

#include "Core/Format.h"
#include "Core/LogOutput.h"
#include "Core/Win32Utility.h"

#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <utility>

namespace
{
// Owns one WinINet handle; InternetCloseHandle when it goes.
class InternetHandle
{
public:
    InternetHandle() = default;
    explicit InternetHandle(HINTERNET handle) : m_Handle(handle) {}
    ~InternetHandle() { Reset(); }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;

    void Reset(HINTERNET handle = nullptr)
    {
        if (m_Handle != nullptr)
            InternetCloseHandle(m_Handle);
        m_Handle = handle;
    }
    HINTERNET Get() const { return m_Handle; }
    explicit operator bool() const { return m_Handle != nullptr; }

private:
    HINTERNET m_Handle = nullptr;
};

// One request, shared by HttpPost and the thread that sends it; the last of the two to let go
// closes the handles. The thread may outlive HttpPost after a deadline, so it works on copies.
struct PostJob
{
    InternetHandle session;
    InternetHandle connection;
    // Closed by whoever takes it first: HttpPost when the deadline passes, else the job's end.
    std::atomic<HINTERNET> request{nullptr};
    EngineString headers{kMemString};
    EngineString body{kMemString};

    // Written by the sending thread; read by HttpPost only after that thread has ended.
    bool sent = false;
    bool answered = false;
    DWORD error = 0;
    DWORD statusCode = 0;
    DWORD index = 0;

    ~PostJob() { CloseRequest(); }
    void CloseRequest()
    {
        if (HINTERNET handle = request.exchange(nullptr))
            InternetCloseHandle(handle);
    }
};

// The blocking part of the request: send, then read the status code. It never logs: after a
// deadline nobody waits for what it finds.
DWORD WINAPI SendPostRequest(void* parameter)
{
    const std::unique_ptr<std::shared_ptr<PostJob>> reference(static_cast<std::shared_ptr<PostJob>*>(parameter));
    PostJob& job = **reference;
    HINTERNET request = job.request.load();
    job.sent = request != nullptr && HttpSendRequestA(request, job.headers.c_str(), DWORD(job.headers.size()),
                                                      const_cast<char*>(job.body.c_str()), DWORD(job.body.size()));
    if (!job.sent)
    {
        job.error = request != nullptr ? GetLastError() : DWORD(ERROR_INTERNET_TIMEOUT);
        return 0;
    }
    DWORD size = sizeof job.statusCode;
    request = job.request.load();
    job.answered = request != nullptr && HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER,
                                                        &job.statusCode, &size, &job.index);
    if (!job.answered)
        job.error = request != nullptr ? GetLastError() : DWORD(ERROR_INTERNET_TIMEOUT);
    return 0;
}

uint32_t RemainingMs(uint64_t startMs, uint32_t totalMs)
{
    const uint64_t elapsed = GetTickCount64() - startMs;
    return elapsed >= totalMs ? 0 : uint32_t(totalMs - elapsed);
}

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
    const uint64_t startMs = GetTickCount64();
    const char* host = url.host.c_str();
    if (headers.size() > UINT32_MAX || body.size() > UINT32_MAX)
    {
        LogPrintf("Refusing to upload %llu bytes to server '%s': the request is too large\n",
                  (unsigned long long)body.size(), host);
        return HttpResult::FromWin32Error(ERROR_INVALID_PARAMETER,
                                          Format("Request to '%s' is too large to send", host));
    }
    const DWORD bodyLength = DWORD(body.size());

    const auto job = std::make_shared<PostJob>();
    PostJob& post = *job;
    post.session.Reset(InternetOpenA(kHttpUserAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    if (!post.session)
    {
        const DWORD code = GetLastError();
        LogPrintf("Failed to open the Internet with code %lu\n", code);
        return HttpResult::FromWin32Error(code, Format("Failed to open Internet connection: Win32 error %lu", code));
    }
    SetTimeouts(post.session.Get(), timeouts);

    post.connection.Reset(InternetConnectA(post.session.Get(), host, url.port, OptionalText(url.userName),
                                           OptionalText(url.password), INTERNET_SERVICE_HTTP, 0, 0));
    if (!post.connection)
    {
        const DWORD code = GetLastError();
        LogPrintf("Failed to open internet session to server '%s' (code %lu)\n", host, code);
        return HttpResult::FromWin32Error(code,
                                          Format("Failed to connect to server '%s': Win32 error %lu", host, code));
    }
    SetTimeouts(post.connection.Get(), timeouts);

    // A redirect is never followed: the service that answers 3xx has not taken the upload, and
    // following it would post to somewhere else (or, for 302, send a GET without the body).
    DWORD flags = INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_SECURE | INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_UI |
                  INTERNET_FLAG_NO_AUTO_REDIRECT;
    if (IsPlainHttpScheme(url.scheme))
    {
        flags &= ~DWORD(INTERNET_FLAG_SECURE);
        LogPrintf("Warning: Using insecure URL scheme '%s'. The connection will not be encrypted. And might fail in "
                  "production.\n",
                  url.scheme.c_str());
    }

    // The URL's query and fragment are not part of the request.
    HINTERNET request =
        HttpOpenRequestA(post.connection.Get(), "POST", url.urlPath.c_str(), "HTTP/1.1", nullptr, nullptr, flags, 0);
    if (request == nullptr)
    {
        const DWORD code = GetLastError();
        LogPrintf("Failed to open HTTP request to server '%s' (code %lu)\n", host, code);
        return HttpResult::FromWin32Error(code,
                                          Format("Failed to open HTTP request to '%s': Win32 error %lu", host, code));
    }
    post.request.store(request);
    SetTimeouts(request, timeouts);
    post.headers = headers;
    post.body = body;

    auto reference = std::make_unique<std::shared_ptr<PostJob>>(job);
    ScopedHandle sender(CreateThread(nullptr, 0, &SendPostRequest, reference.get(), 0, nullptr));
    if (!sender.IsValid())
    {
        const DWORD code = GetLastError();
        LogPrintf("Failed to upload %u bytes to server '%s' (code %lu)\n", unsigned(bodyLength), host, code);
        return HttpResult::FromWin32Error(code, Format("Failed to send request to '%s' (%u bytes): Win32 error %lu",
                                                       host, unsigned(bodyLength), code));
    }
    reference.release(); // the thread owns it now

    // Each WinINet bound is per operation; this one holds for the whole request, however slowly
    // the server answers.
    if (WaitForSingleObject(sender.Get(), RemainingMs(startMs, timeouts.totalMs)) != WAIT_OBJECT_0)
    {
        post.CloseRequest();
        const DWORD code = ERROR_INTERNET_TIMEOUT;
        LogPrintf("Upload of %u bytes to server '%s' got no complete answer within %u ms (Win32 code %lu)\n",
                  unsigned(bodyLength), host, unsigned(timeouts.totalMs), code);
        return HttpResult::FromWin32Error(code,
                                          Format("Failed to get HTTP response from '%s': Win32 error %lu", host, code));
    }

    if (!post.sent)
    {
        const DWORD code = post.error;
        LogPrintf("Failed to upload %u bytes to server '%s' (code %lu)\n", unsigned(bodyLength), host, code);
        return HttpResult::FromWin32Error(code, Format("Failed to send request to '%s' (%u bytes): Win32 error %lu",
                                                       host, unsigned(bodyLength), code));
    }

    const DWORD statusCode = post.statusCode;
    const DWORD index = post.index;
    // A connection closed before any status line can leave a "status" of 0: that is no answer,
    // never a server's verdict.
    if (!post.answered || statusCode < 100)
    {
        const DWORD code = post.answered ? DWORD(ERROR_HTTP_INVALID_SERVER_RESPONSE) : post.error;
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
