#include "JobKernels/Frame/TorvoInitialize.h"

#include <cstring>

#include "JobKernels/Frame/CpuFeatures.h"

namespace jobkernels
{

namespace
{
// Written only by torvo.initialize, which runs alone before any kernel.
constinit const BuildTable* g_ChosenBuild = nullptr;
} // namespace

extern "C" void TorvoInitialize(FunctionResolver resolver)
{
    const BuildTable& build = GetCpuLevel() >= kAvx2BuildLevel ? avx2::kBuildTable : sse2::kBuildTable;
    // Statics initializers call GetOrCreateSharedMemory, which the externals bind.
    for (int k = 0; k < kKernelCount; ++k)
        build.externals[k](resolver);
    for (int k = 0; k < kKernelCount; ++k)
        build.statics[k]();
    std::memcpy(&g_KernelEntryTable, &build.entries, sizeof g_KernelEntryTable);
    g_ChosenBuild = &build;
}

const BuildTable* GetChosenBuild()
{
    return g_ChosenBuild;
}

} // namespace jobkernels
