#pragma once

#include "Core/EngineString.h"
#include "CrashReporting/HttpResult.h"

#include <cstdint>

// Posts one QVR crash file to the analytics events endpoint (the process-wide analytics URL) as
// two JSON lines: {"common":<metrics header>} and the crash event.
class QVRCrashUploader
{
public:
    // True when the endpoint accepted the file. result is written only on a failure that reached
    // the header check or the upload; a failed upload also keeps the run's log file.
    static bool UploadContent(const char* content, uint64_t length, HttpResult& result);
};
