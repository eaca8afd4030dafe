#pragma once

#include "Core/EngineString.h"
#include "Core/MemoryLabel.h"
#include "Core/StringView.h"

#include <cstdint>

// The longest prefix of text[0, length) that ends on a whole UTF-8 code point: a lead byte whose
// sequence would run past the end is dropped with its continuation bytes. Used wherever text is
// cut to a byte limit so that the kept part stays valid UTF-8.
uint64_t Utf8CompleteLength(const char* text, uint64_t length);

// Lenient decimal parse: leading blanks, one sign, digits wrapping as u32; anything else ends it.
int32_t StringToInt(StringView text);

// 32 lowercase hex digits; each byte in memory order, low nibble first (01 23 gives "1032").
EngineString GUIDToHexString(const void* value16, MemoryLabel label);
