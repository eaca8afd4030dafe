// Host records written from their offsets, and host input that names no row, as the engine meets
// them: jobkernels.dll loaded beside the program and driven through its dispatchers, with the
// bytes each scenario produced equal to those of the linked library.
#include <gtest/gtest.h>

#include "Tests/JobKernels/Support/HostInputScenarios.h"

namespace jobkernels::testing
{
namespace
{

using Scenario = std::vector<uint8_t> (*)(KernelTestBed&);

void ExpectDllMatchesLinkedLibrary(Scenario scenario)
{
    std::vector<uint8_t> fromDll;
    {
        std::string error;
        auto bed = KernelTestBed::ForDll(4, &error);
        ASSERT_NE(bed, nullptr) << error;
        fromDll = scenario(*bed);
        EXPECT_TRUE(bed->Allocator().Errors().empty()) << bed->Allocator().Errors().front();
        EXPECT_TRUE(bed->Host().Aborts().empty());
        bed->Allocator().ReleaseAll(BuiltinAllocator::LongLived);
    }
    KernelTestBed linked(KernelBuildChoice::Processor, 4);
    EXPECT_EQ(fromDll, scenario(linked));
    linked.Allocator().ReleaseAll(BuiltinAllocator::LongLived);
}

TEST(HostInputDll, ProbeQueryOutputsAreTakenFromTheirOffsetsPastTheStoresSlot)
{
    ExpectDllMatchesLinkedLibrary(&RunProbeQueryRecords);
}

TEST(HostInputDll, InterpolationReadsItsArraysAtTheirOffsets)
{
    ExpectDllMatchesLinkedLibrary(&RunInterpolateProbesRecord);
}

TEST(HostInputDll, GatherAndScatterFindTheStoreAndTheOutputAtTheirOffsets)
{
    ExpectDllMatchesLinkedLibrary(&RunDataMovementRecords);
}

TEST(HostInputDll, CopyCommandsAndBuffersAreReadAtTheirOffsets)
{
    ExpectDllMatchesLinkedLibrary(&RunCopyRegionsRecord);
}

TEST(HostInputDll, SlotTablesKeepTheHostsWordsBesideTheCountersPointer)
{
    ExpectDllMatchesLinkedLibrary(&RunAllocatorRecords);
}

TEST(HostInputDll, ComponentRegistryEmbedsSlotTablesOfSixtyFourBytes)
{
    ExpectDllMatchesLinkedLibrary(&RunComponentRegistryRecord);
}

TEST(HostInputDll, AllocationStaysInsideTheViewsAndSkipsRowsThatNameNoType)
{
    ExpectDllMatchesLinkedLibrary(&RunRequestsOutsideTheViews);
}

TEST(HostInputDll, AFillingConcurrentMapRefusesTheRestWhateverTheHostLeftInItsRecord)
{
    ExpectDllMatchesLinkedLibrary(&RunFullConcurrentMap);
}

} // namespace
} // namespace jobkernels::testing
