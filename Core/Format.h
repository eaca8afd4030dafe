#pragma once

#include "Core/DynamicArray.h"
#include "Core/EngineString.h"

#include <cstdarg>

constexpr int kFormatBufferSize = 10240;

// printf into a string through a stack buffer; longer output is cut to the buffer, at a code
// point boundary so the result stays valid UTF-8.
EngineString Format(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
EngineString FormatV(const char* format, va_list arguments) __attribute__((format(gnu_printf, 1, 0)));

// The process-wide scratch buffer of the appending formatter: created on first use with 1024
// zero bytes and freed at exit. Its user serialises access.
dynamic_array<char> InitFormatScratchBuffer(MemoryLabel label);
dynamic_array<char>& GetFormatScratchBuffer();
void GrowFormatScratchBuffer(uint64_t capacity);
