#pragma once
// Small single-precision vector helpers of the tiled-lighting kernels, in their own namespace
// inside the build's so that other kernels' helpers of the same names never meet them.
// Matrices are 4x4 f32 stored as four columns; depth is -z of a view-space point.
#include "JobKernels/Frame/KernelMath.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE::lighting
{

struct Float3
{
    float x;
    float y;
    float z;
};

inline Float3 operator+(Float3 a, Float3 b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}

inline Float3 operator-(Float3 a, Float3 b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

inline Float3 operator*(Float3 a, float s)
{
    return {a.x * s, a.y * s, a.z * s};
}

inline float Dot(Float3 a, Float3 b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

inline Float3 Cross(Float3 a, Float3 b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

inline Float3 Load3(const float* v)
{
    return {v[0], v[1], v[2]};
}

inline Float3 TransformPoint(const float* m, Float3 p)
{
    return {m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12], m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13],
            m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14]};
}

inline Float3 TransformDirection(const float* m, Float3 v)
{
    return {m[0] * v.x + m[4] * v.y + m[8] * v.z, m[1] * v.x + m[5] * v.y + m[9] * v.z,
            m[2] * v.x + m[6] * v.y + m[10] * v.z};
}

// Rotates v by the unit quaternion q = (x, y, z, w).
inline Float3 Rotate(const float* q, Float3 v)
{
    const Float3 axis = {q[0], q[1], q[2]};
    const Float3 t = Cross(axis, v) * 2.0f;
    return v + t * q[3] + Cross(axis, t);
}

// min and max where a NaN second value keeps the first.
inline float MinKeep(float a, float b)
{
    return b < a ? b : a;
}

inline float MaxKeep(float a, float b)
{
    return b > a ? b : a;
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE::lighting
