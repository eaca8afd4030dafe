#pragma once
// The kernels still listed as pending, and a way to call any kernel with zeroed arguments.
#include <vector>

#include "JobKernels/Frame/KernelTable.h"

namespace jobkernels::testing
{

inline std::vector<KernelId> PendingKernels()
{
    return {
#define JOBKERNELS_PENDING(name) KernelId::name,
#include "JobKernels/Frame/PendingKernels.h"
#undef JOBKERNELS_PENDING
    };
}

template <class Signature>
struct ZeroArguments;

template <class Result, class... Arguments>
struct ZeroArguments<Result(Arguments...)>
{
    static void Call(void* function) { reinterpret_cast<Result (*)(Arguments...)>(function)(Arguments{}...); }
};

// Calls the function at address with the kernel's signature and every argument zero.
inline void CallWithZeros(KernelId id, void* address)
{
    switch (id)
    {
#define JOBKERNEL(k, hash, name, kind, functions, statics, signature)                                                  \
    case KernelId::name:                                                                                               \
        return ZeroArguments<signatures::name>::Call(address);
#include "JobKernels/Frame/KernelTable.def"
#undef JOBKERNEL
    }
}

} // namespace jobkernels::testing
