// The DLL's export directives, one per name of kExportNames. Most names contain dots or begin
// with a digit, so they are written as quoted linker directives rather than as attributes.
#include "JobKernels/Frame/KernelExports.h"

#define JOBKERNELS_EXPORT(name) ".ascii \" -export:\\\"" name "\\\"\"\n"

__asm__(".section .drectve\n" JOBKERNELS_EXPORT(JOBKERNELS_INITIALIZE_EXPORT)
#define JOBKERNEL(k, hash, name, kind, functions, statics, signature)                                                  \
    JOBKERNELS_EXPORT(JOBKERNELS_DISPATCHER_EXPORT(hash))                                                              \
    JOBKERNELS_EXPORT(JOBKERNELS_EXTERNALS_EXPORT(hash, JOBKERNELS_SSE2_SUFFIX))                                       \
    JOBKERNELS_EXPORT(JOBKERNELS_EXTERNALS_EXPORT(hash, JOBKERNELS_AVX2_SUFFIX))                                       \
    JOBKERNELS_EXPORT(JOBKERNELS_STATICS_EXPORT(hash, JOBKERNELS_SSE2_SUFFIX))                                         \
    JOBKERNELS_EXPORT(JOBKERNELS_STATICS_EXPORT(hash, JOBKERNELS_AVX2_SUFFIX))
#include "JobKernels/Frame/KernelTable.def"
#undef JOBKERNEL
            ".text\n");
