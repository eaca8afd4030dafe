#pragma once

#include <cstdint>

// The runtime's string and hash-map work of one benchmark round: builds keyCount path-like
// EngineStrings, inserts them and as many integer keys into HashMaps, finds every key again and
// destroys it all. Gives the milliseconds it took; the same keys every call.
double RunStringMapWorkload(uint32_t keyCount);
