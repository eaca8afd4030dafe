/*
 * Exercises the functions that KernelHost offers to kernels: name lookup, shared memory, abort,
 * memory replication, engine services and matrix rotation. The tests reach them through Bound,
 * which resolves a name just as a kernel's import would be resolved and calls the address it gets.
 * A host has to be alive during such calls, because Resolve is static while the names, errors and
 * aborts are read back from the host object. Bad requests are expected to end up in Errors rather
 * than to stop the test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "JobKernels/Frame/EngineFunctionTable.h"
#include "Tools/KernelHost/KernelHost.h"

using namespace kernelhost;
using jobkernels::HostFunction;

namespace
{

// The cast is unchecked, so the signature written at each use has to match the host's function
// exactly.
template <class Function>
Function* Bound(HostFunction function)
{
    return reinterpret_cast<Function*>(KernelHost::Resolve(jobkernels::kHostFunctionNames[int(function)]));
}

// The abort ends job 0 inside the call, so only the other indices get to return 5.
uint64_t AbortOnJobZero(void*, void*, void*, jobkernels::WorkStealingRanges*, int32_t jobIndex)
{
    if (jobIndex == 0)
        Bound<void(const char*, const char*)>(HostFunction::TorvoAbort)("System.InvalidOperationException", "job 0");
    return 5;
}

} // namespace

TEST(KernelHost, ResolvesExactlyTheNineteenNames)
{
    KernelHost host({.workerCount = 1});
    for (int i = 0; i < jobkernels::kHostFunctionCount; ++i)
        EXPECT_NE(KernelHost::Resolve(jobkernels::kHostFunctionNames[i]), nullptr) << jobkernels::kHostFunctionNames[i];
    const char* near[] = {"torvo_Abort", "Velto.Jobs.LowLevel.Unsafe.JobsUtility::GetWorkStealingRange_x64_sse2", ""};
    for (const char* name : near)
        EXPECT_EQ(KernelHost::Resolve(name), nullptr) << name;
    // Unknown names are kept in the order they were asked for, the empty one included.
    EXPECT_EQ(host.UnknownNames(), std::vector<std::string>(std::begin(near), std::end(near)));
    // Failed lookups count too: 19 known names and 3 unknown ones make 22.
    EXPECT_EQ(host.ResolvedNames().size(), 22u);
}

// Both of the first two arguments form the key, so changing either one gives another block, while
// repeating both gives the same address.
TEST(KernelHost, SharedMemoryIsOneBlockPerKey)
{
    KernelHost host({.workerCount = 1});
    auto* shared = Bound<void*(uint64_t, uint64_t, uint32_t, uint32_t)>(HostFunction::GetOrCreateSharedMemory);
    void* a = shared(1, 2, 4096, 64);
    void* b = shared(1, 2, 4096, 64);
    void* c = shared(1, 3, 4096, 64);
    void* d = shared(2, 2, 4096, 64);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(a, d);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
    // The last byte of the block is readable and starts as zero.
    EXPECT_EQ(static_cast<unsigned char*>(a)[4095], 0);
    EXPECT_EQ(host.SharedMemoryRequests().size(), 4u);
    EXPECT_TRUE(host.Errors().empty());
    // Asking for a known key with a larger size is reported as an error.
    shared(1, 2, 8192, 64);
    EXPECT_EQ(host.Errors().size(), 1u);
}

TEST(KernelHost, TorvoAbortEndsOnlyTheCallingJob)
{
    KernelHost host({.workerCount = 3});
    const auto outcome = host.RunParallelFor(&AbortOnJobZero, {.itemCount = 3});
    ASSERT_EQ(outcome.jobs.size(), 3u);
    EXPECT_TRUE(outcome.jobs[0].aborted);
    EXPECT_FALSE(outcome.jobs[1].aborted);
    EXPECT_EQ(outcome.jobs[1].result, 5u);
    EXPECT_EQ(outcome.jobs[2].result, 5u);
    const auto aborts = host.Aborts();
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].exceptionType, "System.InvalidOperationException");
    EXPECT_EQ(aborts[0].message, "job 0");
}

TEST(KernelHost, MemCpyReplicateWritesCountCopies)
{
    KernelHost host({.workerCount = 1});
    auto* replicate = Bound<void(void*, const void*, int32_t, int32_t)>(HostFunction::MemCpyReplicate);
    int32_t out[6] = {};
    const int32_t pair[2] = {-1, 7};
    replicate(out, pair, sizeof pair, 3);
    const int32_t expected[6] = {-1, 7, -1, 7, -1, 7};
    EXPECT_EQ(std::memcmp(out, expected, sizeof out), 0);
    // A count of 0 is valid: it adds no error.
    replicate(out, pair, 8, 0);
    EXPECT_TRUE(host.Errors().empty());
}

TEST(KernelHost, EngineServicesWithoutATestImplementationAreReported)
{
    KernelHost host({.workerCount = 1});
    // Starts nonzero, so that the zero written when no hook is set can be seen.
    float position[3] = {1, 2, 3};
    Bound<void(const void*, float*)>(HostFunction::GetPosition)(nullptr, position);
    EXPECT_EQ(position[0], 0.0f);
    ASSERT_EQ(host.Errors().size(), 1u);
    EXPECT_NE(host.Errors()[0].find("GetPosition"), std::string::npos);

    host.Hooks().getPosition = [](const void*, float* out) { out[0] = 9; };
    // Once the hook is set the call needs a non-null access, since a null one is reported instead
    // of being passed on.
    const uint64_t access[2] = {};
    Bound<void(const void*, float*)>(HostFunction::GetPosition)(access, position);
    EXPECT_EQ(position[0], 9.0f);
    EXPECT_EQ(Bound<int32_t()>(HostFunction::GetGraphicsDeviceType)(), 2);
}

TEST(KernelHost, HostFunctionsReportArgumentsTheyCannotServe)
{
    KernelHost host({.workerCount = 1});
    int calls = 0;
    host.Hooks().getRotation = [&](const void*, float*) { ++calls; };
    host.Hooks().calculateInterpolatedProbes = [&](const void*, const float*, int32_t*, void*, void*, int32_t)
    { ++calls; };
    float rotation[4] = {1, 1, 1, 1};
    Bound<void(const void*, float*)>(HostFunction::GetRotation)(nullptr, rotation);
    EXPECT_EQ(rotation[3], 0.0f);
    // The buffers have room for nine positions, so the refused call with 9 would stay within them
    // even if it got through.
    float positions[27] = {};
    int32_t tetrahedra[9] = {};
    float light[27 * 9] = {}, occlusion[4 * 9] = {};
    auto* interpolate = Bound<void(const void*, const float*, int32_t*, void*, void*, int32_t)>(
        HostFunction::CalculateInterpolatedProbes);
    // Nine positions and the null tetrahedra are refused, while 8 is accepted. With the null
    // rotation access before and the null destination after, that makes four errors in call order.
    interpolate(nullptr, positions, tetrahedra, light, occlusion, 9);
    interpolate(nullptr, positions, nullptr, light, occlusion, 2);
    interpolate(nullptr, positions, tetrahedra, light, occlusion, 8);
    Bound<void(void*, const void*, int32_t, int32_t)>(HostFunction::MemCpyReplicate)(nullptr, positions, 4, 2);
    EXPECT_EQ(calls, 1) << "only the well-formed call reaches the engine";
    const auto errors = host.Errors();
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_NE(errors[0].find("GetRotation"), std::string::npos);
    EXPECT_NE(errors[1].find("9 positions"), std::string::npos);
    EXPECT_NE(errors[3].find("MemCpyReplicate"), std::string::npos);
}

// Scale and translation must not affect the result. Divided by 2, the diagonal is 1, 0, 0, so w =
// sqrt(1 + 1) / 2 = 0.7071 and x = (-1 - 1) / (4 * 0.7071) = -0.7071, which is half of -90 degrees
// about x.
TEST(KernelHost, MatrixRotationOfARotationAboutX)
{
    KernelHost host({.workerCount = 1});
    // -90 degrees about x, scaled by 2: columns (2,0,0), (0,0,-2), (0,2,0).
    const float m[16] = {2, 0, 0, 0, 0, 0, -2, 0, 0, 2, 0, 0, 5, 6, 7, 1};
    float q[4] = {};
    Bound<void(const float*, float*)>(HostFunction::MatrixGetRotation)(m, q);
    EXPECT_NEAR(q[0], -0.70710677f, 1e-6);
    EXPECT_NEAR(q[1], 0.0f, 1e-6);
    EXPECT_NEAR(q[2], 0.0f, 1e-6);
    EXPECT_NEAR(q[3], 0.70710677f, 1e-6);
}
