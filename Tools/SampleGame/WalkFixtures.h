#pragma once

#include "Tools/SampleGame/WalkFixtureInfo.h"

#include <string>

// Threads for the stack walker to walk, parked for good once their stacks are built:
// - workers: each recurses `depth` frames deep through SampleDeepFrame;
// - endless: 1100 frames of SampleRecursiveFrame calling itself from one call site, so every
//   frame's program counter equals its return address (the walker's endless-stack rule);
// - deep: 1100 frames alternating SamplePingFrame and SamplePongFrame (past the frame cap);
// - generated: runs generated code, two functions with unwind tables registered with the system
//   and described to the stand-in scripting runtime (one of them named "Enemy.Update").
struct WalkFixtureOptions
{
    int workers = 4;
    int depth = 40;
    std::wstring managedImage; // image path the runtime reports for the named method
    bool workersOnly = false;  // no endless, deep or generated thread
};

constexpr int kWalkFixtureRecursion = 1100;

// Starts the threads and returns once each has parked; false when one could not be set up.
bool StartWalkFixtures(const WalkFixtureOptions& options, WalkFixtureInfo& info);

// One line: "stacks ready context=0x.. cursor=0x.. code=0x..-0x.. named=0x..-0x.. unnamed=0x..-0x..
// endless=<tid> deep=<tid> generated=<tid> workers=<tid>,<tid>,..."
void PrintWalkFixtures(const WalkFixtureInfo& info);
