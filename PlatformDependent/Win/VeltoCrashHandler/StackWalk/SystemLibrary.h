#pragma once

#include <windows.h>

// Loads a library of the operating system from the system folder only, never from the program's
// folder, the current folder or the search path, so that a file planted beside the game or the
// crash handler is never run. Null on failure, with the last error set.
HMODULE LoadSystemLibrary(const wchar_t* fileName);
