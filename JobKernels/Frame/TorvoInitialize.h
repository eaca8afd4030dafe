#pragma once
// torvo.initialize: picks the build for this processor, binds the engine functions, fills the
// statics and records the chosen build's kernel entry points.
#include "JobKernels/Frame/ExportNames.h"
#include "JobKernels/Frame/KernelTable.h"

namespace jobkernels
{

// Each kernel's entry point in one build, typed; laid out as KernelEntryTable.
struct KernelEntryPointers
{
#define JOBKERNEL(k, hash, name, kind, functions, statics, signature) std::add_pointer_t<signatures::name> name;
#include "JobKernels/Frame/KernelTable.def"
#undef JOBKERNEL
};
static_assert(sizeof(KernelEntryPointers) == sizeof(KernelEntryTable));

// What one build offers torvo.initialize, in slot order.
struct BuildTable
{
    const char* name; // "avx2" or "sse2"
    KernelEntryPointers entries;
    void (*externals[kKernelCount])(FunctionResolver resolver);
    void (*statics[kKernelCount])();
};

namespace avx2
{
extern constinit const BuildTable kBuildTable;
}
namespace sse2
{
extern constinit const BuildTable kBuildTable;
}

// The CPU level from which the AVX2 build is chosen.
inline constexpr int kAvx2BuildLevel = 6;

// Exported as "torvo.initialize".
extern "C" void TorvoInitialize(FunctionResolver resolver) __asm__(JOBKERNELS_INITIALIZE_EXPORT);

// The build the last torvo.initialize chose, null before it. For in-process hosts and tests;
// the library exports nothing beyond its kExportCount names.
const BuildTable* GetChosenBuild();

} // namespace jobkernels
