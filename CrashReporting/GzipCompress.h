#pragma once

#include "Core/DynamicArray.h"

#include <cstdint>

// Compresses the whole input into one gzip stream in one go from memory: deflate at level 6,
// window 15 with the gzip wrapper and its default header, memory level 8, default strategy. The
// output is sized by the deflate bound and cut to what was written. False, with the output
// left empty, when zlib refuses.
bool GzipCompress(dynamic_array<uint8_t>& output, const void* data, uint32_t length);
