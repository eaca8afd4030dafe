#pragma once
// The floating-point functions of the kernels. The library links no C run time, so the kernels
// evaluate sine, cosine, tangent, floor, square root and base-2 logarithm here, inside the build's
// namespace. Every function gives the same bits in both builds (no contraction into FMA, no
// instruction that only one build has), handles NaN, infinities and negative zero as the C
// library does, and is accurate to about one unit in the last place over the whole range: sine,
// cosine and tangent reduce huge arguments exactly against 1280 bits of 2/pi.
//
// The float functions are computed in double precision and rounded once. Floor, square root and
// absolute value are exact operations and stay inline; the others are out of line in
// KernelMath.cpp. All are pure and may be called from any thread.
#include <cstdint>
#include <cstring>

#include <emmintrin.h>

#ifndef JOBKERNELS_BUILD_NAMESPACE
#error "kernel sources are compiled once per build, with JOBKERNELS_BUILD_NAMESPACE set"
#endif

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

// Bit access of the functions below, kept apart from the names kernels define themselves.
namespace kernelmath
{

inline uint32_t FloatBits(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

inline float FloatFromBits(uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

inline uint64_t DoubleBits(double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

inline double DoubleFromBits(uint64_t bits)
{
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// The logarithm's coefficients, shared with kernels that evaluate Log2D lane by lane and must
// give its bits: the series of ln(1 + f) - (f - f*f/2) in s = f / (2 + f), and 1/ln 2 split in a
// 33-bit high part and the rest.
constexpr double kLogSeries1 = 6.666666666666735130e-01;
constexpr double kLogSeries2 = 3.999999999940941908e-01;
constexpr double kLogSeries3 = 2.857142874366239149e-01;
constexpr double kLogSeries4 = 2.222219843214978396e-01;
constexpr double kLogSeries5 = 1.818357216161805012e-01;
constexpr double kLogSeries6 = 1.531383769920937332e-01;
constexpr double kLogSeries7 = 1.479819860511658591e-01;
constexpr double kInverseLn2High = 1.44269504072144627571e+00;
constexpr double kInverseLn2Low = 1.67517131648865118353e-10;

} // namespace kernelmath

inline float AbsF(float value)
{
    using namespace kernelmath;
    return FloatFromBits(FloatBits(value) & 0x7FFFFFFFu);
}

// The square root instructions are correctly rounded in both builds; the intrinsics keep the
// compiler from adding a C library call for negative arguments (which give NaN here).
inline float SqrtF(float value)
{
    return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(value)));
}

inline double SqrtD(double value)
{
    const __m128d v = _mm_set_sd(value);
    return _mm_cvtsd_f64(_mm_sqrt_sd(v, v));
}

// Values of 2^23 and above (and NaN, infinities) are already integers; below that the truncated
// value steps down for negative fractions. The sign is kept so that -0.5 and -0 floor to -1 and -0.
inline float FloorF(float value)
{
    using namespace kernelmath;
    if (!(AbsF(value) < 8388608.0f))
        return value;
    float truncated = float(int32_t(value));
    if (truncated > value)
        truncated -= 1.0f;
    return FloatFromBits(FloatBits(truncated) | (FloatBits(value) & 0x80000000u));
}

inline double FloorD(double value)
{
    using namespace kernelmath;
    if (!(DoubleFromBits(DoubleBits(value) & 0x7FFFFFFFFFFFFFFFull) < 4503599627370496.0))
        return value;
    double truncated = double(int64_t(value));
    if (truncated > value)
        truncated -= 1.0;
    return DoubleFromBits(DoubleBits(truncated) | (DoubleBits(value) & 0x8000000000000000ull));
}

double Log2D(double value);
double TanD(double value);
float Log2F(float value);
float SinF(float value);
float CosF(float value);

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
