/*
 * Looks up the per-kernel initializers by export name, runs them for both builds and checks what
 * they change. The statics test fills g_KernelStatics with a pattern and looks at which fields and
 * how many shared memory requests an initializer touched. The externals test compares the names
 * each initializer asked the resolver for, using the log kept by KernelHost. Both need a live
 * host, whose request list and resolver log carry over between initializers.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "JobKernels/Frame/KernelExports.h"
#include "JobKernels/Frame/TorvoInitialize.h"
#include "Tools/KernelHost/KernelHost.h"
#include "Tools/KernelHost/KernelLibrary.h"

using namespace jobkernels;

namespace
{

// Joins prefix, kernel hash and build suffix, for example "torvo.initialize.statics.", the hash
// and "_avx2".
std::string StaticsExport(const KernelInfo& kernel, const char* suffix)
{
    return std::string("torvo.initialize.statics.") + kernel.hash + suffix;
}

} // namespace

TEST(KernelStatics, EachStaticsInitializerDoesOnlyTheWorkOfItsKind)
{
    kernelhost::KernelHost host({.workerCount = 1});
    ASSERT_TRUE(kernelhost::KernelLibrary::InProcess(&FindStaticExport).Initialize(&kernelhost::KernelHost::Resolve));
    for (const char* suffix : {"_avx2", "_x64_sse2"})
    {
        for (const KernelInfo& kernel : kKernels)
        {
            auto* initializer = reinterpret_cast<void (*)()>(FindStaticExport(StaticsExport(kernel, suffix).c_str()));
            ASSERT_NE(initializer, nullptr) << kernel.name;
            KernelStatics poisoned;
            // With every byte set to 0x5A, a field the initializer writes stands out, even if it
            // writes zero.
            std::memset(&poisoned, 0x5A, sizeof poisoned);
            g_KernelStatics = poisoned;
            // The host's list keeps growing over the loop, so the count for one initializer is the
            // difference in size.
            const size_t requestsBefore = host.SharedMemoryRequests().size();
            initializer();
            const size_t requests = host.SharedMemoryRequests().size() - requestsBefore;
            switch (kernel.statics)
            {
            case StaticsKind::None:
                EXPECT_EQ(std::memcmp(&g_KernelStatics, &poisoned, sizeof poisoned), 0) << kernel.name;
                EXPECT_EQ(requests, 0u) << kernel.name;
                break;
            case StaticsKind::Table:
                // The request just made is the last in the list, and the table pointer must be the
                // block the host handed out for it.
                EXPECT_EQ(static_cast<void*>(g_KernelStatics.sharedAllocatorTable),
                          host.SharedMemoryRequests().back().block)
                    << kernel.name;
                EXPECT_EQ(std::memcmp(g_KernelStatics.rotation, poisoned.rotation, sizeof poisoned.rotation), 0);
                EXPECT_EQ(requests, 1u) << kernel.name;
                break;
            case StaticsKind::Rotation:
                EXPECT_EQ(g_KernelStatics.rotation[0], -0.70710677f);
                EXPECT_EQ(g_KernelStatics.rotation[3], 0.70710677f);
                EXPECT_EQ(g_KernelStatics.sharedAllocatorTable, poisoned.sharedAllocatorTable);
                EXPECT_EQ(requests, 0u) << kernel.name;
                break;
            }
        }
    }
}

TEST(KernelStatics, ExternalsInitializersOfBothBuildsBindTheSameNames)
{
    kernelhost::KernelHost host({.workerCount = 1});
    for (const KernelInfo& kernel : kKernels)
    {
        std::vector<std::string> perBuild[2];
        const char* suffixes[2] = {"_avx2", "_x64_sse2"};
        for (int b = 0; b < 2; ++b)
        {
            const std::string name = std::string("torvo.initialize.externals.") + kernel.hash + suffixes[b];
            auto* initializer = reinterpret_cast<void (*)(FunctionResolver)>(FindStaticExport(name.c_str()));
            ASSERT_NE(initializer, nullptr) << name;
            // Without clearing, the log would still hold the names from the previous initializer.
            host.ClearResolverLog();
            initializer(&kernelhost::KernelHost::Resolve);
            perBuild[b] = host.ResolvedNames();
        }
        // Vectors compare element by element, so the order of binding counts as well as the set of
        // names.
        EXPECT_EQ(perBuild[0], perBuild[1]) << kernel.name;
        ASSERT_EQ(perBuild[0].size(), kernel.functions.size()) << kernel.name;
        for (size_t i = 0; i < kernel.functions.size(); ++i)
            EXPECT_EQ(perBuild[0][i], kHostFunctionNames[static_cast<int>(kernel.functions[i])]) << kernel.name;
    }
}
