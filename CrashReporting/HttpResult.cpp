/*
 * Builds the failed outcomes of an upload: both factories set the same status and fill one code
 * field, leaving the other at 0.
 */
#include "CrashReporting/HttpResult.h"

HttpResult HttpResult::FromWin32Error(uint32_t code, const EngineString& message)
{
    HttpResult result;
    result.status = kFailed;
    result.win32 = code;
    result.message = message;
    return result;
}

HttpResult HttpResult::FromHttpStatus(uint32_t code, const EngineString& message)
{
    HttpResult result;
    result.status = kFailed;
    result.http = code;
    result.message = message;
    return result;
}
