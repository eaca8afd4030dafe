#pragma once
// What a kernel source includes. Every kernel source is compiled twice, once per build, with
// JOBKERNELS_BUILD_NAMESPACE set to avx2 or sse2; everything it defines, inline helpers
// included, lives in jobkernels::JOBKERNELS_BUILD_NAMESPACE so the two builds never share a
// symbol and the linker cannot hand one build's code to the other.
//
// A kernel is implemented by defining jobkernels::JOBKERNELS_BUILD_NAMESPACE::<Name> with the
// signature of its KernelTable.def line.
#include "JobKernels/Frame/KernelTable.h"

#ifndef JOBKERNELS_BUILD_NAMESPACE
#error "kernel sources are compiled once per build, with JOBKERNELS_BUILD_NAMESPACE set"
#endif

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

#define JOBKERNEL(k, hash, name, kind, functions, statics, signature) signatures::name name;
#include "JobKernels/Frame/KernelTable.def"
#undef JOBKERNEL

// Reports a fatal misuse to the host. torvo_abort does not return; should a host's return
// anyway, the kernel stops here rather than run on.
[[noreturn]] inline void TorvoAbort(const char* exceptionType, const char* message)
{
    g_EngineFunctions.torvoAbort(exceptionType, message);
    __builtin_trap();
}

// The parallel-for protocol: asks the host for ranges of the job's items until a result's low
// byte is zero, handing each [begin, end) to work, and returns that last result. The host keeps
// ranges within 64 items (and 64-aligned where needed) for the kernels that rely on it.
template <class Work>
inline uint64_t ForEachWorkStealingRange(WorkStealingRanges* ranges, int32_t jobIndex, Work&& work)
{
    for (;;)
    {
        int32_t begin = 0;
        int32_t end = 0;
        const uint64_t result = g_EngineFunctions.getWorkStealingRange(ranges, jobIndex, &begin, &end);
        if ((result & 0xFF) == 0)
            return result;
        work(begin, end);
    }
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
