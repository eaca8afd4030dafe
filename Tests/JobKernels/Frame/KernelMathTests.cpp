// The kernel math functions of both builds against the C library: special values, dense sweeps
// over the whole range (huge arguments of sine, cosine and tangent included) and the two builds
// giving the same bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "Tests/JobKernels/Support/KernelMathBuilds.h"
#include "Tests/JobKernels/Support/KernelBuildTest.h"

using namespace jobkernels::testing;

namespace
{

// The bit pattern tells +0 from -0 and compares NaNs by payload, neither of which == can do.
// Copying through memcpy avoids reading a float through an integer pointer, which the language
// leaves undefined.
uint32_t Bits(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

uint64_t Bits(double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

float FloatFrom(uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

double DoubleFrom(uint64_t bits)
{
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Distance in units in the last place, counting across zero; NaN matches only NaN.
template <typename T>
uint64_t UlpDistance(T a, T b)
{
    // A NaN on one side gives the largest distance, so it fails whatever ulp limit the caller sets
    // instead of slipping through as an unordered comparison.
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b) ? 0 : std::numeric_limits<uint64_t>::max();
    if (a == b)
        return 0; // +0 and -0 too; the special-value tests check signs of zero
    // Floats store sign and magnitude, so raw patterns of negative values grow away from zero.
    // Negating the magnitude gives integers in the same order as the values: the smallest negative
    // denormal maps to -1, both zeros to 0 and the smallest positive denormal to 1, which puts
    // those two denormals 2 ulp apart.
    auto ordered = [](T value)
    {
        if constexpr (sizeof(T) == 4)
        {
            // Held in 64 bits so that the mask tests and the negation work on a non-negative
            // number; in a 32-bit int the sign bit would already make it negative.
            const int64_t bits = Bits(value);
            return (bits & 0x80000000) ? -(bits & 0x7FFFFFFF) : bits;
        }
        else
        {
            const uint64_t bits = Bits(value);
            return (bits >> 63) ? -int64_t(bits & 0x7FFFFFFFFFFFFFFFull) : int64_t(bits);
        }
    };
    const int64_t difference = ordered(a) - ordered(b);
    return uint64_t(difference < 0 ? -difference : difference);
}

// Every finite float of either sign at a fixed stride of bit patterns, plus the extremes.
std::vector<float> FloatSweep(uint32_t stride)
{
    std::vector<float> values;
    // 0x7F800000 is the pattern of infinity, so stopping below it keeps infinities and NaNs out.
    // The first step yields +0 and -0. Callers pass odd strides, which vary the low mantissa bits;
    // a power of two would leave them at zero throughout.
    for (uint32_t bits = 0; bits < 0x7F800000u; bits += stride)
    {
        values.push_back(FloatFrom(bits));
        values.push_back(-FloatFrom(bits));
    }
    values.push_back(std::numeric_limits<float>::max());
    values.push_back(std::numeric_limits<float>::denorm_min());
    return values;
}

// Doubles spread evenly over the exponents from 2^minExponent to 2^maxExponent, both signs.
std::vector<double> DoubleSweep(int minExponent, int maxExponent, int count)
{
    // The fixed seed repeats the same values on each run with the same standard library, so a
    // reported argument can be tried again.
    std::mt19937_64 random(20261226);
    std::uniform_real_distribution<double> exponent(minExponent, maxExponent);
    std::vector<double> values;
    for (int i = 0; i < count; ++i)
    {
        // Drawing the exponent rather than the value gives each power of two about the same share.
        // A uniform draw over the values themselves would put nearly all of them in the topmost
        // few powers and leave small numbers untested.
        const double value = std::exp2(exponent(random));
        values.push_back(i % 2 ? -value : value);
    }
    return values;
}

const KernelMathFunctions& MathOf(KernelBuildChoice build)
{
    // Any choice other than Avx2 falls to the SSE2 functions, so a further build needs its own
    // branch here.
    return build == KernelBuildChoice::Avx2 ? kAvx2Math : kSse2Math;
}

// Runs each TEST_P body once per build named in the instantiation below. The bodies take their
// functions from Math(), so the same checks apply to both builds without naming either one.
class KernelMathTest : public ::testing::TestWithParam<KernelBuildChoice>
{
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running, so no instruction the processor
        // lacks is reached through Math().
        if (!BuildRuns(GetParam()))
            GTEST_SKIP() << "this processor cannot run the " << BuildName(GetParam()) << " build";
    }
    const KernelMathFunctions& Math() const { return MathOf(GetParam()); }
};

constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr double kInf = std::numeric_limits<double>::infinity();
const float kNaNF = std::numeric_limits<float>::quiet_NaN();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
#ifdef _WIN32
constexpr float kLibrarySineLimit = 65536.0f;
#else
// With an infinite limit the test |value| <= limit holds for all finite values, so nothing in the
// sweep is left out on these platforms.
constexpr float kLibrarySineLimit = kInfF;
#endif

} // namespace

// Floor, absolute value and IEEE square root have one right answer for each input, so no ulp
// tolerance is given. ASSERT stops at the first wrong value instead of printing thousands of
// failures from the sweep.
TEST_P(KernelMathTest, ExactFunctionsMatchTheCLibraryBitForBit)
{
    for (const float value : FloatSweep(9973))
    {
        ASSERT_EQ(Bits(Math().floorF(value)), Bits(std::floor(value))) << value;
        ASSERT_EQ(Bits(Math().absF(value)), Bits(std::fabs(value))) << value;
        // Negative inputs are left to the special-value test, since their root is a NaN whose bits
        // need not agree with the C library's. -0 passes this condition and is checked here: its
        // root is -0.
        if (value >= 0.0f)
        {
            ASSERT_EQ(Bits(Math().sqrtF(value)), Bits(std::sqrt(value))) << value;
        }
    }
    for (const double value : DoubleSweep(-1074, 1023, 200000))
    {
        ASSERT_EQ(Bits(Math().floorD(value)), Bits(std::floor(value))) << value;
        if (value >= 0)
        {
            ASSERT_EQ(Bits(Math().sqrtD(value)), Bits(std::sqrt(value))) << value;
        }
    }
    // A fraction can exist only below 2^52, so this range covers the interesting part of floor and
    // a little beyond. The sweep above spreads 200000 values over 2097 exponents and puts only
    // about 6100 of them between 2^-4 and 2^60.
    for (const double value : DoubleSweep(-4, 60, 100000))
        ASSERT_EQ(Bits(Math().floorD(value)), Bits(std::floor(value))) << value;
}

TEST_P(KernelMathTest, SpecialValuesFollowTheCLibrary)
{
    struct FloatCase
    {
        const char* name;
        float (*function)(float);
        float argument;
        float expected; // compared by bits, any NaN for NaN
    };
    const auto& m = Math();
    // Rows sit where an implementation is likely to change path. 8388609 is past 2^23, where
    // floats have no fraction bits and floor must return its input; -8388607.5 is the last half
    // step before that and must go down to -8388608. The smallest denormal has no implicit leading
    // bit, so its logarithm of -149 needs the exponent adjusted.
    const FloatCase floatCases[] = {
        {"floor -0", m.floorF, -0.0f, -0.0f},
        {"floor -0.5", m.floorF, -0.5f, -1.0f},
        {"floor 0.5", m.floorF, 0.5f, 0.0f},
        {"floor -inf", m.floorF, -kInfF, -kInfF},
        {"floor nan", m.floorF, kNaNF, kNaNF},
        {"floor 2^23 + 1", m.floorF, 8388609.0f, 8388609.0f},
        {"floor -2^23 + 0.5", m.floorF, -8388607.5f, -8388608.0f},
        {"sqrt -0", m.sqrtF, -0.0f, -0.0f},
        {"sqrt -1", m.sqrtF, -1.0f, kNaNF},
        {"sqrt inf", m.sqrtF, kInfF, kInfF},
        {"abs -0", m.absF, -0.0f, 0.0f},
        {"abs -nan", m.absF, -kNaNF, kNaNF},
        {"sin -0", m.sinF, -0.0f, -0.0f},
        {"sin 0", m.sinF, 0.0f, 0.0f},
        {"sin inf", m.sinF, kInfF, kNaNF},
        {"sin -inf", m.sinF, -kInfF, kNaNF},
        {"sin nan", m.sinF, kNaNF, kNaNF},
        {"sin tiny", m.sinF, 1e-30f, 1e-30f},
        {"sin denormal", m.sinF, -1e-40f, -1e-40f},
        {"cos -0", m.cosF, -0.0f, 1.0f},
        {"cos inf", m.cosF, kInfF, kNaNF},
        {"cos nan", m.cosF, kNaNF, kNaNF},
        {"log2 1", m.log2F, 1.0f, 0.0f},
        {"log2 0", m.log2F, 0.0f, -kInfF},
        {"log2 -0", m.log2F, -0.0f, -kInfF},
        {"log2 -1", m.log2F, -1.0f, kNaNF},
        {"log2 -inf", m.log2F, -kInfF, kNaNF},
        {"log2 inf", m.log2F, kInfF, kInfF},
        {"log2 nan", m.log2F, kNaNF, kNaNF},
        {"log2 2^-149", m.log2F, std::numeric_limits<float>::denorm_min(), -149.0f},
        {"log2 2^127", m.log2F, 1.7014118e38f, 127.0f},
        {"log2 8", m.log2F, 8.0f, 3.0f},
    };
    for (const auto& c : floatCases)
    {
        const float result = c.function(c.argument);
        // NaN results are accepted with any sign and payload. Other results are compared by bits,
        // because == would let +0 pass where -0 is expected.
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(result)) << c.name << " gave " << result;
        else
            EXPECT_EQ(Bits(result), Bits(c.expected)) << c.name << " gave " << result;
    }

    struct DoubleCase
    {
        const char* name;
        double (*function)(double);
        double argument;
        double expected;
    };
    // The argument 4503599627370495.5 lies just under 2^52, where doubles are 0.5 apart, so it is
    // the largest double that still has a fraction. For -1e-300 the tangent equals the argument
    // after rounding, and the result must not be flushed to zero.
    const DoubleCase doubleCases[] = {
        {"floor -0", m.floorD, -0.0, -0.0},
        {"floor -1e-300", m.floorD, -1e-300, -1.0},
        {"floor 2^52 + 0.5", m.floorD, 4503599627370495.5, 4503599627370495.0},
        {"floor -inf", m.floorD, -kInf, -kInf},
        {"floor nan", m.floorD, kNaN, kNaN},
        {"sqrt -0", m.sqrtD, -0.0, -0.0},
        {"sqrt -2", m.sqrtD, -2.0, kNaN},
        {"log2 1", m.log2D, 1.0, 0.0},
        {"log2 0", m.log2D, 0.0, -kInf},
        {"log2 -0", m.log2D, -0.0, -kInf},
        {"log2 -1e-300", m.log2D, -1e-300, kNaN},
        {"log2 inf", m.log2D, kInf, kInf},
        {"log2 nan", m.log2D, kNaN, kNaN},
        {"log2 2^-1074", m.log2D, std::numeric_limits<double>::denorm_min(), -1074.0},
        {"log2 2^1023", m.log2D, 8.98846567431158e307, 1023.0},
        {"tan -0", m.tanD, -0.0, -0.0},
        {"tan 0", m.tanD, 0.0, 0.0},
        {"tan inf", m.tanD, kInf, kNaN},
        {"tan -inf", m.tanD, -kInf, kNaN},
        {"tan nan", m.tanD, kNaN, kNaN},
        {"tan tiny", m.tanD, -1e-300, -1e-300},
    };
    for (const auto& c : doubleCases)
    {
        const double result = c.function(c.argument);
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(result)) << c.name << " gave " << result;
        else
            EXPECT_EQ(Bits(result), Bits(c.expected)) << c.name << " gave " << result;
    }
}

