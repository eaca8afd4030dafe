#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

// Where the sample game's walk fixtures live: their thread ids and the addresses of the stand-in
// scripting runtime and its generated code. The game fills it and prints it on its ready line;
// the tests read that line back into the same fields.
struct WalkFixtureInfo
{
    std::vector<DWORD> workerIds;
    DWORD endlessId = 0;
    DWORD deepId = 0;
    DWORD generatedId = 0;
    uint64_t runtimeContext = 0; // StandInRuntimeContext in the game
    uint64_t firstTableCursor = 0;
    uint64_t codeBegin = 0;
    uint64_t codeEnd = 0;
    uint64_t namedBegin = 0;
    uint64_t namedEnd = 0;
    uint64_t unnamedBegin = 0;
    uint64_t unnamedEnd = 0;
};
