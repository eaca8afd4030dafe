#pragma once

#include "Core/EngineString.h"

// The per-user folders that the crash handler and its reports use.
enum class KnownFolder
{
    LocalAppDataLow,
    LocalAppData,
    RoamingAppData,
};

// The folder in UTF-8 with "/" separators (a UNC server part keeps its backslashes): from
// SHGetKnownFolderPath, or from SHGetFolderPathW when that fails; empty when both fail.
EngineString GetKnownFolderPath(KnownFolder folder);
// The SHGetFolderPathW answer alone.
EngineString GetKnownFolderPathFallback(KnownFolder folder);
