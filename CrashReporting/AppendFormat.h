#pragma once

#include "Core/DynamicArray.h"

#include <cstdint>

// Appends printf-formatted text, without its terminator, to a byte array. Formats through the
// process-wide scratch buffer of Core/Format.h, which grows in steps of 1024 bytes until the text
// fits and never shrinks. Not thread-safe: only the main thread of upload mode builds bodies.
void AppendFormat(dynamic_array<uint8_t>& target, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
