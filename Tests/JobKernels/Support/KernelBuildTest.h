#pragma once
// A test run once per build: a fresh kernel test bed whose probe chose that build, skipped where
// the processor cannot run it, and checked at the end for misuse of the host's allocator.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "JobKernels/Frame/TorvoInitialize.h"
#include "Tools/KernelTestBed/KernelTestBed.h"

namespace jobkernels::testing
{

inline KernelBuildChoice BuildOf(KernelBuildChoice build)
{
    return build;
}
// A parameter that carries more than the build names it in its member build.
template <typename Param>
KernelBuildChoice BuildOf(const Param& param)
{
    return param.build;
}

template <typename Param>
class KernelBuildTestWith : public ::testing::TestWithParam<Param>
{
protected:
    explicit KernelBuildTestWith(int workerCount = 4) : m_WorkerCount(workerCount) {}

    KernelBuildChoice Build() const { return BuildOf(this->GetParam()); }

    void SetUp() override
    {
        if (!BuildRuns(Build()))
            GTEST_SKIP() << "this processor cannot run the " << BuildName(Build()) << " build";
        m_Bed = std::make_unique<KernelTestBed>(Build(), m_WorkerCount);
        ASSERT_STREQ(GetChosenBuild()->name, BuildName(Build()));
    }

    void TearDown() override
    {
        if (!m_Bed)
            return;
        const auto errors = m_Bed->Allocator().Errors();
        EXPECT_TRUE(errors.empty()) << errors.front();
    }

    const int m_WorkerCount;
    std::unique_ptr<KernelTestBed> m_Bed;
};

using KernelBuildTest = KernelBuildTestWith<KernelBuildChoice>;

inline std::string BuildTestName(const ::testing::TestParamInfo<KernelBuildChoice>& info)
{
    return BuildName(info.param);
}

} // namespace jobkernels::testing

#define INSTANTIATE_FOR_BOTH_BUILDS(Suite)                                                                             \
    INSTANTIATE_TEST_SUITE_P(Builds, Suite, ::testing::Values(KernelBuildChoice::Avx2, KernelBuildChoice::Sse2),       \
                             BuildTestName)
