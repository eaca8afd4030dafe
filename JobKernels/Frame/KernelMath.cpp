#include "JobKernels/Frame/KernelMath.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

using namespace kernelmath;

namespace
{

// The binary digits of 2/pi, 64 to a word, after one word of zeros so that arguments down to
// pi/4 can take their window from the same table.
constexpr uint64_t kTwoOverPi[] = {0x0000000000000000, 0xA2F9836E4E441529, 0xFC2757D1F534DDC0, 0xDB6295993C439041,
                                   0xFE5163ABDEBBC561, 0xB7246E3A424DD2E0, 0x06492EEA09D1921C, 0xFE1DEB1CB129A73E,
                                   0xE88235F52EBB4484, 0xE99C7026B45F7E41, 0x3991D639835339F4, 0x9C845F8BBDF9283B,
                                   0x1FF897FFDE05980F, 0xEF2F118B5A0A6D1F, 0x6D367ECF27CB09B7, 0x4F463F669E5FEA2D,
                                   0x7527BAC7EBE5F17B, 0x3D0739F78A5292EA, 0x6BFB5FB11F8D5D08, 0x56033046FC7B6BAB,
                                   0xF0CFBC209AF4361D};

constexpr double kPiOver2High = 1.57079632679489655800e+00; // 0x3FF921FB54442D18
constexpr double kPiOver2Low = 6.12323399573676603587e-17;  // pi/2 - kPiOver2High
constexpr double kPiOver4 = 7.85398163397448278999e-01;
constexpr double kPiOver4Low = 3.06161699786838301793e-17;

// A value in two parts whose sum carries about 106 bits.
struct DoubleDouble
{
    double high;
    double low;
};

// The exact product a * b as high + low, by Dekker's splitting (no FMA: both builds agree).
DoubleDouble TwoProduct(double a, double b)
{
    constexpr double kSplitter = 134217729.0; // 2^27 + 1
    const double aSplit = kSplitter * a;
    const double aHigh = aSplit - (aSplit - a);
    const double aLow = a - aHigh;
    const double bSplit = kSplitter * b;
    const double bHigh = bSplit - (bSplit - b);
    const double bLow = b - bHigh;
    const double product = a * b;
    const double error = ((aHigh * bHigh - product) + aHigh * bLow + aLow * bHigh) + aLow * bLow;
    return {product, error};
}

// 2^exponent for exponents of normal doubles.
double PowerOfTwo(int32_t exponent)
{
    return DoubleFromBits(uint64_t(exponent + 1023) << 52);
}

struct Reduction
{
    DoubleDouble remainder; // in [-pi/4, pi/4]
    uint32_t quadrant;      // the multiple of pi/2 taken away, modulo 4
};

// Reduces a finite argument above pi/4 modulo pi/2. The argument is m * 2^e with m a 53-bit
// integer; only the digits of 2/pi that can change the product modulo 8 are multiplied in (192 of
// them, which leaves at least 128 fractional bits, far more than the closest double to a multiple
// of pi/2 needs).
Reduction ReduceHalfPi(double magnitude)
{
    const uint64_t bits = DoubleBits(magnitude);
    const int32_t exponent = int32_t(bits >> 52) - 1075;
    const uint64_t mantissa = (bits & 0x000FFFFFFFFFFFFFull) | 0x0010000000000000ull;

    // The window starts three bits above the units of m * 2^e, counted in the padded table.
    const int32_t start = exponent - 3 + 64;
    const int32_t word = start >> 6;
    const int32_t shift = start & 63;
    uint64_t window[3];
    for (int32_t i = 0; i < 3; ++i)
    {
        const uint64_t high = kTwoOverPi[word + i];
        const uint64_t next = kTwoOverPi[word + i + 1];
        window[i] = shift == 0 ? high : (high << shift) | (next >> (64 - shift));
    }

    // The low 256 bits of mantissa * window; the binary point sits above bit 189.
    const unsigned __int128 product2 = (unsigned __int128)mantissa * window[2];
    const unsigned __int128 product1 = (unsigned __int128)mantissa * window[1];
    const unsigned __int128 product0 = (unsigned __int128)mantissa * window[0];
    const uint64_t p0 = uint64_t(product2);
    const unsigned __int128 middle = (product2 >> 64) + uint64_t(product1);
    const uint64_t p1 = uint64_t(middle);
    const uint64_t p2 = uint64_t((middle >> 64) + (product1 >> 64) + uint64_t(product0));

    uint32_t quadrant = uint32_t(p2 >> 61) & 7;
    unsigned __int128 fraction = ((unsigned __int128)((p2 << 3) | (p1 >> 61)) << 64) | ((p1 << 3) | (p0 >> 61));
    // Round to the nearest multiple: a fraction of one half or more counts as the next quadrant
    // and leaves a negative remainder.
    bool negative = false;
    if (fraction >> 127)
    {
        ++quadrant;
        fraction = ~fraction + 1;
        negative = true;
    }

    uint64_t high = uint64_t(fraction >> 64);
    uint64_t low = uint64_t(fraction);
    int32_t leadingZeros = 0;
    if (high == 0)
    {
        high = low;
        low = 0;
        leadingZeros = 64;
    }
    if (high == 0)
        return {{0.0, 0.0}, quadrant & 3};
    const int32_t highZeros = __builtin_clzll(high);
    if (highZeros != 0)
    {
        high = (high << highZeros) | (low >> (64 - highZeros));
        low <<= highZeros;
    }
    leadingZeros += highZeros;

    // fraction * 2^-128 as two exact 53-bit parts, then times pi/2 in double-double.
    const double fractionHigh = double(int64_t(high >> 11)) * PowerOfTwo(-53 - leadingZeros);
    const uint64_t rest = (high << 53) | (low >> 11);
    const double fractionLow = double(int64_t(rest >> 11)) * PowerOfTwo(-106 - leadingZeros);

    const DoubleDouble product = TwoProduct(fractionHigh, kPiOver2High);
    const double error = product.low + (fractionHigh * kPiOver2Low + fractionLow * kPiOver2High);
    double remainderHigh = product.high + error;
    double remainderLow = error - (remainderHigh - product.high);
    if (negative)
    {
        remainderHigh = -remainderHigh;
        remainderLow = -remainderLow;
    }
    return {{remainderHigh, remainderLow}, quadrant & 3};
}

// sin(x + y) for |x| <= pi/4, y the small tail of x.
double SinKernel(double x, double y)
{
    constexpr double S1 = -1.66666666666666324348e-01;
    constexpr double S2 = 8.33333333332248946124e-03;
    constexpr double S3 = -1.98412698298579493134e-04;
    constexpr double S4 = 2.75573137070700676789e-06;
    constexpr double S5 = -2.50507602534068634195e-08;
    constexpr double S6 = 1.58969099521155010221e-10;
    const double z = x * x;
    const double w = z * z;
    const double r = S2 + z * (S3 + z * S4) + z * w * (S5 + z * S6);
    const double v = z * x;
    return x - ((z * (0.5 * y - v * r) - y) - v * S1);
}

// cos(x + y) for |x| <= pi/4.
double CosKernel(double x, double y)
{
    constexpr double C1 = 4.16666666666666019037e-02;
    constexpr double C2 = -1.38888888888741095749e-03;
    constexpr double C3 = 2.48015872894767294178e-05;
    constexpr double C4 = -2.75573143513906633035e-07;
    constexpr double C5 = 2.08757232129817482790e-09;
    constexpr double C6 = -1.13596475577881948265e-11;
    const double z = x * x;
    double w = z * z;
    const double r = z * (C1 + z * (C2 + z * C3)) + w * w * (C4 + z * (C5 + z * C6));
    const double halfZ = 0.5 * z;
    w = 1.0 - halfZ;
    return w + (((1.0 - w) - halfZ) + (z * r - x * y));
}

// tan(x + y) for |x| <= pi/4 when sign is 1, -1/tan(x + y) when sign is -1.
double TanKernel(double x, double y, int32_t sign)
{
    constexpr double T[] = {
        3.33333333333334091986e-01, 1.33333333333201242699e-01, 5.39682539762260521377e-02, 2.18694882948595424599e-02,
        8.86323982359930005737e-03, 3.59207910759131235356e-03, 1.45620945432529025516e-03, 5.88041240820264096874e-04,
        2.46463134818469906812e-04, 7.81794442939557092300e-05, 7.14072491382608190305e-05, -1.85586374855275456654e-05,
        2.59073051863633712884e-05,
    };
    const uint32_t highWord = uint32_t(DoubleBits(x) >> 32);
    const uint32_t magnitudeWord = highWord & 0x7FFFFFFF;
    const bool negative = (highWord >> 31) != 0;
    if (magnitudeWord < 0x3E300000) // |x| < 2^-28
    {
        if (sign == 1)
            return x;
        return -1.0 / (x + y);
    }
    // Near pi/4 the series converges slowly; tan(pi/4 - x) is evaluated instead.
    const bool nearQuarter = magnitudeWord >= 0x3FE59428; // |x| >= 0.6744
    if (nearQuarter)
    {
        if (negative)
        {
            x = -x;
            y = -y;
        }
        x = (kPiOver4 - x) + (kPiOver4Low - y);
        y = 0.0;
    }
    const double z = x * x;
    double w = z * z;
    double r = T[1] + w * (T[3] + w * (T[5] + w * (T[7] + w * (T[9] + w * T[11]))));
    double v = z * (T[2] + w * (T[4] + w * (T[6] + w * (T[8] + w * (T[10] + w * T[12])))));
    const double s = z * x;
    r = y + z * (s * (r + v) + y);
    r += T[0] * s;
    w = x + r;
    if (nearQuarter)
    {
        v = double(sign);
        const double result = v - 2.0 * (x - (w * w / (w + v) - r));
        return negative ? -result : result;
    }
    if (sign == 1)
        return w;
    // -1/(x + r) with the division's error compensated.
    const double wHigh = DoubleFromBits(DoubleBits(w) & 0xFFFFFFFF00000000ull);
    v = r - (wHigh - x);
    const double a = -1.0 / w;
    const double t = DoubleFromBits(DoubleBits(a) & 0xFFFFFFFF00000000ull);
    const double e = 1.0 + t * wHigh;
    return t + a * (e + t * v);
}

// ln(1 + f) - (f - f*f/2) for f in [sqrt(2)/2 - 1, sqrt(2) - 1].
double Log1pTail(double f)
{
    const double s = f / (2.0 + f);
    const double z = s * s;
    const double w = z * z;
    const double t1 = w * (kLogSeries2 + w * (kLogSeries4 + w * kLogSeries6));
    const double t2 = z * (kLogSeries1 + w * (kLogSeries3 + w * (kLogSeries5 + w * kLogSeries7)));
    const double halfSquare = 0.5 * f * f;
    return s * (halfSquare + t2 + t1);
}

double QuietNaN(double value)
{
    return value - value;
}

} // namespace

