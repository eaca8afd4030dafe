#pragma once

#include <cstdint>

// Sixteen bytes of a new GUID from the system's GUID generator, in GUID memory order. All zeros
// when the generator fails (logged).
void CreateReportGuid(uint8_t (&out)[16]);
