#pragma once

#include "CrashReporting/CrashDetailsData.h"
#include "PlatformDependent/Win/CrashReporting/NameHasher.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/CallstackEntry.h"

#include <cstdint>

// The crash-metrics module and frame records of one walked frame. With a hasher the file names
// and managed function names are hashed and native function names dropped; without one (null)
// every name is kept as the walker gave it. Main thread only, while the walk holds DbgHelpLock.

// Code path: the managed image path of a managed entry, else the loaded image name; debug path:
// the PDB path. code_file and debug_file are their file names; the cache and GUID marks are taken
// from the code path.
ModuleData BuildModuleData(const CallstackEntry& entry, const NameHasher* hasher, uint64_t index);

BaseStackFrameData BuildStackFrameData(const CallstackEntry& entry, uint32_t moduleIndex, const NameHasher* hasher);
