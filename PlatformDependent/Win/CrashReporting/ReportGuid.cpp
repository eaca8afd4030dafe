/*
 * Gets one GUID from COM and copies its raw bytes into the caller's array.
 */
#include "PlatformDependent/Win/CrashReporting/ReportGuid.h"

#include "Core/LogOutput.h"

#include <windows.h>

#include <objbase.h>

#include <cstring>

void CreateReportGuid(uint8_t (&out)[16])
{
    static_assert(sizeof(GUID) == sizeof(out));
    GUID guid{};
    const HRESULT result = CoCreateGuid(&guid);
    if (FAILED(result))
    {
        LogPrintf("Error: CoCreateGuid failed with code: 0x%lx\n", static_cast<unsigned long>(result));
        // Drops anything the failed call may have written before the copy below.
        guid = GUID{};
    }
    memcpy(out, &guid, sizeof(out));
}
