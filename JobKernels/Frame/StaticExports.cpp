// Name lookup over the library linked into the process, for in-process hosts and tests.
#include <cstring>

#include "JobKernels/Frame/KernelDispatch.h"
#include "JobKernels/Frame/KernelExports.h"
#include "JobKernels/Frame/TorvoInitialize.h"

namespace jobkernels
{

// The initializers under their export names; defined by each build's KernelInitializers.cpp.
namespace exported
{
// The asm labels bind these declarations to the exported symbols, built from hash and build
// suffix, so the code below can use readable names that have no definition of their own.
#define JOBKERNEL(k, hash, name, kind, functions, statics, signature)                                                  \
    void name##ExternalsSse2(FunctionResolver) __asm__(JOBKERNELS_EXTERNALS_EXPORT(hash, JOBKERNELS_SSE2_SUFFIX));     \
    void name##ExternalsAvx2(FunctionResolver) __asm__(JOBKERNELS_EXTERNALS_EXPORT(hash, JOBKERNELS_AVX2_SUFFIX));     \
    void name##StaticsSse2() __asm__(JOBKERNELS_STATICS_EXPORT(hash, JOBKERNELS_SSE2_SUFFIX));                         \
    void name##StaticsAvx2() __asm__(JOBKERNELS_STATICS_EXPORT(hash, JOBKERNELS_AVX2_SUFFIX));
#include "JobKernels/Frame/KernelTable.def"
#undef JOBKERNEL
} // namespace exported

namespace
{

void* AsAddress(auto* function)
{
    return reinterpret_cast<void*>(function);
}

} // namespace

// Compares whole names in turn, so name must be a non-null, terminated string; an unknown one
// gives null.
void* FindStaticExport(const char* name)
{
    // An address is paired with its name by position alone, so this list must keep the order of
    // kExportNames: initialize first, then five entries per kernel in table order. The dispatcher
    // in slot 2 thus sits at 1 + 2 x 5 = 11.
    void* const addresses[kExportCount] = {
        AsAddress(&TorvoInitialize),
#define JOBKERNEL(k, hash, name, kind, functions, statics, signature)                                                  \
    AsAddress(&dispatch::name), AsAddress(&exported::name##ExternalsSse2), AsAddress(&exported::name##ExternalsAvx2),  \
        AsAddress(&exported::name##StaticsSse2), AsAddress(&exported::name##StaticsAvx2),
#include "JobKernels/Frame/KernelTable.def"
#undef JOBKERNEL
    };
    for (int i = 0; i < kExportCount; ++i)
        if (std::strcmp(kExportNames[i], name) == 0)
            return addresses[i];
    return nullptr;
}

} // namespace jobkernels
