#pragma once
// The instance update kernels' float work on eight workers: bounds from renderer updates,
// transform outputs and synchronised matrices of rotated, scaled and mirrored instances. The
// bytes it returns are what both builds, and the library and jobkernels.dll, must agree on.
#include <cstdint>
#include <vector>

#include "Tools/KernelTestBed/KernelTestBed.h"

namespace jobkernels::testing
{

// Installs the transform-access hooks it needs; releases what the kernels kept in LongLived.
std::vector<uint8_t> RunTransformWork(KernelTestBed& bed);

} // namespace jobkernels::testing
