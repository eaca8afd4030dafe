#pragma once
// The library's 406 export names, generated from the kernel table: torvo.initialize, then per
// kernel its dispatcher (the hash) and its four initializers.
#include "JobKernels/Frame/KernelTable.h"

#define JOBKERNELS_SSE2_SUFFIX "_x64_sse2"
#define JOBKERNELS_AVX2_SUFFIX "_avx2"

namespace jobkernels
{

inline constexpr int kExportCount = 1 + 5 * kKernelCount;
static_assert(kExportCount == 406);

inline constexpr const char* kExportNames[kExportCount] = {
    "torvo.initialize",
#define JOBKERNEL(k, hash, name, kind, functions, statics, signature)                                                  \
    hash, "torvo.initialize.externals." hash JOBKERNELS_SSE2_SUFFIX,                                                   \
        "torvo.initialize.externals." hash JOBKERNELS_AVX2_SUFFIX,                                                     \
        "torvo.initialize.statics." hash JOBKERNELS_SSE2_SUFFIX,                                                       \
        "torvo.initialize.statics." hash JOBKERNELS_AVX2_SUFFIX,
#include "JobKernels/Frame/KernelTable.def"
#undef JOBKERNEL
};

// The address of an export of the library linked into this process, or null for any other
// name: what GetProcAddress gives a host of the DLL.
void* FindStaticExport(const char* name);

} // namespace jobkernels