TEST_P(KernelMathTest, FloatFunctionsStayWithinOneUlpOfTheCLibraryOverTheWholeRange)
{
    // The references are the C library's double functions rounded once to float. The Windows C
    // library reduces sine and cosine arguments with a short pi, so there it serves only up to
    // kLibrarySineLimit; the huge arguments have their own test.
    struct Case
    {
        const char* name;
        float (*function)(float);
        double (*reference)(double);
        float limit;
    };
    // The lambdas select the double overloads of the C library functions and, having no captures,
    // convert to the plain function pointers that Case stores.
    const Case cases[] = {
        {"sin", Math().sinF, [](double x) { return std::sin(x); }, kLibrarySineLimit},
        {"cos", Math().cosF, [](double x) { return std::cos(x); }, kLibrarySineLimit},
        {"log2", Math().log2F, [](double x) { return std::log2(x); }, kInfF},
    };
    for (const auto& c : cases)
    {
        // Keeping the worst distance and its argument gives one failure per function that names
        // the hardest input, rather than one for each bad value.
        uint64_t worst = 0;
        float worstArgument = 0;
        for (const float value : FloatSweep(4099))
        {
            if (!(std::fabs(value) <= c.limit))
                continue;
            // The sweep includes negative values, for which log2 is NaN on both sides and the
            // distance is 0. A kernel that returned a number there would get the largest distance
            // and fail. At zero both give minus infinity, which compares equal.
            const uint64_t distance = UlpDistance(c.function(value), float(c.reference(value)));
            if (distance > worst)
            {
                worst = distance;
                worstArgument = value;
            }
        }
        EXPECT_LE(worst, 1u) << c.name << " at " << worstArgument;
    }
}

