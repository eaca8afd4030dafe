// The two kernels that do nothing but answer: the host uses them to measure and to probe.
#include "JobKernels/Frame/KernelBuild.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

uint64_t EmptyJob(void*, void*, void*, WorkStealingRanges*, int32_t)
{
    return 0;
}

int32_t ReturnTrue()
{
    return 1;
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
