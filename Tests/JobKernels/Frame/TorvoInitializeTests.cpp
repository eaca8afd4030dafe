/*
 * Checks what initialization leaves in the process-wide tables: the entry points of the build
 * chosen for the CPU, the engine functions returned by the resolver, and the kernel statics. The
 * fixture passes the host's resolver to the library, and the tests then read the globals directly
 * or look at the names and memory requests the host recorded. Those globals outlive a single test,
 * so a test that depends on them initializes them itself first.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "JobKernels/Frame/KernelDispatch.h"
#include "JobKernels/Frame/KernelExports.h"
#include "JobKernels/Frame/TorvoInitialize.h"
#include "Tests/JobKernels/Support/ExpectedBindings.h"
#include "Tests/JobKernels/Support/FakeCpu.h"
#include "Tools/KernelHost/KernelHost.h"
#include "Tools/KernelHost/KernelLibrary.h"

using namespace jobkernels;
using namespace jobkernels::testing;

namespace
{

// Copies the three global tables so that their state after one initialization can be compared byte
// for byte with that after another.
struct TableSnapshot
{
    EngineFunctionTable functions;
    KernelStatics statics;
    KernelEntryTable entries;

    static TableSnapshot Take() { return {g_EngineFunctions, g_KernelStatics, g_KernelEntryTable}; }
    bool operator==(const TableSnapshot& other) const { return std::memcmp(this, &other, sizeof *this) == 0; }
};

class TorvoInitializeTest : public ::testing::Test
{
protected:
    kernelhost::KernelHost host{{.workerCount = 2}};
    kernelhost::KernelLibrary library = kernelhost::KernelLibrary::InProcess(&FindStaticExport);

    // The assertion returns only from this helper. After a failed initialization the calling test
    // records the failure but continues.
    void Initialize() { ASSERT_TRUE(library.Initialize(&kernelhost::KernelHost::Resolve)); }
};

} // namespace

TEST_F(TorvoInitializeTest, Level6ChoosesTheAvx2BuildAndLowerLevelsTheSse2Build)
{
    const struct
    {
        FakeCpu cpu;
        const BuildTable* build;
    } cases[] = {
        {Level6Cpu(), &avx2::kBuildTable},
        {{.leaf1Ecx = kLevel6Ecx, .leaf1Edx = kEdxSse2}, &sse2::kBuildTable}, // no AVX2: level 5
        {{}, &sse2::kBuildTable},                                             // level 0
    };
    for (const auto& c : cases)
    {
        // The fake has to be in place before Initialize, which picks the build from the CPU
        // features it sees. It lasts for one loop pass, so each case gets its own.
        ScopedFakeCpu cpu(c.cpu);
        Initialize();
        EXPECT_EQ(GetChosenBuild(), c.build) << c.build->name;
        EXPECT_EQ(std::memcmp(&g_KernelEntryTable, &c.build->entries, sizeof g_KernelEntryTable), 0) << c.build->name;
    }
}

TEST_F(TorvoInitializeTest, BuildsHaveDistinctEntryPoints)
{
    // Reads each entry table as a plain array of pointers, which holds only while it consists of
    // kKernelCount function pointers in the order of kKernels. A linker that folds identical
    // functions together could also make two entries equal and fail this test.
    const auto* avx2Entries = reinterpret_cast<void* const*>(&avx2::kBuildTable.entries);
    const auto* sse2Entries = reinterpret_cast<void* const*>(&sse2::kBuildTable.entries);
    for (int k = 0; k < kKernelCount; ++k)
    {
        EXPECT_NE(avx2Entries[k], nullptr) << kKernels[k].name;
        EXPECT_NE(avx2Entries[k], sse2Entries[k]) << kKernels[k].name;
    }
}

TEST_F(TorvoInitializeTest, ResolverIsAskedTheTableNamesInOrderWhicheverBuild)
{
    for (const FakeCpu& fake : {Level6Cpu(), FakeCpu{.leaf1Edx = kEdxSse2}})
    {
        ScopedFakeCpu cpu(fake);
        // The log grows with each initialization, so without clearing it the second round would
        // see both sets of names.
        host.ClearResolverLog();
        Initialize();
        EXPECT_EQ(host.ResolvedNames(), ExpectedResolverNames());
        EXPECT_TRUE(host.UnknownNames().empty());
    }
    EXPECT_EQ(ExpectedResolverNames().size(), 279u);
}

TEST_F(TorvoInitializeTest, EveryEngineFunctionHoldsTheResolversAnswer)
{
    Initialize();
    for (int i = 0; i < kHostFunctionCount; ++i)
    {
        void* entry = nullptr;
        // The entry is found by position: function i must be the i-th pointer in the table. A
        // field added or moved without the same change to HostFunction makes the comparison fail
        // from there on.
        std::memcpy(&entry, reinterpret_cast<const char*>(&g_EngineFunctions) + i * sizeof(void*), sizeof entry);
        EXPECT_EQ(entry, kernelhost::KernelHost::AddressOf(static_cast<HostFunction>(i))) << kHostFunctionNames[i];
        EXPECT_NE(entry, nullptr) << kHostFunctionNames[i];
    }
}

TEST_F(TorvoInitializeTest, StaticsGetTheSharedAllocatorTableAndTheRotation)
{
    Initialize();
    const auto requests = host.SharedMemoryRequests();
    ASSERT_EQ(static_cast<int>(requests.size()), ExpectedTableStatics());
    EXPECT_EQ(requests.size(), 39u);
    for (const auto& request : requests)
    {
        EXPECT_EQ(request.keyLow, 0xf6ef57ff743acff4ull);
        EXPECT_EQ(request.keyHigh, 0u);
        EXPECT_EQ(request.size, 524288u);
        EXPECT_EQ(request.alignment, 16u);
        // All 39 requests use the same key and size and must get the same block, so the statics
        // share one allocator table instead of having 39 separate ones.
        EXPECT_EQ(request.block, requests.front().block);
    }
    EXPECT_EQ(static_cast<void*>(g_KernelStatics.sharedAllocatorTable), requests.front().block);
    const float rotation[4] = {-0.70710677f, 0.0f, 0.0f, 0.70710677f};
    EXPECT_EQ(std::memcmp(g_KernelStatics.rotation, rotation, sizeof rotation), 0);
}

TEST_F(TorvoInitializeTest, SecondCallLeavesEveryTableAsTheFirst)
{
    Initialize();
    const TableSnapshot first = TableSnapshot::Take();
    Initialize();
    EXPECT_TRUE(TableSnapshot::Take() == first);
    // The second call does not stop early: it asks for all 279 names again, 558 in total, and
    // still ends with identical tables.
    EXPECT_EQ(host.ResolvedNames().size(), 2 * ExpectedResolverNames().size());
}

TEST_F(TorvoInitializeTest, UnresolvedNameLeavesANullEntryAndIsReported)
{
    Initialize();
    // A host that cannot resolve torvo_abort: the answer is stored as it is, null included.
    auto* withoutAbort = +[](const char* name) -> void*
    { return std::strcmp(name, "torvo_abort") == 0 ? nullptr : kernelhost::KernelHost::Resolve(name); };
    TorvoInitialize(withoutAbort);
    EXPECT_EQ(g_EngineFunctions.torvoAbort, nullptr);
    EXPECT_NE(g_EngineFunctions.getWorkStealingRange, nullptr);
    // Puts the real entry back, since the null one would otherwise stay in the global table after
    // this test.
    Initialize();
    EXPECT_NE(g_EngineFunctions.torvoAbort, nullptr);

    EXPECT_EQ(kernelhost::KernelHost::Resolve("VeltoEngine.NoSuchThing::Call"), nullptr);
    // Only this name is listed: the replacement resolver answered torvo_abort itself and never
    // passed it on to the host.
    EXPECT_EQ(host.UnknownNames(), std::vector<std::string>{"VeltoEngine.NoSuchThing::Call"});
}

TEST_F(TorvoInitializeTest, ReturnTrueThroughItsDispatcherReturnsOne)
{
    Initialize();
    EXPECT_EQ(dispatch::ReturnTrue(), 1);
    // Looks the kernel up by its hash and expects the very function that dispatch::ReturnTrue
    // names, so both routes share one dispatcher.
    auto* exported = library.Dispatcher<signatures::ReturnTrue>("655783fc1759838dc6260f4374dad972");
    ASSERT_EQ(reinterpret_cast<void*>(exported), reinterpret_cast<void*>(&dispatch::ReturnTrue));
    EXPECT_EQ(exported(), 1);
}

TEST_F(TorvoInitializeTest, EveryExportNameFindsItsFunction)
{
    for (const char* name : kExportNames)
        EXPECT_NE(FindStaticExport(name), nullptr) << name;
    EXPECT_EQ(FindStaticExport("torvo.initialize.externals.nothing"), nullptr);
}
