#pragma once

#include <cstdint>

// A 16-bit allocation category carried by strings, arrays, hash containers, pools and lazy
// statics. It travels with the object for diagnostics only: nothing selects or accounts an
// allocator by it.
enum class MemoryLabel : uint16_t
{
};

constexpr MemoryLabel kMemDefault{1};
constexpr MemoryLabel kMemFormatScratch{9};
constexpr MemoryLabel kMemClock{10};
constexpr MemoryLabel kMemTempAlloc{16};
constexpr MemoryLabel kMemString{75};
constexpr MemoryLabel kMemKernel{78};
constexpr MemoryLabel kMemStartupArray{80};
