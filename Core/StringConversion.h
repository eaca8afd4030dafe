#pragma once

#include "Core/EngineString.h"
#include "Core/StringView.h"

#include <string>

// UTF-8 <-> UTF-16 through the system's code-page functions: invalid input is replaced by the
// system rather than rejected. Empty input, or input the system refuses, gives an empty result;
// an output with an owned block keeps it.
void ConvertUtf8ToWide(StringView utf8, EngineWideString& out);
EngineWideString ConvertUtf8ToWide(const EngineString& utf8);
std::wstring ConvertUtf8ToWide(const std::string& utf8);

void ConvertWideToUtf8(const wchar_t* wide, uint64_t length, EngineString& out);
EngineString ConvertWideToUtf8(const wchar_t* wide);
std::string ConvertWideToUtf8(const std::wstring& wide);
