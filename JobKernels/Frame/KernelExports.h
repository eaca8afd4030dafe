#pragma once
// The library's kExportCount export names, generated from the kernel table: torvo.initialize,
// then per kernel its dispatcher (the hash) and its four initializers.
#include "JobKernels/Frame/ExportNames.h"
#include "JobKernels/Frame/KernelTable.h"

namespace jobkernels
{

inline constexpr int kExportCount = 1 + 5 * kKernelCount;
static_assert(kExportCount == 406);

inline constexpr const char* kExportNames[kExportCount] = {
    JOBKERNELS_INITIALIZE_EXPORT,
#define JOBKERNEL(k, hash, name, kind, functions, statics, signature)                                                  \
    JOBKERNELS_DISPATCHER_EXPORT(hash), JOBKERNELS_EXTERNALS_EXPORT(hash, JOBKERNELS_SSE2_SUFFIX),                     \
        JOBKERNELS_EXTERNALS_EXPORT(hash, JOBKERNELS_AVX2_SUFFIX),                                                     \
        JOBKERNELS_STATICS_EXPORT(hash, JOBKERNELS_SSE2_SUFFIX),                                                       \
        JOBKERNELS_STATICS_EXPORT(hash, JOBKERNELS_AVX2_SUFFIX),
#include "JobKernels/Frame/KernelTable.def"
#undef JOBKERNEL
};

// The address of an export of the library linked into this process, or null for any other
// name: what GetProcAddress gives a host of the DLL.
void* FindStaticExport(const char* name);

} // namespace jobkernels
