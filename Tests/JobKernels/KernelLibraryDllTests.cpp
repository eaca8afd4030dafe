// jobkernels.dll as the engine meets it: loaded beside this program, bound by name.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "JobKernels/Frame/KernelExports.h"
#include "Tests/JobKernels/Support/ExpectedBindings.h"
#include "Tests/JobKernels/Support/PendingKernelCalls.h"
#include "Tools/KernelHost/KernelHost.h"
#include "Tools/KernelHost/KernelLibrary.h"

using namespace jobkernels;
using namespace jobkernels::testing;

namespace {

class KernelLibraryDllTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        library = kernelhost::KernelLibrary::LoadDllBesideProgram(&error);
        ASSERT_TRUE(library.IsLoaded()) << error;
    }

    void* Export(const KernelInfo& kernel) const { return library.Find(kernel.hash); }

    kernelhost::KernelHost host{{.workerCount = 4}};
    kernelhost::KernelLibrary library;
};

const KernelInfo& Kernel(KernelId id)
{
    return kKernels[static_cast<int>(id)];
}

} // namespace

TEST_F(KernelLibraryDllTest, ExportsExactlyTheTablesNames)
{
    const std::vector<std::string> exported = library.ExportNames();
    const std::set<std::string> actual(exported.begin(), exported.end());
    const std::set<std::string> expected(std::begin(kExportNames), std::end(kExportNames));
    EXPECT_EQ(exported.size(), 406u);
    EXPECT_EQ(actual, expected);
    for (const char* name : kExportNames)
        EXPECT_NE(library.Find(name), nullptr) << name;
}

TEST_F(KernelLibraryDllTest, InitializeAsksTheResolverTheTableNamesInOrderTwice)
{
    ASSERT_TRUE(library.Initialize(&kernelhost::KernelHost::Resolve));
    const std::vector<std::string> first = host.ResolvedNames();
    EXPECT_EQ(first, ExpectedResolverNames());
    EXPECT_TRUE(host.UnknownNames().empty());
    EXPECT_EQ(host.SharedMemoryRequests().size(), 39u);

    host.ClearResolverLog();
    ASSERT_TRUE(library.Initialize(&kernelhost::KernelHost::Resolve));
    EXPECT_EQ(host.ResolvedNames(), first);
    // The second initialization asked for the same shared block again.
    const auto requests = host.SharedMemoryRequests();
    ASSERT_EQ(requests.size(), 78u);
    EXPECT_EQ(requests.back().block, requests.front().block);
    EXPECT_TRUE(host.Errors().empty());
}

TEST_F(KernelLibraryDllTest, ReturnTrueThroughItsDispatcherReturnsOne)
{
    ASSERT_TRUE(library.Initialize(&kernelhost::KernelHost::Resolve));
    auto* returnTrue = library.Dispatcher<signatures::ReturnTrue>(Kernel(KernelId::ReturnTrue).hash);
    ASSERT_NE(returnTrue, nullptr);
    EXPECT_EQ(returnTrue(), 1);
}

TEST_F(KernelLibraryDllTest, EmptyJobRunsOnEveryWorkerAtOnce)
{
    ASSERT_TRUE(library.Initialize(&kernelhost::KernelHost::Resolve));
    auto* emptyJob = library.Dispatcher<JobEntryFunction>(Kernel(KernelId::EmptyJob).hash);
    const auto outcome = host.RunParallelFor(emptyJob, {.itemCount = 256});
    ASSERT_EQ(outcome.jobs.size(), 4u);
    for (const auto& job : outcome.jobs)
        EXPECT_FALSE(job.aborted);
    EXPECT_TRUE(host.Aborts().empty());
}

TEST_F(KernelLibraryDllTest, PendingKernelsAbortThroughTheHostNamingThemselves)
{
    ASSERT_TRUE(library.Initialize(&kernelhost::KernelHost::Resolve));
    const std::vector<KernelId> pending = PendingKernels();
    for (KernelId id : pending)
        EXPECT_FALSE(host.Call([&] { CallWithZeros(id, Export(Kernel(id))); })) << Kernel(id).name;
    const auto aborts = host.Aborts();
    ASSERT_EQ(aborts.size(), pending.size());
    for (size_t i = 0; i < pending.size(); ++i) {
        EXPECT_EQ(aborts[i].exceptionType, "System.NotImplementedException");
        EXPECT_EQ(aborts[i].message, std::string(Kernel(pending[i]).name) + " is not built yet");
    }
    // The host and the library carry on after the aborts.
    auto* returnTrue = library.Dispatcher<signatures::ReturnTrue>(Kernel(KernelId::ReturnTrue).hash);
    EXPECT_EQ(returnTrue(), 1);
}

TEST_F(KernelLibraryDllTest, AbortInAParallelJobEndsOnlyThatJob)
{
    ASSERT_TRUE(library.Initialize(&kernelhost::KernelHost::Resolve));
    const std::vector<KernelId> pending = PendingKernels();
    ASSERT_FALSE(pending.empty());
    // Every pending job kernel aborts on all workers at once; each abort ends its own job.
    for (KernelId id : pending) {
        if (Kernel(id).kind == KernelKind::Direct)
            continue;
        auto* entry = reinterpret_cast<JobEntry>(Export(Kernel(id)));
        const auto outcome = host.RunParallelFor(entry, {.itemCount = 64});
        for (const auto& job : outcome.jobs)
            EXPECT_TRUE(job.aborted) << Kernel(id).name;
        break;
    }
    EXPECT_EQ(host.Aborts().size(), 4u);
}
