// The instance update kernels as the engine runs them: jobkernels.dll loaded beside the program,
// driven through its exported dispatchers on eight workers, giving the bytes of the linked library.
#include <gtest/gtest.h>

#include "Tests/JobKernels/Support/TransformWork.h"
#include "Tools/KernelTestBed/KernelTestBed.h"

namespace jobkernels::testing
{
namespace
{

TEST(InstanceUpdatesDll, TransformWorkMatchesTheLinkedLibrary)
{
    std::vector<uint8_t> fromDll;
    {
        std::string error;
        auto bed = KernelTestBed::ForDll(8, &error);
        ASSERT_NE(bed, nullptr) << error;
        fromDll = RunTransformWork(*bed);
        EXPECT_TRUE(bed->Host().Errors().empty());
        EXPECT_TRUE(bed->Host().Aborts().empty());
    }
    KernelTestBed linked(KernelBuildChoice::Processor, 8);
    const std::vector<uint8_t> fromLibrary = RunTransformWork(linked);
    ASSERT_EQ(fromDll.size(), fromLibrary.size());
    EXPECT_TRUE(fromDll == fromLibrary);
}

} // namespace
} // namespace jobkernels::testing
