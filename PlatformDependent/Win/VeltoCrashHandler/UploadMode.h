#pragma once

#include <cstdint>

// Sends the cached reports and pending crash-metrics files; the program's mode without "--attach".
int32_t RunUploadMode(int count, wchar_t** arguments);
