// jobkernels.dll as the engine meets it: loaded beside this program, bound by name.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "JobKernels/Frame/ContainerJobs.h"
#include "JobKernels/Frame/KernelExports.h"
#include "Tests/JobKernels/Support/ExpectedBindings.h"
#include "Tools/KernelHost/KernelHost.h"
#include "Tools/KernelHost/KernelLibrary.h"

using namespace jobkernels;
using namespace jobkernels::testing;

namespace
{

// Loads the kernel DLL from the program's directory and calls its exports under a test host that
// supplies the functions it asks for. SetUp loads a library for each fixture test. The test passes
// the host's resolver to Initialize, then fetches a dispatcher or raw export and calls it directly
// or on the host's workers. Initialize comes first because kernels use what the resolver returned.
// The relocation test manages its own library, since it must control where the image lands.
class KernelLibraryDllTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        library = kernelhost::KernelLibrary::LoadDllBesideProgram(&error);
        // A fatal failure in SetUp keeps the test body from running, so tests need not check again
        // that the library loaded.
        ASSERT_TRUE(library.IsLoaded()) << error;
    }

    // Returns the exported entry itself, for calls that bypass the dispatcher.
    void* Export(const KernelInfo& kernel) const { return library.Find(kernel.hash); }

    // Declared before the library and therefore destroyed after it, so the host outlives the
    // library that was bound to it.
    kernelhost::KernelHost host{{.workerCount = 4}};
    kernelhost::KernelLibrary library;
};

const KernelInfo& Kernel(KernelId id)
{
    // The id is used as an array index, so the order of KernelId must match the order of kKernels.
    return kKernels[static_cast<int>(id)];
}

} // namespace

TEST_F(KernelLibraryDllTest, ExportsExactlyTheTablesNames)
{
    const std::vector<std::string> exported = library.ExportNames();
    const std::set<std::string> actual(exported.begin(), exported.end());
    const std::set<std::string> expected(std::begin(kExportNames), std::end(kExportNames));
    // The sets ignore order and swallow duplicates, so the plain count is what exposes a name
    // exported twice.
    EXPECT_EQ(exported.size(), size_t(kExportCount));
    EXPECT_EQ(actual, expected);
    for (const char* name : kExportNames)
        EXPECT_NE(library.Find(name), nullptr) << name;
}

TEST_F(KernelLibraryDllTest, InitializeAsksTheResolverTheTableNamesInOrderTwice)
{
    ASSERT_TRUE(library.Initialize(&kernelhost::KernelHost::Resolve));
    const std::vector<std::string> first = host.ResolvedNames();
    // Compares sequences, so the order and any repetition of the names matter, not just which
    // names occur.
    EXPECT_EQ(first, ExpectedResolverNames());
    EXPECT_TRUE(host.UnknownNames().empty());
    EXPECT_EQ(host.SharedMemoryRequests().size(), 39u);

    host.ClearResolverLog();
    ASSERT_TRUE(library.Initialize(&kernelhost::KernelHost::Resolve));
    EXPECT_EQ(host.ResolvedNames(), first);
    // The second initialization asked for the same shared block again.
    const auto requests = host.SharedMemoryRequests();
    // ClearResolverLog empties the names but keeps the shared memory requests, so two rounds of 39
    // add up to 78.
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
    // Outcomes are counted per worker, not per item: 256 items on 4 workers give 4 jobs.
    ASSERT_EQ(outcome.jobs.size(), 4u);
    for (const auto& job : outcome.jobs)
        EXPECT_FALSE(job.aborted);
    EXPECT_TRUE(host.Aborts().empty());
}

