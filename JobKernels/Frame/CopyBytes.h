#pragma once
// The library's own byte copy and fill.
#include <cstdint>

#ifndef JOBKERNELS_BUILD_NAMESPACE
#error "kernel sources are compiled once per build, with JOBKERNELS_BUILD_NAMESPACE set"
#endif

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

// Forward, 16 bytes at a time while 16 remain, then byte by byte. The regions must not overlap.
void CopyBytes(void* destination, const void* source, uint64_t byteCount);
// Sets every byte to value, in the same steps.
void FillBytes(void* destination, uint8_t value, uint64_t byteCount);
// For the fixed-size local arrays of the draw-command kernels.
void FillBytes32(void* destination, uint8_t value, uint32_t byteCount);

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
