#pragma once

#include "Core/EngineString.h"
#include "Core/MemoryLabel.h"
#include "Core/StringView.h"

#include <cstdint>
#include <string>

// The longest prefix of text[0, length) that ends on a whole UTF-8 code point: a lead byte whose
// sequence would run past the end is dropped with its continuation bytes. Used wherever text is
// cut to a byte limit so that the kept part stays valid UTF-8.
uint64_t Utf8CompleteLength(const char* text, uint64_t length);

// The length of the well-formed UTF-8 sequence at text[0, length), or 0 when the bytes there
// do not start one: a lone continuation byte, an overlong form, a surrogate, a code point above
// U+10FFFF or a sequence cut by the end.
uint64_t Utf8SequenceLength(const char* text, uint64_t length);
bool IsValidUtf8(StringView text);

// The text with each ill-formed part replaced by U+FFFD, one per maximal part that starts like a
// sequence (the practice Unicode recommends), so every text from outside can go into JSON, the
// log and the wire as valid UTF-8. Valid text comes back unchanged.
std::string ReplaceInvalidUtf8(StringView text);

// Lenient decimal parse: leading blanks, one sign, digits wrapping as u32; anything else ends it.
int32_t StringToInt(StringView text);

// 32 lowercase hex digits; each byte in memory order, low nibble first (01 23 gives "1032").
EngineString GUIDToHexString(const void* value16, MemoryLabel label);
