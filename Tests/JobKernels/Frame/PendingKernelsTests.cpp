/*
 * Calls each kernel listed by PendingKernels() with zeroed arguments and checks that it aborts its
 * own call with its own name in the message, while the host carries on to the next one. The host
 * keeps a log of aborts across calls, which is compared with the list entry by entry. A second
 * test keeps two kernels that are already built out of that list.
 */
#include <gtest/gtest.h>

#include <string>

#include "JobKernels/Frame/KernelExports.h"
#include "Tests/JobKernels/Support/PendingKernelCalls.h"
#include "Tools/KernelHost/KernelHost.h"
#include "Tools/KernelHost/KernelLibrary.h"

using namespace jobkernels;
using namespace jobkernels::testing;

TEST(PendingKernels, EachAbortsNamingItselfAndEndsOnlyItsCall)
{
    kernelhost::KernelHost host({.workerCount = 1});
    auto library = kernelhost::KernelLibrary::InProcess(&FindStaticExport);
    ASSERT_TRUE(library.Initialize(&kernelhost::KernelHost::Resolve));
    const std::vector<KernelId> pending = PendingKernels();
    for (KernelId id : pending)
    {
        const KernelInfo& kernel = kKernels[static_cast<int>(id)];
        EXPECT_FALSE(host.Call([&] { CallWithZeros(id, library.Find(kernel.hash)); })) << kernel.name;
    }
    const auto aborts = host.Aborts();
    ASSERT_EQ(aborts.size(), pending.size());
    // Entry i of the log belongs to call i, so the size check above has to stop the test before a
    // shorter log is indexed.
    for (size_t i = 0; i < pending.size(); ++i)
    {
        const KernelInfo& kernel = kKernels[static_cast<int>(pending[i])];
        EXPECT_EQ(aborts[i].exceptionType, "System.NotImplementedException");
        EXPECT_EQ(aborts[i].message, std::string(kernel.name) + " is not built yet");
    }
}

TEST(PendingKernels, BuiltKernelsAreNotListed)
{
    for (KernelId id : PendingKernels())
    {
        EXPECT_NE(id, KernelId::ReturnTrue);
        EXPECT_NE(id, KernelId::EmptyJob);
    }
}
