#pragma once
// The kernel math functions of each build, as the kernels of that build call them.
namespace jobkernels::testing
{

struct KernelMathFunctions
{
    float (*floorF)(float);
    float (*sqrtF)(float);
    float (*sinF)(float);
    float (*cosF)(float);
    float (*log2F)(float);
    double (*floorD)(double);
    double (*sqrtD)(double);
    double (*log2D)(double);
    double (*tanD)(double);
    float (*absF)(float);
};

extern const KernelMathFunctions kAvx2Math;
extern const KernelMathFunctions kSse2Math;

} // namespace jobkernels::testing