double Log2D(double value)
{
    uint64_t bits = DoubleBits(value);
    int32_t exponent = 0;
    if ((bits & 0x7FFFFFFFFFFFFFFFull) == 0)
        return -__builtin_inf(); // log2(+-0) = -infinity
    if (bits >> 63)
        return value != value ? value : __builtin_nan(""); // NaN below zero
    if (bits >= 0x7FF0000000000000ull)
        return value + value; // +infinity and NaN
    if (bits < 0x0010000000000000ull)
    {
        // Subnormal: scale into the normal range first.
        value *= 18014398509481984.0; // 2^54
        bits = DoubleBits(value);
        exponent -= 54;
    }
    // value = 2^k * m with m in [sqrt(2)/2, sqrt(2)).
    const uint32_t highWord = uint32_t(bits >> 32);
    exponent += int32_t(highWord >> 20) - 1023;
    const uint32_t mantissaHigh = highWord & 0x000FFFFF;
    const uint32_t aboveRoot2 = (mantissaHigh + 0x95F64) & 0x100000;
    const uint32_t normalizedHigh = mantissaHigh | (aboveRoot2 ^ 0x3FF00000);
    exponent += int32_t(aboveRoot2 >> 20);
    const double normalized = DoubleFromBits((uint64_t(normalizedHigh) << 32) | (bits & 0xFFFFFFFFull));

    const double f = normalized - 1.0;
    const double halfSquare = 0.5 * f * f;
    const double tail = Log1pTail(f);
    // ln m split so that the product with the 33-bit constant is exact.
    const double high = DoubleFromBits(DoubleBits(f - halfSquare) & 0xFFFFFFFF00000000ull);
    const double low = (f - high) - halfSquare + tail;
    double resultHigh = high * kInverseLn2High;
    double resultLow = (low + high) * kInverseLn2Low + low * kInverseLn2High;
    const double k = double(exponent);
    const double sum = k + resultHigh;
    resultLow += (k - sum) + resultHigh;
    resultHigh = sum;
    return resultLow + resultHigh;
}

