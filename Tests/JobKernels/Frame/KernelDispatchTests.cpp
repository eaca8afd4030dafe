/*
 * Swaps recording probe functions into g_KernelEntryTable and calls the dispatchers through it, so
 * that an argument or result changed on the way shows up as a mismatch. A ScopedEntry must be
 * alive around the dispatch call: it installs the probe, clears the record and puts the old entry
 * back at scope end. The probe writes what it got to the global g_Received, which the test then
 * compares with what it passed. The last test does the same for the job exports, looked up by
 * hash.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "JobKernels/Frame/KernelDispatch.h"
#include "JobKernels/Frame/KernelExports.h"
#include "JobKernels/Frame/TorvoInitialize.h"
#include "Tools/KernelHost/KernelHost.h"
#include "Tools/KernelHost/KernelLibrary.h"

using namespace jobkernels;

namespace
{

// What the probe entries received.
struct Received
{
    // Nine slots fit the widest probe, BuildDrawGroupsProbe. Shorter probes leave the rest at the
    // zero that ScopedEntry wrote.
    uintptr_t pointers[9];
    int64_t integers[4];
    float floats[2];
    int calls;
} g_Received;

void* P(uintptr_t value)
{
    return reinterpret_cast<void*>(value);
}

uintptr_t U(const void* pointer)
{
    return reinterpret_cast<uintptr_t>(pointer);
}

void BuildDrawGroupsProbe(const void* a, void* b, void* c, void* d, void* e, void* f, void* g, void* h, void* i)
{
    const void* all[9] = {a, b, c, d, e, f, g, h, i};
    for (int n = 0; n < 9; ++n)
        g_Received.pointers[n] = U(all[n]);
    ++g_Received.calls;
}

uint64_t RegisterArchetypesProbe(void* registry, const void* typeInfo, const void* data, uint64_t* mask,
                                 int32_t perItem, int16_t** output)
{
    g_Received.pointers[0] = U(registry);
    g_Received.pointers[1] = U(typeInfo);
    g_Received.pointers[2] = U(data);
    g_Received.pointers[3] = U(mask);
    // Widening from int32_t extends the sign, so 0x80000001 is recorded as -2147483647.
    g_Received.integers[0] = perItem;
    g_Received.pointers[4] = U(output);
    ++g_Received.calls;
    return 0xFEDCBA9876543210ull;
}

void ClassifyProbe(void* a, const void* b, const void* c, void* d, void* e, void* f, void* g, uint32_t allocator)
{
    const void* all[7] = {a, b, c, d, e, f, g};
    for (int n = 0; n < 7; ++n)
        g_Received.pointers[n] = U(all[n]);
    // The unsigned value widens with zeros: 0xFFFF0042 is recorded as 4294901826, not as a
    // negative number.
    g_Received.integers[0] = allocator;
    ++g_Received.calls;
}

void PrepareCullingProbe(float lodBias, float pixelFactor, const void* a, void* b, void* c, void* d, float* e, float* f)
{
    g_Received.floats[0] = lodBias;
    g_Received.floats[1] = pixelFactor;
    const void* all[6] = {a, b, c, d, e, f};
    for (int n = 0; n < 6; ++n)
        g_Received.pointers[n] = U(all[n]);
    ++g_Received.calls;
}

uint64_t JobProbe(void* jobData, void* additional, void* reserved, WorkStealingRanges* ranges, int32_t jobIndex)
{
    g_Received.pointers[0] = U(jobData);
    g_Received.pointers[1] = U(additional);
    g_Received.pointers[2] = U(reserved);
    g_Received.pointers[3] = U(ranges);
    g_Received.integers[0] = jobIndex;
    ++g_Received.calls;
    // The complement of the sign-extended index has 64 significant bits for small positive
    // indices: 3 gives 0xFFFFFFFFFFFFFFFC, while -7 gives 6. A result cut to 32 bits would differ
    // for 3.
    return ~uint64_t(jobIndex);
}

// Points one kernel's slot at a probe for the test's length.
class ScopedEntry
{
public:
    // m_Slot is a reference into the table itself, so the constructor and destructor both write
    // the live entry. The old value is saved before the probe replaces it.
    ScopedEntry(KernelId id, void* probe) : m_Slot(g_KernelEntryTable.entries[static_cast<int>(id)])
    {
        m_Saved = m_Slot;
        m_Slot = probe;
        g_Received = {};
    }
    // Runs on an early return from a failed ASSERT too, so a probe does not stay in the table for
    // later tests.
    ~ScopedEntry() { m_Slot = m_Saved; }

private:
    void*& m_Slot;
    void* m_Saved;
};

template <class Function>
void* Address(Function* function)
{
    return reinterpret_cast<void*>(function);
}

} // namespace

TEST(KernelDispatch, NineArgumentsReachTheKernelUntouched)
{
    ScopedEntry entry(KernelId::BuildDrawGroups, Address(&BuildDrawGroupsProbe));
    // The repeated digit tells the position, so swapped arguments are noticed, and the set upper
    // halves reveal a cut to 32 bits. The last value has different halves, which also exposes
    // exchanged ones.
    const uintptr_t values[9] = {0x1111111111111111, 0x2222222222222222, 0x3333333333333333,
                                 0x4444444444444444, 0x5555555555555555, 0x6666666666666666,
                                 0x7777777777777777, 0x8888888888888888, 0xFFFFFFFF00000001};
    dispatch::BuildDrawGroups(P(values[0]), P(values[1]), P(values[2]), P(values[3]), P(values[4]), P(values[5]),
                              P(values[6]), P(values[7]), P(values[8]));
    ASSERT_EQ(g_Received.calls, 1);
    for (int n = 0; n < 9; ++n)
        EXPECT_EQ(g_Received.pointers[n], values[n]) << "argument " << n + 1;
}

TEST(KernelDispatch, ThirtyTwoBitArgumentsAndWideResultsPassThrough)
{
    {
        ScopedEntry entry(KernelId::RegisterArchetypes, Address(&RegisterArchetypesProbe));
        uint64_t mask = 0;
        int16_t* output = nullptr;
        const uint64_t result =
            dispatch::RegisterArchetypes(P(0xA1), P(0xA2), P(0xA3), &mask, int32_t(0x80000001), &output);
        EXPECT_EQ(result, 0xFEDCBA9876543210ull);
        EXPECT_EQ(g_Received.integers[0], int32_t(0x80000001));
        EXPECT_EQ(g_Received.pointers[3], U(&mask));
        EXPECT_EQ(g_Received.pointers[4], U(&output));
    }
    {
        ScopedEntry entry(KernelId::ClassifyRegisteredMaterials, Address(&ClassifyProbe));
        dispatch::ClassifyRegisteredMaterials(P(1), P(2), P(3), P(4), P(5), P(6), P(7), 0xFFFF0042u);
        EXPECT_EQ(g_Received.integers[0], 0xFFFF0042);
        EXPECT_EQ(g_Received.pointers[6], 7u);
    }
    {
        ScopedEntry entry(KernelId::RadixCountJobA, Address(&JobProbe));
        auto* ranges = reinterpret_cast<WorkStealingRanges*>(0x40);
        EXPECT_EQ(dispatch::RadixCountJobA(P(0x10), P(0x20), P(0x30), ranges, -7), ~uint64_t(-7));
        EXPECT_EQ(g_Received.integers[0], -7);
        EXPECT_EQ(g_Received.pointers[0], 0x10u);
        EXPECT_EQ(g_Received.pointers[3], 0x40u);
    }
}

TEST(KernelDispatch, FloatArgumentsPassThrough)
{
    ScopedEntry entry(KernelId::PrepareCullingContext, Address(&PrepareCullingProbe));
    float lodScale = 0;
    float pixelScale = 0;
    // 1.5 and -0.25 are exact in binary, so the checks below can compare floats with plain
    // equality.
    dispatch::PrepareCullingContext(1.5f, -0.25f, P(3), P(4), P(5), P(6), &lodScale, &pixelScale);
    EXPECT_EQ(g_Received.floats[0], 1.5f);
    EXPECT_EQ(g_Received.floats[1], -0.25f);
    EXPECT_EQ(g_Received.pointers[4], U(&lodScale));
    EXPECT_EQ(g_Received.pointers[5], U(&pixelScale));
}

TEST(KernelDispatch, EachDispatcherUsesOnlyItsOwnSlot)
{
    // The library is initialized before the first ScopedEntry, so the entries saved and restored
    // in the loop are those in place after initialization.
    kernelhost::KernelHost host({.workerCount = 1});
    ASSERT_TRUE(kernelhost::KernelLibrary::InProcess(&FindStaticExport).Initialize(&kernelhost::KernelHost::Resolve));
    for (const KernelInfo& kernel : kKernels)
    {
        // Direct kernels have signatures of their own and cannot be called through the JobEntry
        // type used below.
        if (kernel.kind == KernelKind::Direct)
            continue;
        // Just this kernel's slot holds the probe. A dispatcher that read another slot would leave
        // the call count at 0, and passing the kernel's id as job index ties the result to this
        // kernel.
        ScopedEntry entry(kernel.id, Address(&JobProbe));
        auto* dispatcher = reinterpret_cast<JobEntry>(FindStaticExport(kernel.hash));
        ASSERT_NE(dispatcher, nullptr) << kernel.name;
        EXPECT_EQ(dispatcher(P(1), P(2), P(3), nullptr, static_cast<int32_t>(kernel.id)), ~uint64_t(kernel.id))
            << kernel.name;
        EXPECT_EQ(g_Received.calls, 1) << kernel.name;
    }
    EXPECT_EQ(dispatch::ReturnTrue(), 1);
}
