#pragma once

// Declarations of the symbol engine that the mingw-w64 headers lack.
#include <windows.h>

#include <dbghelp.h>

#ifndef SLMFLAG_NO_SYMBOLS
#define SLMFLAG_NO_SYMBOLS 0x4
#endif