double TanD(double value)
{
    const double magnitude = DoubleFromBits(DoubleBits(value) & 0x7FFFFFFFFFFFFFFFull);
    if (!(magnitude <= 1.7976931348623157e308))
        return QuietNaN(value); // NaN and infinities
    if (magnitude <= kPiOver4)
        return TanKernel(value, 0.0, 1);
    const Reduction reduction = ReduceHalfPi(magnitude);
    const double result =
        TanKernel(reduction.remainder.high, reduction.remainder.low, 1 - int32_t((reduction.quadrant & 1) << 1));
    return value < 0 ? -result : result;
}

float Log2F(float value)
{
    return float(Log2D(double(value)));
}

float SinF(float value)
{
    const double argument = double(value);
    const double magnitude = DoubleFromBits(DoubleBits(argument) & 0x7FFFFFFFFFFFFFFFull);
    if (!(magnitude <= 3.4028234663852886e38))
        return float(QuietNaN(argument));
    if (magnitude <= kPiOver4)
        return float(SinKernel(argument, 0.0));
    const Reduction reduction = ReduceHalfPi(magnitude);
    const double x = reduction.remainder.high;
    const double y = reduction.remainder.low;
    double result;
    switch (reduction.quadrant)
    {
    case 0:
        result = SinKernel(x, y);
        break;
    case 1:
        result = CosKernel(x, y);
        break;
    case 2:
        result = -SinKernel(x, y);
        break;
    default:
        result = -CosKernel(x, y);
        break;
    }
    return float(argument < 0 ? -result : result);
}

float CosF(float value)
{
    const double argument = double(value);
    const double magnitude = DoubleFromBits(DoubleBits(argument) & 0x7FFFFFFFFFFFFFFFull);
    if (!(magnitude <= 3.4028234663852886e38))
        return float(QuietNaN(argument));
    if (magnitude <= kPiOver4)
        return float(CosKernel(magnitude, 0.0));
    const Reduction reduction = ReduceHalfPi(magnitude);
    const double x = reduction.remainder.high;
    const double y = reduction.remainder.low;
    switch (reduction.quadrant)
    {
    case 0:
        return float(CosKernel(x, y));
    case 1:
        return float(-SinKernel(x, y));
    case 2:
        return float(-CosKernel(x, y));
    default:
        return float(SinKernel(x, y));
    }
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
