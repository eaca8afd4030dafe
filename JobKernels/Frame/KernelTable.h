#pragma once
// The 81 kernels as data, generated from KernelTable.def: ids, names, hashes, kinds, the host
// functions each binds and the kind of its statics.
#include <span>
#include <type_traits>

#include "JobKernels/Frame/EngineFunctionTable.h"
#include "JobKernels/Frame/KernelStatics.h"

#define JOBKERNELS_UNPAREN(...) __VA_ARGS__

namespace jobkernels
{

enum class KernelKind : uint8_t
{
    ParallelFor,
    ParallelFor64,
    ParallelForWords,
    Single,
    Empty,
    TransformAccess,
    Direct
};

enum class KernelId : int32_t
{
#define JOBKERNEL(k, hash, name, kind, functions, statics, signature) name = k,
#include "JobKernels/Frame/KernelTable.def"
#undef JOBKERNEL
};

inline constexpr int kKernelCount = 0
#define JOBKERNEL(k, hash, name, kind, functions, statics, signature) +1
#include "JobKernels/Frame/KernelTable.def"
#undef JOBKERNEL
    ;
static_assert(kKernelCount == 81);

// The C function type of each kernel, and of its dispatcher.
namespace signatures
{
#define JOBKERNEL(k, hash, name, kind, functions, statics, signature) using name = signature;
#include "JobKernels/Frame/KernelTable.def"
#undef JOBKERNEL
} // namespace signatures

// Per kernel, the host functions its externals initializer binds, in binding order.
namespace bindings
{
using enum HostFunction;
#define JOBKERNEL(k, hash, name, kind, functions, statics, signature)                                                  \
    inline constexpr HostFunction name[] = {JOBKERNELS_UNPAREN functions};
#include "JobKernels/Frame/KernelTable.def"
#undef JOBKERNEL
} // namespace bindings

struct KernelInfo
{
    KernelId id;
    const char* name;
    const char* hash; // 32 lowercase hex digits, the dispatcher's export name
    KernelKind kind;
    std::span<const HostFunction> functions;
    StaticsKind statics;
};

inline constexpr KernelInfo kKernels[kKernelCount] = {
#define JOBKERNEL(k, hash, name, kind, functions, statics, signature)                                                  \
    {KernelId::name, #name, hash, KernelKind::kind, bindings::name, StaticsKind::statics},
#include "JobKernels/Frame/KernelTable.def"
#undef JOBKERNEL
};

constexpr bool KernelTableIsInSlotOrder()
{
    for (int k = 0; k < kKernelCount; ++k)
        if (static_cast<int>(kKernels[k].id) != k)
            return false;
    return true;
}
static_assert(KernelTableIsInSlotOrder(), "KernelTable.def lines must be in slot order");

// The entry point of each kernel in the chosen build; only a kernel's dispatcher reads its slot.
struct KernelEntryTable
{
    void* entries[kKernelCount];
};
static_assert(sizeof(KernelEntryTable) == kKernelCount * sizeof(void*));

// Written only by torvo.initialize. The dispatchers address it by its symbol name.
extern "C" constinit KernelEntryTable g_KernelEntryTable;

} // namespace jobkernels
