#pragma once
// The 81 dispatchers, for callers linked with the library in-process. Each is exported from
// the DLL under its kernel's hash; in-process it is also reachable as
// jobkernels::dispatch::<Name>, with the kernel's own signature.
#include "JobKernels/Frame/KernelTable.h"

namespace jobkernels::dispatch
{

#define JOBKERNEL(k, hash, name, kind, functions, statics, signature)                                                  \
    signatures::name name __asm__("JobKernelsDispatch_" #name);
#include "JobKernels/Frame/KernelTable.def"
#undef JOBKERNEL

} // namespace jobkernels::dispatch
