// The AVX2 build's kernel math (the inline functions compiled here, the others taken from the build).
#define JOBKERNELS_BUILD_NAMESPACE avx2
#include "JobKernels/Frame/KernelMath.h"

#include "Tests/JobKernels/Support/KernelMathBuilds.h"

namespace jobkernels::testing
{

const KernelMathFunctions kAvx2Math = {
    &avx2::FloorF, &avx2::SqrtF, &avx2::SinF,  &avx2::CosF, &avx2::Log2F,
    &avx2::FloorD, &avx2::SqrtD, &avx2::Log2D, &avx2::TanD, &avx2::AbsF,
};

} // namespace jobkernels::testing
