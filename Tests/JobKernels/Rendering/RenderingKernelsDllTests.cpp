// The instance-store, mesh and LOD-group chains as the engine runs them: jobkernels.dll loaded
// beside the program, driven through its exported dispatchers on eight workers, each step checked
// against the model, and the bytes the chain produced equal to those of the linked library.
#include <gtest/gtest.h>

#include <functional>

#include "Tools/KernelTestBed/KernelTestBed.h"
#include "Tests/JobKernels/Support/RenderingChains.h"

namespace jobkernels::testing
{
namespace
{

using Chain = std::vector<uint8_t> (*)(KernelTestBed&);

void ExpectDllMatchesLinkedLibrary(Chain chain)
{
    std::vector<uint8_t> fromDll;
    {
        std::string error;
        auto bed = KernelTestBed::ForDll(8, &error);
        ASSERT_NE(bed, nullptr) << error;
        fromDll = chain(*bed);
        EXPECT_TRUE(bed->Allocator().Errors().empty()) << bed->Allocator().Errors().front();
        EXPECT_TRUE(bed->Host().Aborts().empty());
    }
    KernelTestBed linked(KernelBuildChoice::Processor, 8);
    EXPECT_EQ(fromDll, chain(linked));
}

TEST(RenderingKernelsDll, InstanceChainAllocatesFreesAndResolvesAsTheModelSays)
{
    ExpectDllMatchesLinkedLibrary(&RunInstanceChain);
}

TEST(RenderingKernelsDll, MeshChainRegistersUpdatesAndFindsAffectedInstancesAsTheModelSays)
{
    ExpectDllMatchesLinkedLibrary(&RunMeshChain);
}

TEST(RenderingKernelsDll, LodGroupChainRegistersUpdatesAndFadesAsTheModelSays)
{
    ExpectDllMatchesLinkedLibrary(&RunLodGroupChain);
}

} // namespace
} // namespace jobkernels::testing