TEST_P(KernelMathTest, SineAndCosineAreDenseAndAccurateOverTheArgumentsKernelsUse)
{
    // Every float in [-8 pi, 8 pi] at a fine stride: the quadrant edges, where the reduced
    // argument cancels, and the multiples of pi/2 closest to floats.
    uint64_t worstSin = 0;
    uint64_t worstCos = 0;
    // Patterns of positive floats rise with their values, so counting patterns from 0 to that of
    // 25.2 walks from zero to just past 8 pi, about 25.13. The steps are dense near zero and wider
    // in value toward the end.
    for (uint32_t bits = 0; bits <= Bits(25.2f); bits += 1499)
    {
        for (const float value : {FloatFrom(bits), -FloatFrom(bits)})
        {
            worstSin = std::max(worstSin, UlpDistance(Math().sinF(value), float(std::sin(double(value)))));
            worstCos = std::max(worstCos, UlpDistance(Math().cosF(value), float(std::cos(double(value)))));
        }
    }
    EXPECT_LE(worstSin, 1u);
    EXPECT_LE(worstCos, 1u);
    // sin(x) of the float nearest a multiple of pi is tiny: the reduction must keep its digits.
    EXPECT_LE(UlpDistance(Math().sinF(3.14159274f), float(std::sin(double(3.14159274f)))), 1u);
    // 1.57079637 is the float nearest pi/2 and lies about 4.4e-8 above it, so the cosine is about
    // -4.4e-8. Almost all leading digits cancel in the reduction, and a pi/2 of float precision
    // would leave nothing correct.
    EXPECT_LE(UlpDistance(Math().cosF(1.57079637f), float(std::cos(double(1.57079637f)))), 1u);
}

