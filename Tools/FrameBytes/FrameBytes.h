#pragma once

#include <string>

// The game's side of the standard-input framing, shared by the sample game and the tests that
// prepare its frame files: a u64 little-endian length, then the payload.
std::string MakeFrame(const std::string& payload);

// The whole file's bytes; false when it cannot be opened.
bool ReadFileBytes(const std::wstring& path, std::string& bytes);
