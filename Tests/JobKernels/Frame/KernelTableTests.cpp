#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "JobKernels/Frame/KernelExports.h"
#include "JobKernels/Frame/KernelTable.h"

using namespace jobkernels;

namespace
{

bool Binds(const KernelInfo& kernel, HostFunction function)
{
    for (HostFunction bound : kernel.functions)
        if (bound == function)
            return true;
    return false;
}

bool IsParallelFor(KernelKind kind)
{
    return kind == KernelKind::ParallelFor || kind == KernelKind::ParallelFor64 || kind == KernelKind::ParallelForWords;
}

} // namespace

TEST(KernelTable, HashesAreDistinctLowercaseHexInAscendingOrder)
{
    std::set<std::string> names;
    for (int k = 0; k < kKernelCount; ++k)
    {
        const KernelInfo& kernel = kKernels[k];
        ASSERT_EQ(std::strlen(kernel.hash), 32u) << kernel.name;
        for (const char* c = kernel.hash; *c; ++c)
            EXPECT_TRUE(std::isdigit(*c) || (*c >= 'a' && *c <= 'f')) << kernel.name;
        if (k > 0)
        {
            EXPECT_LT(std::strcmp(kKernels[k - 1].hash, kernel.hash), 0) << kernel.name;
        }
        EXPECT_TRUE(names.insert(kernel.name).second) << kernel.name;
    }
}

TEST(KernelTable, KindsAndBindingsAgreeWithTheLibrarysShape)
{
    int jobKernels = 0, parallelFor = 0, bindAbort = 0, bindRanges = 0, table = 0, none = 0, rotation = 0;
    for (const KernelInfo& kernel : kKernels)
    {
        jobKernels += kernel.kind != KernelKind::Direct;
        parallelFor += IsParallelFor(kernel.kind);
        bindAbort += Binds(kernel, HostFunction::TorvoAbort);
        bindRanges += Binds(kernel, HostFunction::GetWorkStealingRange);
        table += kernel.statics == StaticsKind::Table;
        none += kernel.statics == StaticsKind::None;
        rotation += kernel.statics == StaticsKind::Rotation;
        // Exactly the parallel-for kernels and the transform-access one ask for ranges.
        const bool asksRanges = IsParallelFor(kernel.kind) || kernel.kind == KernelKind::TransformAccess;
        EXPECT_EQ(Binds(kernel, HostFunction::GetWorkStealingRange), asksRanges) << kernel.name;
        // A table statics initializer calls GetOrCreateSharedMemory, so its kernel binds it.
        if (kernel.statics == StaticsKind::Table)
        {
            EXPECT_TRUE(Binds(kernel, HostFunction::GetOrCreateSharedMemory)) << kernel.name;
        }
        std::set<HostFunction> distinct(kernel.functions.begin(), kernel.functions.end());
        EXPECT_EQ(distinct.size(), kernel.functions.size()) << kernel.name;
    }
    EXPECT_EQ(jobKernels, 65);
    EXPECT_EQ(parallelFor, 41);
    EXPECT_EQ(bindAbort, 77);
    EXPECT_EQ(bindRanges, 42);
    EXPECT_EQ(table, 39);
    EXPECT_EQ(none, 41);
    EXPECT_EQ(rotation, 1);
}

TEST(KernelTable, ExportNamesAreDistinct)
{
    std::set<std::string> names(std::begin(kExportNames), std::end(kExportNames));
    EXPECT_EQ(names.size(), size_t(kExportCount));
    EXPECT_TRUE(names.count("torvo.initialize"));
    EXPECT_TRUE(names.count("torvo.initialize.externals.655783fc1759838dc6260f4374dad972_x64_sse2"));
    EXPECT_TRUE(names.count("torvo.initialize.statics.faf3d1f9cf7ef6f195f21a3eab9d9cd1_avx2"));
}

TEST(KernelTable, HostFunctionNamesAreDistinct)
{
    std::set<std::string> names(std::begin(kHostFunctionNames), std::end(kHostFunctionNames));
    EXPECT_EQ(names.size(), 19u);
    EXPECT_STREQ(kHostFunctionNames[static_cast<int>(HostFunction::MallocTracked)],
                 "Velto.Collections.LowLevel.Unsafe.UnsafeUtility::MallocTracked");
}
