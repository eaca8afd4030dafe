// One build's initializer exports and its BuildTable. Compiled once per build like a kernel.
#include "JobKernels/Frame/ExportNames.h"
#include "JobKernels/Frame/KernelBuild.h"
#include "JobKernels/Frame/TorvoInitialize.h"

// The build's suffix in the names of its initializer exports.
#define JOBKERNELS_BUILD_SUFFIX JOBKERNELS_SUFFIX_OF(JOBKERNELS_BUILD_NAMESPACE)

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

// Each kernel line expands to two exported functions. The separate declaration is needed because
// the asm label can't sit on a definition, and the label is needed because the export name has
// dots: hash H in the avx2 build gives torvo.initialize.externals.H_avx2. The externals function
// resolves just the kernel's own bindings, but writes them to the table both builds share, so a
// later call overwrites the same entries. The resolver is called unchecked and must not be null.
#define JOBKERNEL(k, hash, name, kind, functions, statics, signature)                                                  \
    void name##Externals(FunctionResolver resolver) __asm__(                                                           \
        JOBKERNELS_EXTERNALS_EXPORT(hash, JOBKERNELS_BUILD_SUFFIX));                                                   \
    void name##Externals(FunctionResolver resolver)                                                                    \
    {                                                                                                                  \
        for (HostFunction function : bindings::name)                                                                   \
            BindHostFunction(function, resolver(kHostFunctionNames[static_cast<int>(function)]));                      \
    }                                                                                                                  \
    void name##Statics() __asm__(JOBKERNELS_STATICS_EXPORT(hash, JOBKERNELS_BUILD_SUFFIX));                            \
    void name##Statics()                                                                                               \
    {                                                                                                                  \
        InitializeStatics(StaticsKind::statics);                                                                       \
    }
#include "JobKernels/Frame/KernelTable.def"
#undef JOBKERNEL

// The # operator takes its argument unexpanded, so used directly on JOBKERNELS_BUILD_NAMESPACE
// this would yield that macro's own name.
#define JOBKERNELS_STRINGIFY2(x) #x
// The extra level expands the argument first, giving "avx2" or "sse2".
#define JOBKERNELS_STRINGIFY(x) JOBKERNELS_STRINGIFY2(x)

// All three lists expand the same .def, so one index means the same kernel in each. constinit
// rules out a run-time initializer, so the table is readable before any other code runs.
constinit const BuildTable kBuildTable = {
    JOBKERNELS_STRINGIFY(JOBKERNELS_BUILD_NAMESPACE),
    {
#define JOBKERNEL(k, hash, name, kind, functions, statics, signature) static_cast<signatures::name*>(&name),
#include "JobKernels/Frame/KernelTable.def"
#undef JOBKERNEL
    },
    {
#define JOBKERNEL(k, hash, name, kind, functions, statics, signature) &name##Externals,
#include "JobKernels/Frame/KernelTable.def"
#undef JOBKERNEL
    },
    {
#define JOBKERNEL(k, hash, name, kind, functions, statics, signature) &name##Statics,
#include "JobKernels/Frame/KernelTable.def"
#undef JOBKERNEL
    },
};

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