// The reference here has the same precision as the function under test, so the one ulp allowed
// also has to cover the C library's own rounding error.
TEST_P(KernelMathTest, DoubleFunctionsStayWithinOneUlpOfTheCLibrary)
{
    uint64_t worstLog = 0;
    double worstLogArgument = 0;
    for (double value : DoubleSweep(-1074, 1023, 400000))
    {
        // DoubleSweep makes every second value negative. Without fabs half of the sweep would
        // compare NaN with NaN, count as distance 0 and test nothing.
        value = std::fabs(value);
        const uint64_t distance = UlpDistance(Math().log2D(value), std::log2(value));
        if (distance > worstLog)
        {
            worstLog = distance;
            worstLogArgument = value;
        }
    }
    // Near 1 the logarithm is small and its cancellation is the hard part.
    for (int i = -20000; i <= 20000; ++i)
    {
        // Steps of 1e-9 cover 1 - 2e-5 to 1 + 2e-5. At i = 0 the argument is exactly 1 and the
        // logarithm must be 0.
        const double value = 1.0 + i * 1e-9;
        worstLog = std::max(worstLog, UlpDistance(Math().log2D(value), std::log2(value)));
    }
    EXPECT_LE(worstLog, 1u) << "log2 at " << worstLogArgument;

    uint64_t worstTan = 0;
    double worstTanArgument = 0;
    // Two sweeps of equal size give the 33 exponents from 2^-30 to 8 as many values as the 1020
    // above them. One sweep over the whole range would put only about 3 percent of its values in
    // the lower part.
    for (const auto& range : {DoubleSweep(-30, 3, 200000), DoubleSweep(3, 1023, 200000)})
    {
        for (const double value : range)
        {
            const uint64_t distance = UlpDistance(Math().tanD(value), std::tan(value));
            if (distance > worstTan)
            {
                worstTan = distance;
                worstTanArgument = value;
            }
        }
    }
    EXPECT_LE(worstTan, 1u) << "tan at " << worstTanArgument;
}

