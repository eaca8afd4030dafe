// Host records written from their offsets, and host input that names no row, in both builds of
// the linked library (natively also under the sanitizers, which see any access outside a view).
#include <gtest/gtest.h>

#include "Tests/JobKernels/Support/HostInputScenarios.h"
#include "Tests/JobKernels/Support/KernelBuildTest.h"

namespace jobkernels::testing
{
namespace
{

class HostInputTest : public KernelBuildTest
{
protected:
    void TearDown() override
    {
        KernelBuildTest::TearDown();
        if (m_Bed)
            m_Bed->Allocator().ReleaseAll(BuiltinAllocator::LongLived);
    }
};

TEST_P(HostInputTest, ProbeQueryOutputsAreTakenFromTheirOffsetsPastTheStoresSlot)
{
    RunProbeQueryRecords(*m_Bed);
}

TEST_P(HostInputTest, InterpolationReadsItsArraysAtTheirOffsets)
{
    RunInterpolateProbesRecord(*m_Bed);
}

TEST_P(HostInputTest, GatherAndScatterFindTheStoreAndTheOutputAtTheirOffsets)
{
    RunDataMovementRecords(*m_Bed);
}

TEST_P(HostInputTest, CopyCommandsAndBuffersAreReadAtTheirOffsets)
{
    RunCopyRegionsRecord(*m_Bed);
}

TEST_P(HostInputTest, SlotTablesKeepTheHostsWordsBesideTheCountersPointer)
{
    RunAllocatorRecords(*m_Bed);
}

TEST_P(HostInputTest, ComponentRegistryEmbedsSlotTablesOfSixtyFourBytes)
{
    RunComponentRegistryRecord(*m_Bed);
}

TEST_P(HostInputTest, AllocationStaysInsideTheViewsAndSkipsRowsThatNameNoType)
{
    RunRequestsOutsideTheViews(*m_Bed);
}

TEST_P(HostInputTest, AFillingConcurrentMapRefusesTheRestWhateverTheHostLeftInItsRecord)
{
    RunFullConcurrentMap(*m_Bed);
}

INSTANTIATE_FOR_BOTH_BUILDS(HostInputTest);

} // namespace
} // namespace jobkernels::testing
