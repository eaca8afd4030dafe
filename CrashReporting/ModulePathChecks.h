#pragma once

#include "Core/EngineString.h"
#include "Core/StringView.h"

// Classifiers of a module's image path for the crash metrics. Paths are taken as the symbol
// engine or the scripting runtime report them, with "\" or "/" separators.

// The file name of a path normalised to "/" separators (a UNC server part keeps its
// backslashes): the text after the last "/", else after the last "\", else the whole text.
EngineString GetPathFileName(StringView path);

// True when the path names a ".dll" (any case) inside a folder called folderName (compared
// without ASCII case): each containing folder's own name is held against folderName, from the
// innermost up. Any exception while checking is logged and answers false.
bool IsInCacheDir(StringView path, StringView folderName);

// True when the path's file name holds a run of 32 hexadecimal digits.
bool HasGuidInName(StringView path);
