#pragma once

#include "Core/EngineString.h"
#include "Core/StringView.h"

#include <cstdint>

// Joins two "/"-separated parts with exactly one "/" at the seam, appending to out.
void AppendPathName(StringView a, StringView b, EngineString& out);

// A view into the same characters, or the static "/" when only slashes precede the last name.
StringView GetParentPath(StringView path);
StringView GetGrandparentPath(StringView path);

// From min(from, length - 1) backwards, the index of the first character that is not "/".
int64_t FindLastNotSlash(StringView path, uint64_t from);
