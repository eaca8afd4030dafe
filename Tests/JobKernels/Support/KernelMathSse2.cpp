// The SSE2 build's kernel math (the inline functions compiled here, the others taken from the build).
#define JOBKERNELS_BUILD_NAMESPACE sse2
#include "JobKernels/Frame/KernelMath.h"

#include "Tests/JobKernels/Support/KernelMathBuilds.h"

namespace jobkernels::testing
{

const KernelMathFunctions kSse2Math = {
    &sse2::FloorF, &sse2::SqrtF, &sse2::SinF,  &sse2::CosF, &sse2::Log2F,
    &sse2::FloorD, &sse2::SqrtD, &sse2::Log2D, &sse2::TanD, &sse2::AbsF,
};

} // namespace jobkernels::testing
