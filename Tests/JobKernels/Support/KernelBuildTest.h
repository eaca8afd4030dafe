#pragma once
// A test run once per build: a fresh kernel test bed whose probe chose that build, skipped where
// the processor cannot run it, and checked at the end for misuse of the host's allocator.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "JobKernels/Frame/TorvoInitialize.h"
#include "Tests/JobKernels/Support/KernelTestBed.h"

namespace jobkernels::testing
{

class KernelBuildTest : public ::testing::TestWithParam<KernelBuildChoice>
{
protected:
    void SetUp() override
    {
        if (!BuildRuns(GetParam()))
            GTEST_SKIP() << "this processor cannot run the " << BuildName(GetParam()) << " build";
        m_Bed = std::make_unique<KernelTestBed>(GetParam());
        ASSERT_STREQ(GetChosenBuild()->name, BuildName(GetParam()));
    }

    void TearDown() override
    {
        if (!m_Bed)
            return;
        const auto errors = m_Bed->Allocator().Errors();
        EXPECT_TRUE(errors.empty()) << errors.front();
    }

    std::unique_ptr<KernelTestBed> m_Bed;
};

inline std::string BuildTestName(const ::testing::TestParamInfo<KernelBuildChoice>& info)
{
    return BuildName(info.param);
}

} // namespace jobkernels::testing

#define INSTANTIATE_FOR_BOTH_BUILDS(Suite)                                                                             \
    INSTANTIATE_TEST_SUITE_P(Builds, Suite, ::testing::Values(KernelBuildChoice::Avx2, KernelBuildChoice::Sse2),       \
                             BuildTestName)
