#pragma once
// The {pointer; i32 length} pair through which the host hands arrays to direct-call kernels (a
// view), passes spans to its own functions, and sizes the outputs that parallel kernels append
// to (the length is then advanced atomically, one add per range). The kernels never own the
// storage.
#include <cstddef>
#include <cstdint>

namespace jobkernels
{

template <typename T>
struct KernelSpan
{
    T* pointer; // non-owning
    int32_t length;
    uint32_t unused;
};
static_assert(sizeof(KernelSpan<uint64_t>) == 16);
static_assert(offsetof(KernelSpan<uint64_t>, pointer) == 0 && offsetof(KernelSpan<uint64_t>, length) == 8);

} // namespace jobkernels