TEST_P(KernelMathTest, TangentReducesHugeArgumentsExactly)
{
    // Bits of the argument and of its correctly rounded tangent (computed once with an exact
    // reduction). Some of these lie far closer to a multiple of pi/2 than their own ulp: a
    // reduction with too few digits of pi gets them wrong in every digit, and even good C
    // libraries miss the hardest one by several ulp.
    struct Case
    {
        // Stored as bit patterns so that argument and expected result are exact and no decimal
        // conversion can move them by an ulp. The first row, 0x7FEFFFFFFFFFFFFF, is the largest
        // finite double.
        uint64_t argument;
        uint64_t tangent;
    };
    const Case cases[] = {
        {0x7FEFFFFFFFFFFFFF, 0xBF74530CFE729484}, {0x6B1E6B1E6B1E6B1E, 0x3FF5DD4565229C30},
        {0x4480F0CF064DD592, 0xBFFA0F79C1B6B257}, {0x7506AC5B262CA1FF, 0xC3BD9BA9A7975636},
        {0x7E37E43C8800759C, 0x3FF6BE411F37AC77}, {0x7506AC5B262CA1FF, 0xC3BD9BA9A7975636},
        {0x3FF921FB54442D18, 0x434D02967C31CDB5}, {0x400921FB54442D18, 0xBCA1A62633145C07},
        {0x4012D97C7F3321D2, 0x4333570EFD768923}, {0x4147F7EC53A8D491, 0xBDEEACD7C60E9693},
        {0x5093AED5F0E9FDF5, 0xC0027B35504D2331}, {0x639566B5F2B99C88, 0x3FDD8609E9846E0C},
        {0x58C49CEB81AE9E8D, 0xBFE1D8B3EBDD3461}, {0x6749DBEBD2F312CB, 0xBFE1AADD0C135A7C},
        {0x68A4417B05B68508, 0xBFF1B26AADA96C9A}, {0x45E0CC1BAEDEAFCA, 0xBFC4E4CC39D5FC42},
        {0x42A0DD01B697F1EA, 0xBFB9D739A1C0EDBC}, {0x75C85DB346A762A2, 0x3FFA9BB839E18571},
        {0x51E73D6E98A3B275, 0xBFF901A4D2D10FA7}, {0x5059D2F60D5E6D37, 0x3FF0559D8EAF10C2},
        {0x7F998D1E5DE05564, 0xC030F27056FA70F3}, {0x5EFF60AA3426BF6A, 0xC0047FF8E04F91B2},
        {0x75B85B344CCB52BB, 0x3FEDFA43742B8D3A}, {0x5F60358AA31BF4A4, 0x400F498D640B56C4},
        {0x69782973FD1E6E09, 0x3FCA0B44D172C5A7}, {0x4B279F70E054A8D7, 0xC0087382C8E6471E},
        {0x69355B610786C2DD, 0xBFE2BCB7B0DCD3F6}, {0x77AF51CBC5D5A52C, 0xC00BEA739B8207A9},
        {0x6246ED2CB2502572, 0x3FD69A151BF52FE2}, {0x6FD0B71AC2D6EFC9, 0xBF9D33E5B396E9A7},
    };
    for (const auto& c : cases)
    {
        const double argument = DoubleFrom(c.argument);
        EXPECT_LE(UlpDistance(Math().tanD(argument), DoubleFrom(c.tangent)), 1u) << argument;
        // Tangent is odd, so the same row also checks the negated argument against the negated
        // result.
        EXPECT_LE(UlpDistance(Math().tanD(-argument), -DoubleFrom(c.tangent)), 1u) << -argument;
    }
}

