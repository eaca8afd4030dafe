#pragma once

#include "Core/EngineString.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/SymbolTypeText.h"

#include <cstdint>

// The PDB identity of a PE file as its CodeView record on disk gives it.
struct PdbInfo
{
    EngineString pdbPath{kMemString};
    PdbGuid guid{};
    uint32_t age = 0;
    EngineString debugId{kMemString}; // at most 40 characters
    bool valid = false;               // when false, no other field may be used
};

// Reads the identity from the file at path; every offset the file holds is checked against its
// size before it is followed, so a truncated or hostile file gives an invalid result and never a
// read outside the file. Logs its failures itself (each message prints the path with "/"
// separators), never throws, never writes the file, and closes it before returning.
PdbInfo ReadPdbInfo(const EngineString& path);