TEST_F(KernelLibraryDllTest, AbortInAParallelJobEndsOnlyThatJob)
{
    ASSERT_TRUE(library.Initialize(&kernelhost::KernelHost::Resolve));
    // A dispose job handed a container that was never created aborts; run on all workers at
    // once, each abort ends its own job and the host goes on.
    DestroyContainerJobData<UnsafeText> neverCreated{nullptr};
    // Calls the raw export through a cast. All the jobs receive the same stack object, whose null
    // container pointer makes them abort.
    auto* entry = reinterpret_cast<JobEntry>(Export(Kernel(KernelId::DestroyUnsafeTextJob)));
    const auto outcome = host.RunParallelFor(entry, {.jobData = &neverCreated, .itemCount = 64});
    ASSERT_EQ(outcome.jobs.size(), 4u);
    for (const auto& job : outcome.jobs)
        EXPECT_TRUE(job.aborted);
    const auto aborts = host.Aborts();
    // One abort per job shows that no worker's abort stopped or hid another's.
    ASSERT_EQ(aborts.size(), 4u);
    for (const auto& abort : aborts)
    {
        EXPECT_EQ(abort.exceptionType, "System.InvalidOperationException");
        EXPECT_EQ(abort.message, "UnsafeText has yet to be created or has been destroyed!");
    }
    // Calling another kernel afterwards shows that the library still works once jobs have aborted.
    auto* returnTrue = library.Dispatcher<signatures::ReturnTrue>(Kernel(KernelId::ReturnTrue).hash);
    EXPECT_EQ(returnTrue(), 1);
}

namespace
{

// The preferred base recorded in the DLL file beside this program.
uint64_t PreferredBase(std::string* path)
{
    char module[MAX_PATH];
    // A null module asks for the path of the running program.
    const DWORD length = GetModuleFileNameA(nullptr, module, MAX_PATH);
    std::string file(module, length);
    // Keeps everything through the last separator, so "C:\t\a.exe" becomes "C:\t\". With no
    // separator, npos + 1 wraps to 0 and the bare DLL name remains.
    file.resize(file.find_last_of("\\/") + 1);
    file += "jobkernels.dll";
    *path = file;
    // Reading the file finds the base without loading the DLL, which could itself occupy the range
    // the caller wants to reserve.
    FILE* in = std::fopen(file.c_str(), "rb");
    if (!in)
        return 0;
    unsigned char header[4096] = {};
    const size_t got = std::fread(header, 1, sizeof header, in);
    std::fclose(in);
    IMAGE_DOS_HEADER dos;
    std::memcpy(&dos, header, sizeof dos);
    IMAGE_NT_HEADERS64 nt;
    // The first test must come first: e_lfanew means something only if the whole DOS header was
    // read. Headers that extend past the bytes read yield 0, the same failure value as an unopened
    // file.
    if (got < sizeof dos || size_t(dos.e_lfanew) + sizeof nt > got)
        return 0;
    std::memcpy(&nt, header + dos.e_lfanew, sizeof nt);
    return nt.OptionalHeader.ImageBase;
}

} // namespace

// A plain TEST, because the fixture's SetUp would load the DLL before its preferred base could be
// blocked.
TEST(KernelLibraryRelocation, WorksWhenLoadedAwayFromItsPreferredBase)
{
    std::string path;
    const uint64_t base = PreferredBase(&path);
    ASSERT_NE(base, 0u) << path;
    // Occupy the preferred base so the loader must relocate the image.
    void* blocker = VirtualAlloc(reinterpret_cast<void*>(base), 1 << 20, MEM_RESERVE, PAGE_NOACCESS);
    // VirtualAlloc returns null if the range is already taken. The test then stops, since it could
    // not control what occupies the base.
    ASSERT_EQ(blocker, reinterpret_cast<void*>(base)) << "could not reserve the preferred base";
    {
        // The inner scope destroys the host and the library before the reservation is released.
        std::string error;
        kernelhost::KernelLibrary library = kernelhost::KernelLibrary::LoadDll(path, &error);
        ASSERT_TRUE(library.IsLoaded()) << error;
        EXPECT_NE(library.Find("torvo.initialize"), nullptr);
        // The entry point must lie outside the reserved 1 MiB, which proves that the image really
        // moved.
        EXPECT_FALSE(reinterpret_cast<uint64_t>(library.Find("torvo.initialize")) >= base &&
                     reinterpret_cast<uint64_t>(library.Find("torvo.initialize")) < base + (1 << 20));
        kernelhost::KernelHost host({.workerCount = 2});
        ASSERT_TRUE(library.Initialize(&kernelhost::KernelHost::Resolve));
        // Resolving the names and calling a kernel use addresses inside the moved image, so both
        // depend on its relocations being applied.
        EXPECT_EQ(host.ResolvedNames(), ExpectedResolverNames());
        EXPECT_EQ(library.Dispatcher<signatures::ReturnTrue>(Kernel(KernelId::ReturnTrue).hash)(), 1);
    }
    // MEM_RELEASE requires a size of 0 and frees the whole reservation.
    VirtualFree(blocker, 0, MEM_RELEASE);
}