TEST_P(KernelMathTest, SineAndCosineOfHugeArgumentsMatchReferenceValues)
{
    // Bits of the argument, of its sine and of its cosine, correctly rounded (computed once with
    // an exact argument reduction): the C library of some platforms is no reference this far out.
    struct Case
    {
        // All arguments are positive and finite. The smallest, 0x47C90E00, is 102940, which is
        // already above the 65536 where the sweep stops on Windows, so this table takes over for
        // that platform.
        uint32_t argument;
        uint32_t sine;
        uint32_t cosine;
    };
    const Case cases[] = {
        {0x5996D757, 0xBF2E9765, 0x3F3B3A0B}, {0x4FEB925C, 0x3EB85711, 0xBF6ED4F8},
        {0x6BE50EC8, 0x3F4CF545, 0xBF196396}, {0x4B89B8F6, 0xBF466A34, 0xBF21C38C},
        {0x6579E5EC, 0x3F70C470, 0xBEADFA62}, {0x5BF24A30, 0x3F682F1E, 0x3ED7A732},
        {0x4AB3C764, 0xBF6B0E99, 0x3ECAD271}, {0x63DC1B4A, 0x3F2F79B0, 0x3F3A6605},
        {0x49929A32, 0xBF79E547, 0xBE5E4928}, {0x5FB82D68, 0xBF7C1D94, 0x3E31B538},
        {0x4B617987, 0xBF143D5B, 0xBF50B675}, {0x4C8E1A31, 0xBF3267CC, 0x3F379894},
        {0x5F357BDD, 0x3F0D4797, 0xBF557C4A}, {0x75B826E5, 0xBF7CEBBB, 0xBE1E582A},
        {0x4E674555, 0x3F425C01, 0xBF269D57}, {0x53FC8D78, 0x3F74D2B6, 0x3E95A28A},
        {0x6A940884, 0xBF7FF9FF, 0x3C5DCA54}, {0x7C846361, 0x3F202A85, 0xBF47B4F4},
        {0x67BF0D42, 0xBD60A87D, 0x3F7F9D59}, {0x5DA78FB1, 0xBF19D929, 0xBF4C9D12},
        {0x7E1779E1, 0xBF6B38E0, 0x3ECA0E05}, {0x4A1452C7, 0x3F59E94C, 0x3F065A4E},
        {0x7785ADA0, 0x3F72444F, 0x3EA57137}, {0x57A9C058, 0xBF7B1E89, 0x3E470075},
        {0x4F8D40EC, 0x3F6A3B82, 0xBECE9A42}, {0x4E111AD4, 0xBE59A678, 0x3F7A2687},
        {0x58B76F11, 0xBF471BCA, 0x3F20E8C4}, {0x75204A36, 0xBF3142A9, 0x3F38B3A9},
        {0x51956CE9, 0xBE80323A, 0x3F77D878}, {0x680765C9, 0x3F70A354, 0x3EAEB13C},
        {0x6B3451F8, 0xBF2C8816, 0xBF3D2065}, {0x5C4BD6BD, 0x3E1010E1, 0xBF7D742A},
        {0x661CC7E7, 0x3F7FAA25, 0x3D5197A1}, {0x4B0255E3, 0xBE221011, 0xBF7CC609},
        {0x4ACB918D, 0xBE76CC6F, 0xBF78741A}, {0x530437EE, 0x3F6D6C27, 0xBEBF7C02},
        {0x7F7FFFFF, 0xBF0599B3, 0x3F5A5F96}, {0x7149F2CA, 0xBF4A89B0, 0xBF1C9222},
        {0x7ED2A60A, 0xBD44FE42, 0xBF7FB42A}, {0x4B800000, 0xBF47917C, 0x3F2056B4},
        {0x501502F9, 0xBEF99A64, 0x3F5F84C5}, {0x47C90E00, 0x3F0962E7, 0xBF5802F6},
    };
    for (const auto& c : cases)
    {
        const float argument = FloatFrom(c.argument);
        EXPECT_LE(UlpDistance(Math().sinF(argument), FloatFrom(c.sine)), 1u) << argument;
        EXPECT_LE(UlpDistance(Math().cosF(argument), FloatFrom(c.cosine)), 1u) << argument;
        EXPECT_LE(UlpDistance(Math().sinF(-argument), -FloatFrom(c.sine)), 1u) << -argument;
        // Cosine is even and keeps its expected value for the negated argument, while the sine
        // above changes sign.
        EXPECT_LE(UlpDistance(Math().cosF(-argument), FloatFrom(c.cosine)), 1u) << -argument;
    }
}

