#pragma once

#include "Core/EngineString.h"
#include "PlatformDependent/Win/VeltoCrashHandler/BugReporterCommandLine.h"

#include <cstdint>
#include <string>

// CreateProcessW's limit on the command line, its terminator included.
constexpr size_t kMaxCreateProcessCommandLine = 32767;
// The launch logs the length of this many substituted values, then how many more there were.
constexpr size_t kMaxLoggedSubstitutions = 32;

// Starts the bug reporter with the built command line and does not wait for it. The program is
// the command line's first argument, found as ResolveBugReporterProgram finds it, and its
// absolute path is passed as the application name, so an unquoted path with blanks starts what
// its first word names or nothing, never whatever a longer run of its words names. The log gets
// the template (cut as every logged value) and the length of each substituted value, never the
// values. A command line too long for CreateProcessW is refused with ERROR_FILENAME_EXCED_RANGE
// rather than started cut. On failure the Win32 error is returned in error and logged with the
// template.
bool LaunchBugReporter(const BugReporterCommand& command, const EngineString& commandTemplate, uint32_t& error);

// The program as CreateProcess finds it, with ".exe" added when its file name has no extension:
// a name with a folder part is taken relative to the current folder; a bare name is looked for
// in the handler's own folder, then in the system folders (System32, System, Windows). The
// current folder and PATH are not searched for bare names: the game chooses the handler's current
// folder and environment. False when no such file exists.
bool ResolveBugReporterProgram(const std::wstring& program, std::wstring& path);
