#pragma once
// Static data shared by all kernels, filled by the statics initializers.
#include <cstddef>
#include <cstdint>

namespace jobkernels
{

struct SharedAllocatorTable;

struct KernelStatics
{
    SharedAllocatorTable* sharedAllocatorTable; // process-wide custom allocators, from the host
    float rotation[4];                          // quaternion x, y, z, w
};
static_assert(offsetof(KernelStatics, sharedAllocatorTable) == 0);
static_assert(offsetof(KernelStatics, rotation) == 8);
static_assert(sizeof(KernelStatics) == 24);

// The key, size and alignment under which the host shares the allocator table.
inline constexpr uint64_t kSharedAllocatorTableKeyLow = 0xf6ef57ff743acff4ull;
inline constexpr uint64_t kSharedAllocatorTableKeyHigh = 0;
inline constexpr uint32_t kSharedAllocatorTableSize = 0x80000;
inline constexpr uint32_t kSharedAllocatorTableAlignment = 16;

// A rotation by -90 degrees about the x axis.
inline constexpr float kStaticRotation[4] = {-0.70710677f, 0.0f, 0.0f, 0.70710677f};

// Written only by the statics initializers during torvo.initialize, read by kernels after it.
extern constinit KernelStatics g_KernelStatics;

enum class StaticsKind : uint8_t
{
    None,
    Table,
    Rotation
};

// The work of one statics initializer; both builds' initializers call it.
void InitializeStatics(StaticsKind kind);

} // namespace jobkernels
