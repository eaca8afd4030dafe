// The byte helpers as the kernels of the SSE2 build call them.
#define JOBKERNELS_BUILD_NAMESPACE sse2
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "JobKernels/Frame/CopyBytes.h"

namespace jobkernels::testing
{
namespace
{

using namespace jobkernels::sse2;

TEST(CopyBytesTest, CopiesAndFillsExactlyTheBytesAsked)
{
    for (uint64_t count : {0u, 1u, 15u, 16u, 17u, 40u})
    {
        uint8_t source[48];
        uint8_t target[48];
        for (int i = 0; i < 48; ++i)
            source[i] = uint8_t(i + 1);
        std::memset(target, 0xEE, sizeof target);
        CopyBytes(target, source, count);
        for (uint64_t i = 0; i < 48; ++i)
            EXPECT_EQ(target[i], i < count ? source[i] : 0xEE) << count << " " << i;
        FillBytes(target, 0x5A, count);
        for (uint64_t i = 0; i < 48; ++i)
            EXPECT_EQ(target[i], i < count ? 0x5A : 0xEE) << count << " " << i;
    }
    // Nothing is read or written for zero bytes.
    CopyBytes(nullptr, nullptr, 0);
    FillBytes(nullptr, 0, 0);
    FillBytes32(nullptr, 0, 0);
}

} // namespace
} // namespace jobkernels::testing
