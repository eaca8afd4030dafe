// The DLL's export directives, one per name of kExportNames. Most names contain dots or begin
// with a digit, so they are written as quoted linker directives rather than as attributes.
#include "JobKernels/Frame/KernelExports.h"

#define JOBKERNELS_EXPORT(name) ".ascii \" -export:\\\"" name "\\\"\"\n"

__asm__(".section .drectve\n" JOBKERNELS_EXPORT("torvo.initialize")
#define JOBKERNEL(k, hash, name, kind, functions, statics, signature)                                                  \
    JOBKERNELS_EXPORT(hash)                                                                                            \
    JOBKERNELS_EXPORT("torvo.initialize.externals." hash JOBKERNELS_SSE2_SUFFIX)                                       \
    JOBKERNELS_EXPORT("torvo.initialize.externals." hash JOBKERNELS_AVX2_SUFFIX)                                       \
    JOBKERNELS_EXPORT("torvo.initialize.statics." hash JOBKERNELS_SSE2_SUFFIX)                                         \
    JOBKERNELS_EXPORT("torvo.initialize.statics." hash JOBKERNELS_AVX2_SUFFIX)
#include "JobKernels/Frame/KernelTable.def"
#undef JOBKERNEL
            ".text\n");
