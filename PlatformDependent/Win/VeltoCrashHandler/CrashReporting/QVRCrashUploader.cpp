/*
 * Checks a two-part crash text (metrics header, newline, event), wraps the header in a JSON object
 * of its own and posts both parts in one request. The text is split at its first newline, so the
 * header must lie on a single line. Nothing is sent unless the parsed header is valid, but what is
 * sent is the header text as received, not the parsed copy.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/QVRCrashUploader.h"

#include "Core/LogOutput.h"
#include "Core/RuntimeStatics.h"
#include "CrashReporting/QVRMetricsHeader.h"
#include "PlatformDependent/Win/CrashReporting/HttpTransport.h"
#include "PlatformDependent/Win/VeltoCrashHandler/LogFile.h"

#include <cstring>

bool QVRCrashUploader::UploadContent(const char* content, uint64_t length, HttpResult& result)
{
    if (content == nullptr || length == 0)
    {
        LogPrintf("QVRCrashUploader::UploadContent: Empty content\n");
        return false;
    }
    const char* newline = static_cast<const char*>(memchr(content, '\n', length));
    if (newline == nullptr)
    {
        LogPrintf("QVRCrashUploader::UploadContent: Invalid crash report format\n");
        return false;
    }
    const uint64_t headerLength = uint64_t(newline - content);
    QVRMetricsHeader header;
    QVRMetricsHeader::Parse(content, headerLength, header);
    if (!header.IsValid())
    {
        LogPrintf("QVRCrashUploader::UploadContent: Invalid metrics header - missing required field(s). Header: %.*s\n",
                  int(headerLength), content);
        result.status = HttpResult::kInvalidMetricsHeader;
        return false;
    }

    // The second append starts at the newline itself, which supplies the line break between the
    // two objects. For {"a":1}\n{"b":2} (15 bytes, header 7) it adds 8 bytes, giving
    // {"common":{"a":1}}\n{"b":2}.
    EngineString body("{\"common\":", kMemString);
    body.append(content, headerLength);
    body.push_back('}');
    body.append(newline, length - headerLength);
    const HttpResult sent =
        HttpPost(UrlParts::Parse(GetDefaultAnalyticsEventsUrl().c_str()),
                 EngineString("Content-Type: application/json\r\nAccept: */*\r\n", kMemString), body);
    if (sent.status != HttpResult::kSuccess)
    {
        LogPrintf("QVRCrashUploader::UploadContent: Failed (status: %d, HTTP: %lu, Win32: %lu)\n", int(sent.status),
                  (unsigned long)sent.http, (unsigned long)sent.win32);
        LogFile::KeepCurrent();
        result.status = sent.status;
        result.win32 = sent.win32;
        result.http = sent.http;
        result.message = sent.message;
    }
    return sent.status == HttpResult::kSuccess;
}
