/*
 * Looks the variable up anew on each call and caches nothing.
 */
#include "CrashReporting/CiJobId.h"

#include <cstdlib>

EngineString GetCiJobId()
{
    const char* value = getenv("VORANT_JOB_ID");
    return value == nullptr ? EngineString(kMemString) : EngineString(value, kMemString);
}
