#pragma once

#include "Core/EngineString.h"

#include <cstdint>

// Starts the bug reporter with the built command line and does not wait for it. The program is
// the command line's first argument and is passed as the application name, so an unquoted path
// with blanks fails instead of starting whatever its first word names. On failure the Win32
// error is returned in error and logged with the template.
bool LaunchBugReporter(const EngineWideString& commandLine, const EngineString& commandTemplate, uint32_t& error);