// Creates one copy of each TEST_P above per listed build, with BuildTestName supplying the suffix
// of the test name. A build missing from this list is not covered by those tests.
INSTANTIATE_TEST_SUITE_P(Builds, KernelMathTest, ::testing::Values(KernelBuildChoice::Avx2, KernelBuildChoice::Sse2),
                         BuildTestName);

// Stricter than the ulp tests: two builds could each be within one ulp of the C library and still
// differ from each other. It needs both function tables at once, so it is a plain test outside the
// parameterized fixture and does its own processor check.
TEST(KernelMathBuildsTest, BothBuildsGiveTheSameBits)
{
    if (!BuildRuns(KernelBuildChoice::Avx2))
        GTEST_SKIP() << "this processor cannot run the AVX2 build";
    const auto& a = kAvx2Math;
    const auto& b = kSse2Math;
    for (const float value : FloatSweep(8191))
    {
        // The sweep holds negative values as well, so logarithm and square root produce NaNs here.
        // As the raw bits are compared, both builds must agree on the sign and payload of those
        // NaNs too.
        ASSERT_EQ(Bits(a.sinF(value)), Bits(b.sinF(value))) << value;
        ASSERT_EQ(Bits(a.cosF(value)), Bits(b.cosF(value))) << value;
        ASSERT_EQ(Bits(a.log2F(value)), Bits(b.log2F(value))) << value;
        ASSERT_EQ(Bits(a.floorF(value)), Bits(b.floorF(value))) << value;
        ASSERT_EQ(Bits(a.sqrtF(value)), Bits(b.sqrtF(value))) << value;
    }
    for (const double value : DoubleSweep(-1074, 1023, 300000))
    {
        // Covers exponents from the denormals up to 2^1023 with alternating signs, so huge tangent
        // arguments and NaN results are compared bit for bit as well.
        ASSERT_EQ(Bits(a.tanD(value)), Bits(b.tanD(value))) << value;
        ASSERT_EQ(Bits(a.log2D(value)), Bits(b.log2D(value))) << value;
        ASSERT_EQ(Bits(a.floorD(value)), Bits(b.floorD(value))) << value;
        ASSERT_EQ(Bits(a.sqrtD(value)), Bits(b.sqrtD(value))) << value;
    }
}
