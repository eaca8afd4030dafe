/*
 * Compares the generated kernel and host function tables with a second copy typed by hand, without
 * running a kernel. Each golden row names a slot; its kind text is turned into a KernelKind and
 * argument count through kGoldenKinds, and its function numbers into names through
 * kGoldenHostFunctions. Further tests check the tables for properties of their own: order,
 * distinct names and totals. A deliberate change to a kernel therefore has to be made in the .def
 * file, in the golden row and, where it shifts a total, in the counts near the end.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "JobKernels/Frame/KernelExports.h"
#include "JobKernels/Frame/KernelTable.h"

using namespace jobkernels;

namespace
{

// A linear scan over the kernel's bound functions; a kernel that binds nothing gives false.
bool Binds(const KernelInfo& kernel, HostFunction function)
{
    for (HostFunction bound : kernel.functions)
        if (bound == function)
            return true;
    return false;
}

// TransformAccess is left out although that kernel also binds GetWorkStealingRange. The shape test
// counts it separately, so adding it here would change the parallel-for total.
bool IsParallelFor(KernelKind kind)
{
    return kind == KernelKind::ParallelFor || kind == KernelKind::ParallelFor64 || kind == KernelKind::ParallelForWords;
}

// The kernel list and the host functions as the host contract states them, typed independently
// of KernelTable.def and HostFunctions.def, so that a mistyped hash, a swapped row or a binding
// out of order shows up here.
struct GoldenKernel
{
    // Index into kKernels and also the numeric value of the kernel's id; the test requires both to
    // agree.
    int slot;
    const char* hash;
    const char* name;
    // Must match the words of one kGoldenKinds row exactly, commas and spaces included, or the
    // lookup returns null and the test stops.
    const char* kind;           // as the contract words it
    std::vector<int> functions; // host functions bound, 1-based EngineFunctionTable numbers, in order
    // One of the words StaticsWord returns: "none", "table" or "rotation".
    const char* statics;
};

// The position gives the number used in the golden rows, counting from 1: number 1 is Malloc, 2 is
// torvo_abort and 7 is MallocTracked. Inserting or moving an entry changes the meaning of the
// numbers in all rows that refer to later ones.
const char* const kGoldenHostFunctions[19] = {
    "Velto.Collections.LowLevel.Unsafe.UnsafeUtility::Malloc",
    "torvo_abort",
    "Velto.Jobs.LowLevel.Unsafe.JobsUtility::GetWorkStealingRange",
    "Velto.Jobs.LowLevel.Unsafe.JobsUtility::get_ThreadIndexCount",
    "Velto.Torvo.LowLevel.TorvoCompilerService::GetOrCreateSharedMemory",
    "Velto.Collections.LowLevel.Unsafe.UnsafeUtility::FreeTracked",
    "Velto.Collections.LowLevel.Unsafe.UnsafeUtility::MallocTracked",
    "VeltoEngine.Rendering.GPUDrivenProcessor::ClassifyMaterials_Injected",
    "VeltoEngine.Rendering.BatchRendererGroup::OcclusionTestAABB_Injected",
    "VeltoEngine.Jobs.TransformAccess::GetLocalScale",
    "VeltoEngine.Jobs.TransformAccess::GetLocalToWorldMatrix",
    "VeltoEngine.Jobs.TransformAccess::GetPosition",
    "VeltoEngine.Jobs.TransformAccess::GetRotation",
    "VeltoEngine.Jobs.TransformAccessArray::GetSortedToUserIndex",
    "VeltoEngine.Jobs.TransformAccessArray::GetSortedTransformAccess",
    "VeltoEngine.Matrix4x4::GetRotation_Injected",
    "Velto.Collections.LowLevel.Unsafe.UnsafeUtility::MemCpyReplicate",
    "VeltoEngine.SystemInfo::GetGraphicsDeviceType",
    "VeltoEngine.LightProbesQuery::CalculateInterpolatedLightAndOcclusionProbes",
};
// The function lists give binding order, not a sorted set. Slot 64 has {2, 1}, which means
// torvo_abort first and Malloc second, and slot 2 has {2, 6, 5, 7}, with FreeTracked before
// GetOrCreateSharedMemory and MallocTracked. The slots follow the ascending order of the hashes,
// so a new kernel goes where its hash sorts and the slots after it move up by one.
const GoldenKernel kGoldenKernels[81] = {
    {0, "053edc9921207b3b7d32e0e49f623fd1", "RadixScatterJobA", "job, parallel-for", {2, 3}, "none"},
    {1, "08addea330f9c0c1a958b3b82379a6f1", "ScatterByIndexJob", "job, parallel-for", {2, 3}, "none"},
    {2, "0dedca7f9a98970392d1b05bf4591193", "CreateBlockStreamFromArrayJobA", "job, single", {2, 6, 5, 7}, "table"},
    {3, "10bb0426056f0cfa7785ac3c74381b58", "HeightGridMeshJob", "job, parallel-for", {2, 3}, "none"},
    {4,
     "1330784c58a84db6fd9e44debdd291fc",
     "FindAffectedInstancesJob",
     "job, parallel-for",
     {2, 3, 4, 6, 5, 7},
     "table"},
    {5, "13e8204da5753881b77f883351f908d1", "RadixAddOffsetsJob", "job, parallel-for", {2, 3}, "none"},
    {6, "14e4bf15e50d14fef9ed834637eb7a88", "ProbeDepthRangeJob", "job, parallel-for", {2, 3, 16}, "none"},
    {7,
     "177d717d308dadffdbd1f28aee8a8e8b",
     "RemoveDrawGroupInstances",
     "direct, 6 arguments",
     {2, 4, 6, 5, 7},
     "table"},
    {8,
     "17c027a8df8c2b977c7f4adc073642db",
     "SelectGroupInstancesByInstanceJob",
     "job, parallel-for",
     {2, 3, 4, 6, 5, 7},
     "table"},
    {9, "18831ebd4bb750a31badd9b7523c7102", "DestroyUnsafeBitArrayJob", "job, single", {2, 6, 5, 7, 4}, "table"},
    {10, "1b1e5058a44553cf883eade87bbdd8d8", "CopyRegionsJob", "job, parallel-for", {2, 3}, "none"},
    {11,
     "20362e933aeb92a99374a4c9ea41b5b5",
     "ApplyRendererUpdatesJob",
     "job, parallel-for",
     {2, 3, 4, 6, 5, 7},
     "table"},
    {12, "20c1b45e6826de90123f4f4213f4eed7", "DestroyUnsafeRingQueueJob", "job, single", {2, 6, 5, 7, 4}, "table"},
    {13, "20ca523bc3b3907c053de30767087442", "FreeAllocationJobA", "job, single", {2, 6, 5, 7}, "table"},
    {14, "2bca8e5c9fa8264e41e060ed618e02cf", "DestroyBlockStreamJobA", "job, single", {6, 5, 7}, "table"},
    {15, "31f16b162160502e703ac5053f1a0008", "RegisterLodGroups", "direct, 6 arguments", {2, 4, 6, 5, 7}, "table"},
    {16, "3584748049aab99d785d64ce519986f8", "UpdateInstanceTransformsJob", "job, parallel-for", {2, 3}, "none"},
    {17, "38e1acf1fa34c4ecce0617f983ad5509", "CullInstancesJob", "job, parallel-for", {2, 3, 9}, "none"},
    {18, "39bbe8f0a2b42b4bff38df56a7450d14", "EmptyJob", "job, empty", {2}, "none"},
    {19,
     "3e7638944485a47d64a0876f46cdbe84",
     "GatherBitsJob",
     "job, parallel-for, ranges of at most 64 items",
     {2, 3},
     "none"},
    {20, "421060a48fc0bea723cf5255d6f68001", "FillTileLightMasksJob", "job, parallel-for", {2, 3, 6, 7}, "none"},
    {21,
     "42f91126c5dc8ca92ca6fcbf3ed108c6",
     "CollectProbeQueriesJob",
     "job, parallel-for, ranges of at most 64 items",
     {2, 3},
     "none"},
    {22, "4806ae39d33b723f6923f9610347b43d", "DestroyQueueDataJob", "job, single", {2, 6, 5, 7}, "table"},
    {23,
     "4a86d0e853eef962251f13ce1a70e69a",
     "PackVisibilityBitsJob",
     "job, parallel-for, ranges of at most 64 items",
     {2, 3},
     "none"},
    {24,
     "4b6a096440b5c56581e0283b12e1ad73",
     "SelectGroupInstancesByMaterialJob",
     "job, parallel-for",
     {2, 3, 4, 6, 5, 7},
     "table"},
    {25, "4c94155afa536ba8872ac74a923cf6db", "SortDrawGroupsJob", "job, single", {2, 6, 7}, "none"},
    {26, "4fb2e7762fa6227ac37e7973e513f1d9", "CountDrawCommandsJob", "job, parallel-for", {2, 3}, "none"},
    {27, "4ff416d077f29aeef1b68a87385e4484", "RegisterComponents", "direct, 4 arguments", {2, 4, 6, 5, 7}, "table"},
    {28,
     "503fe6fd9370d91f068b8faee1fd288d",
     "ClassifyRegisteredMaterials",
     "direct, 8 arguments",
     {2, 6, 5, 7, 8},
     "table"},
    {29, "553399f2e202a8d1167ddca1aebcb2bf", "RadixCountJobA", "job, parallel-for", {2, 3}, "none"},
    {30, "5d5914873def4c8666f2fc86ef8befa1", "RegisterArchetypes", "direct, 6 arguments", {2, 4, 6, 5, 7}, "table"},
    {31,
     "5e1f530846ae3e2f38d81ea5047ac9b7",
     "CollectClearedBitsJob",
     "job, parallel-for over word indices",
     {2, 3},
     "none"},
    {32, "6134eb749a5baa6c0ba962ba5778b65f", "DestroyHashContainerJob", "job, single", {2, 6, 5, 7}, "table"},
    {33, "655783fc1759838dc6260f4374dad972", "ReturnTrue", "direct, no arguments", {2}, "none"},
    {34, "6cfd57c5028bd82e9e2920c73cd70fe0", "EmitDrawCommandsJob", "job, parallel-for", {2, 3}, "none"},
    {35, "71c89f0ec5209b6f415fa26cbac3f36e", "RegisterMeshesJob", "job, parallel-for", {2, 3, 4, 6, 5, 7}, "table"},
    {36,
     "73b19f703160cfeefb31e04e163a2bad",
     "SelectInstancesByIdJob",
     "job, parallel-for, ranges of at most 64 items",
     {2, 3},
     "none"},
    {37, "761148a437f4eec68ebc530795835a16", "RadixCountJobB", "job, parallel-for", {2, 3}, "none"},
    {38, "7dbdcad4a48511a118e30a68bbfeea0e", "DestroyUnsafeQueueJob", "job, single", {2, 6, 5, 7}, "table"},
    {39, "7fe435d3e557f70e18fa3be8435176e6", "LookupIdIndicesJob", "job, parallel-for", {2, 3}, "none"},
    {40, "800e91e9b4b526ae6be43b720be415ce", "RasterizeLightTilesJob", "job, parallel-for", {2, 6, 7, 3, 16}, "none"},
    {41, "863e20ae846d01ad31799b6d100d9ede", "AdvanceCrossFadeJob", "job, parallel-for", {2, 3}, "none"},
    {42, "86d95c55d01f831eb841ca16701acbcd", "DestroyUnsafeVectorJob", "job, single", {2, 6, 5, 7, 4}, "table"},
    {43, "889d34bea1c55849de5bf3321c58c71e", "CreateBlockStreamFromVectorJobA", "job, single", {6, 5, 7}, "table"},
    {44, "8def4508df1f139982743920cd53c5b2", "CullByLayerAndDistanceJob", "job, single", {2}, "none"},
    {45, "92aa7b78e44986cf174a5688953a54e5", "BinLightsByDepthJob", "job, parallel-for", {2, 3}, "none"},
    {46, "93f9f2ba59208b30dc321195abd075a2", "BuildDrawGroups", "direct, 9 arguments", {2, 4, 6, 5, 7, 18}, "table"},
    {47, "956aee38c3ff3535d40b3271538c4477", "MergeKeyedRecordsJob", "job, single", {2, 6, 5, 7}, "table"},
    {48, "9e2b55231f5d796956537500de909647", "ComputeLodDistancesJob", "job, parallel-for", {2, 3}, "none"},
    {49, "a1dc20166faa66f48231c7914b8c66f3", "InterpolateProbesJob", "job, parallel-for", {2, 3, 19}, "none"},
    {50,
     "a46e4da8725d005eca89c762adac9b07",
     "SyncTransformsJob",
     "job, transform access",
     {2, 3, 14, 15, 12, 13, 10, 11},
     "rotation"},
    {51, "a8767cde86008907da94e812210dc5fb", "CreateBlockStreamFromVectorJobB", "job, single", {2, 6, 5, 7}, "table"},
    {52, "aafbb0009f571c1ebab41aa8a742bfcd", "FreeInstances", "direct, 4 arguments", {2, 17, 4, 6, 5, 7}, "table"},
    {53, "abf3150496a475f1d4e5c1c051e92ebc", "FilterKnownKeys", "direct, 4 arguments", {2, 6, 5, 7}, "table"},
    {54, "b06156186dcd94436b4b4304daa3655f", "CollectMissingKeysJobA", "job, parallel-for", {2, 3, 4}, "none"},
    {55,
     "b425d4d6155a507c19a9c25d886e61b5",
     "CollectPendingFlaggedJob",
     "job, parallel-for, ranges of at most 64 items",
     {2, 3},
     "none"},
    {56, "b445b6a236779191bc642d4a24a6d203", "DestroyBufferAndHeaderJobA", "job, single", {6, 5, 7}, "table"},
    {57, "b95014f81076c8ac2dd64abaa9856e5a", "PartitionWork", "direct, 6 arguments", {2, 6, 5, 7}, "table"},
    {58, "bae48e44aedd34d5f96a5e1210bc1e1e", "LightDepthRangeJob", "job, parallel-for", {2, 3}, "none"},
    {59, "bb98ea394d44f68b7112c93c0ad3cf3c", "UpdateLodGroupsJob", "job, parallel-for", {2, 3}, "none"},
    {60, "bf191519c932d0130e376f4ae430ddb5", "UnregisterLodGroups", "direct, 4 arguments", {2, 6, 5, 7}, "table"},
    {61, "c0849e556f3af4b2aa6d119f586a3acc", "RadixPrefixJobA", "job, parallel-for", {2, 3}, "none"},
    {62, "c1d636c6e1ab47a1412c2e43574e8fd8", "DestroyBlockStreamJobB", "job, single", {2, 6, 5, 7}, "table"},
    {63, "c6443a33d0ff41a88a530cb2a26560e3", "RadixPrefixJobB", "job, parallel-for", {2, 3}, "none"},
    {64, "c86e0d3930d9ba21723615df5fa2ee98", "AllocateDrawCommandOutputJob", "job, single", {2, 1}, "none"},
    {65, "cb41114684fb7c8d44f0b489ba638221", "AllocateInstances", "direct, 7 arguments", {2, 17, 4, 6, 5, 7}, "table"},
    {66, "cba0de42061ff69d665208236c0700e3", "FreeAllocationJobB", "job, single", {2, 6, 5, 7}, "table"},
    {67, "cd54fef9242aaeb71223d03e18d754c4", "UpdateMeshes", "direct, 6 arguments", {2, 4, 6, 5, 7}, "table"},
    {68, "d383fd7955f8d80c891ccf842921978d", "CollectMissingKeysJobB", "job, parallel-for", {2, 3, 4}, "none"},
    {69, "d73f74dfb611acaf0e7b36c0b7c7f9b4", "UpdateInstanceStates", "direct, 4 arguments", {2, 4, 6, 5, 7}, "table"},
    {70, "e00194278c7a9651cdc6b11e8a95d63b", "GatherWideRecordsJob", "job, parallel-for", {2, 3}, "none"},
    {71, "e430d7978104631a3661e195d7e21721", "RadixScatterJobB", "job, parallel-for", {2, 3}, "none"},
    {72, "e50f3a5700d781eea600eda3f49c4241", "DestroyBufferAndHeaderJobB", "job, single", {2, 6, 5, 7}, "table"},
    {73, "e70a14d549db0579d61eef9137651477", "DestroyUnsafeTextJob", "job, single", {2, 6, 5, 7, 4}, "table"},
    {74, "e7b01f1c68aa0dff64b413af4942d2e0", "CreateBlockStreamFromPointerJob", "job, single", {2, 6, 5, 7}, "table"},
    {75, "f16cf1e3aec145c72867dd7557b8e440", "ResolveGpuIndicesJob", "job, parallel-for", {2, 3}, "none"},
    {76,
     "f4ddb8e14daadae4506dcc9237622152",
     "FindRenderersUsingMaterials",
     "direct, 4 arguments",
     {2, 6, 5, 7},
     "table"},
    {77, "f8ed33e87565fa3ec19693d4c07417ff", "InsertIdPairsJob", "job, parallel-for", {2, 3, 4}, "none"},
    {78, "f9dd5526c6dd490c61701c45a58b9d70", "CreateBlockStreamFromArrayJobB", "job, single", {6, 5, 7}, "table"},
    {79, "fa81cb59f1bc92c1118cab7cddccf7fe", "PrepareCullingContext", "direct, 8 arguments", {2, 4, 6, 5, 7}, "table"},
    {80, "faf3d1f9cf7ef6f195f21a3eab9d9cd1", "BucketGroupInstancesJob", "job, parallel-for", {2, 3}, "none"},
};

// Translates the contract's wording into what the code can check. One text carries two facts, the
// kind and the number of parameters, which the table test verifies separately.
struct GoldenKind
{
    const char* words;
    KernelKind kind;
    int arguments; // of a direct kernel; job kernels all take the five of a job entry
};
// Direct kernels share one KernelKind and differ here in their argument count alone, so a direct
// kernel with a new number of arguments needs a row of its own.
const GoldenKind kGoldenKinds[] = {
    {"job, parallel-for", KernelKind::ParallelFor, 5},
    {"job, parallel-for, ranges of at most 64 items", KernelKind::ParallelFor64, 5},
    {"job, parallel-for over word indices", KernelKind::ParallelForWords, 5},
    {"job, single", KernelKind::Single, 5},
    {"job, empty", KernelKind::Empty, 5},
    {"job, transform access", KernelKind::TransformAccess, 5},
    {"direct, no arguments", KernelKind::Direct, 0},
    {"direct, 4 arguments", KernelKind::Direct, 4},
    {"direct, 6 arguments", KernelKind::Direct, 6},
    {"direct, 7 arguments", KernelKind::Direct, 7},
    {"direct, 8 arguments", KernelKind::Direct, 8},
    {"direct, 9 arguments", KernelKind::Direct, 9},
};

// Compares whole strings, since "job, parallel-for" is also the beginning of two longer texts and
// a prefix match could pick the wrong row. An unknown text gives null, which the caller must check
// before using the result.
const GoldenKind* FindGoldenKind(const char* words)
{
    for (const GoldenKind& kind : kGoldenKinds)
        if (std::strcmp(kind.words, words) == 0)
            return &kind;
    return nullptr;
}

const char* StaticsWord(StaticsKind statics)
{
    switch (statics)
    {
    case StaticsKind::None:
        return "none";
    case StaticsKind::Table:
        return "table";
    case StaticsKind::Rotation:
        return "rotation";
    }
    // Reached for a value outside the three cases. "?" equals none of the golden words, so such a
    // value fails the comparison.
    return "?";
}

// Declared but not defined, so using it with something other than a function type matched below
// stops the build instead of giving a wrong count.
template <typename Function>
struct Arity;
// Matches a function type and counts its parameter pack. For a job signature such as
// uint64_t(void*, void*, void*, WorkStealingRanges*, int32_t) the value is 5; for a function
// without parameters it is 0.
template <typename Result, typename... Arguments>
struct Arity<Result(Arguments...)>
{
    static constexpr int value = sizeof...(Arguments);
};

// The number of parameters of each kernel's C signature, in slot order.
constexpr int kSignatureArities[] = {
#define JOBKERNEL(k, hash, name, kind, functions, statics, signature) Arity<signatures::name>::value,
#include "JobKernels/Frame/KernelTable.def"
#undef JOBKERNEL
};

} // namespace

TEST(KernelTable, HostFunctionsAreTheContractsNineteenInTableOrder)
{
    // Asserted first because the loop indexes the table up to 18, and a shorter one would be read
    // past its end.
    ASSERT_EQ(kHostFunctionCount, 19);
    for (int i = 0; i < 19; ++i)
        EXPECT_STREQ(kHostFunctionNames[i], kGoldenHostFunctions[i]) << "entry " << i + 1;
}

TEST(KernelTable, EverySlotHoldsTheContractsKernelWithItsKindBindingsAndStatics)
{
    // Guards the indexing by golden.slot below, whose largest value is 80.
    ASSERT_EQ(kKernelCount, 81);
    for (const GoldenKernel& golden : kGoldenKernels)
    {
        SCOPED_TRACE(golden.name);
        const KernelInfo& kernel = kKernels[golden.slot];
        // An entry's id has to equal its position, or code that indexes by id would reach a
        // different kernel than code that walks the table.
        EXPECT_EQ(static_cast<int>(kernel.id), golden.slot);
        EXPECT_STREQ(kernel.hash, golden.hash);
        EXPECT_STREQ(kernel.name, golden.name);
        const GoldenKind* kind = FindGoldenKind(golden.kind);
        // A misspelled kind text in a golden row ends the test here, before the null pointer would
        // be read.
        ASSERT_NE(kind, nullptr) << golden.kind;
        EXPECT_EQ(kernel.kind, kind->kind) << golden.kind;
        // Checks the C signature independently of the kind: BuildDrawGroups, for instance, is
        // worded "direct, 9 arguments", so its declared signature must have nine parameters, and
        // job kernels must have five.
        EXPECT_EQ(kSignatureArities[golden.slot], kind->arguments) << golden.kind;
        // Both lists are turned into names so that a failure prints readable functions rather than
        // numbers. Comparing the vectors also checks length and order.
        std::vector<std::string> bound, expected;
        for (HostFunction function : kernel.functions)
            bound.push_back(kHostFunctionNames[static_cast<int>(function)]);
        // The golden numbers start at 1 and the array at 0, so 2 reads index 1, torvo_abort.
        for (int number : golden.functions)
            expected.push_back(kGoldenHostFunctions[number - 1]);
        EXPECT_EQ(bound, expected);
        // Compared as words, so the golden rows do not depend on the values of the StaticsKind
        // enum.
        EXPECT_STREQ(StaticsWord(kernel.statics), golden.statics);
    }
}

TEST(KernelTable, HashesAreDistinctLowercaseHexInAscendingOrder)
{
    std::set<std::string> names;
    for (int k = 0; k < kKernelCount; ++k)
    {
        const KernelInfo& kernel = kKernels[k];
        // The length is asserted before the characters are looked at; a short or long hash ends
        // the test with the kernel's name.
        ASSERT_EQ(std::strlen(kernel.hash), 32u) << kernel.name;
        for (const char* c = kernel.hash; *c; ++c)
            EXPECT_TRUE(std::isdigit(*c) || (*c >= 'a' && *c <= 'f')) << kernel.name;
        if (k > 0)
        {
            // A strictly smaller predecessor proves order and distinctness at once, as equal
            // hashes would compare as 0. In ASCII the digits come before the letters a to f, so
            // for lowercase hashes of equal length this is also their numeric order.
            EXPECT_LT(std::strcmp(kKernels[k - 1].hash, kernel.hash), 0) << kernel.name;
        }
        // insert reports false when the name was already in the set, so the failure names the
        // second kernel that uses it.
        EXPECT_TRUE(names.insert(kernel.name).second) << kernel.name;
    }
}

TEST(KernelTable, KindsAndBindingsAgreeWithTheLibrarysShape)
{
    int jobKernels = 0, parallelFor = 0, bindAbort = 0, bindRanges = 0, table = 0, none = 0, rotation = 0;
    for (const KernelInfo& kernel : kKernels)
    {
        // Comparisons add as 0 or 1, so each line counts the kernels for which its condition
        // holds.
        jobKernels += kernel.kind != KernelKind::Direct;
        parallelFor += IsParallelFor(kernel.kind);
        bindAbort += Binds(kernel, HostFunction::TorvoAbort);
        bindRanges += Binds(kernel, HostFunction::GetWorkStealingRange);
        table += kernel.statics == StaticsKind::Table;
        none += kernel.statics == StaticsKind::None;
        rotation += kernel.statics == StaticsKind::Rotation;
        // Exactly the parallel-for kernels and the transform-access one ask for ranges.
        const bool asksRanges = IsParallelFor(kernel.kind) || kernel.kind == KernelKind::TransformAccess;
        // Equality checks both directions: a kernel that needs ranges but does not bind the
        // function fails, and so does one that binds it without needing it.
        EXPECT_EQ(Binds(kernel, HostFunction::GetWorkStealingRange), asksRanges) << kernel.name;
        // A table statics initializer calls GetOrCreateSharedMemory, so its kernel binds it.
        if (kernel.statics == StaticsKind::Table)
        {
            EXPECT_TRUE(Binds(kernel, HostFunction::GetOrCreateSharedMemory)) << kernel.name;
        }
        // The set drops repeated functions, so it is smaller than the list if a kernel binds the
        // same one twice.
        std::set<HostFunction> distinct(kernel.functions.begin(), kernel.functions.end());
        EXPECT_EQ(distinct.size(), kernel.functions.size()) << kernel.name;
    }
    // The totals fit together: 65 job kernels and 16 direct ones make 81.
    EXPECT_EQ(jobKernels, 65);
    EXPECT_EQ(parallelFor, 41);
    // Four kernels do not bind torvo_abort; in the golden rows they are slots 14, 43, 56 and 78,
    // whose lists begin with 6.
    EXPECT_EQ(bindAbort, 77);
    // The 41 parallel-for kernels plus the single transform-access one.
    EXPECT_EQ(bindRanges, 42);
    // Table, none and rotation add up to 39 + 41 + 1 = 81, so each kernel falls under exactly one
    // of the three kinds.
    EXPECT_EQ(table, 39);
    EXPECT_EQ(none, 41);
    EXPECT_EQ(rotation, 1);
}

TEST(KernelTable, ExportNamesAreDistinct)
{
    std::set<std::string> names(std::begin(kExportNames), std::end(kExportNames));
    // A name that occurs twice is stored once in the set, so equal sizes mean that there are no
    // duplicates.
    EXPECT_EQ(names.size(), size_t(kExportCount));
    EXPECT_TRUE(names.count("torvo.initialize"));
    // Samples of the composed names, taken from both builds. They belong to ReturnTrue and to the
    // last slot, BucketGroupInstancesJob; the latter has a statics initializer name although its
    // statics kind is "none".
    EXPECT_TRUE(names.count("torvo.initialize.externals.655783fc1759838dc6260f4374dad972_x64_sse2"));
    EXPECT_TRUE(names.count("torvo.initialize.statics.faf3d1f9cf7ef6f195f21a3eab9d9cd1_avx2"));
}

TEST(KernelTable, HostFunctionNamesAreDistinct)
{
    std::set<std::string> names(std::begin(kHostFunctionNames), std::end(kHostFunctionNames));
    EXPECT_EQ(names.size(), 19u);
    // Ties an enum value to its text. The distinctness check alone would still pass if the names
    // were in a different order from the enum; MallocTracked is number 7 in the golden list, so it
    // belongs at index 6.
    EXPECT_STREQ(kHostFunctionNames[static_cast<int>(HostFunction::MallocTracked)],
                 "Velto.Collections.LowLevel.Unsafe.UnsafeUtility::MallocTracked");
}
