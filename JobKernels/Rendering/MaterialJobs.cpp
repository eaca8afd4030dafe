// The material kernels: classifying the registered materials of a list through the host, and
// finding the renderers whose material lists hold any of a set of materials.
#include "JobKernels/Frame/IntegerMath.h"
#include "JobKernels/Frame/KernelBuild.h"
#include "JobKernels/Frame/CopyBytes.h"
#include "JobKernels/Frame/UnsafeConcurrentHashMap.h"
#include "JobKernels/Rendering/InlineVector.h"
#include "JobKernels/Rendering/KernelSpan.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

namespace
{

// Only membership is tested, so the value type is immaterial.
using MaterialRegistry = UnsafeConcurrentHashMapOps<U64MapKey, uint8_t>;

constexpr int32_t kScratchListCapacity = 16;

// A heap UnsafeVector header and its storage, both from allocator.
UnsafeVector* CreateList(AllocatorId allocator, int32_t capacity, int32_t elementSize)
{
    auto* list = static_cast<UnsafeVector*>(AllocatorRealloc(nullptr, 0, 1, allocator, sizeof(UnsafeVector), 8));
    *list = UnsafeVector{nullptr, 0, 0, allocator, 0};
    // The header must be filled in first, as this call works on its pointer, capacity and
    // allocator. The element size doubles as the alignment, so it has to be a power of two; the
    // callers use 8 and 4.
    UnsafeVectorSetCapacity(list, &list->allocator, capacity, elementSize, elementSize);
    return list;
}

// Grows or shrinks the length; entries a growth exposes are zeroed.
void SetLength(UnsafeVector* list, int32_t length, int32_t elementSize)
{
    // Read before the list changes, since the fill below starts at the old end.
    const int32_t old = list->length;
    UnsafeVectorGrowFor(list, &list->allocator, length, elementSize, elementSize);
    if (length > old)
        FillBytes(static_cast<uint8_t*>(list->pointer) + int64_t(old) * elementSize, 0,
                  uint64_t(length - old) * uint64_t(elementSize));
}

// A linear scan up to the current length, so entries cut off by SetLength are no longer seen.
bool ListContains(const UnsafeVector& list, uint64_t id)
{
    const auto* ids = static_cast<const uint64_t*>(list.pointer);
    for (int32_t i = 0; i < list.length; ++i)
    {
        if (ids[i] == id)
            return true;
    }
    return false;
}

bool IsRegistered(const ConcurrentHashMapData* registry, uint64_t id)
{
    // A null registry counts as empty, so no id is registered.
    return registry != nullptr && MaterialRegistry::Find(registry, id) >= 0;
}

int32_t ListCapacity(int32_t count, int32_t minimum)
{
    // Rounds up to a power of two, so 20 ids with a minimum of 8 get 32 and 3 ids get 8. The cap
    // is applied in 64 bits, before the cast to int32_t.
    return int32_t(Min<int64_t>(NextPowerOfTwo(Max(count, minimum)), kUnsafeVectorMaxCapacity));
}

// Compares every pair until the first match, so the cost grows with the product of both lengths;
// either list being empty gives false.
bool AnyOf(const MaterialIdList& materials, const KernelSpan<const uint64_t>& search)
{
    const uint64_t* ids = materials.Data();
    for (int32_t m = 0; m < materials.length; ++m)
    {
        for (int32_t s = 0; s < search.length; ++s)
        {
            if (ids[m] == search.pointer[s])
                return true;
        }
    }
    return false;
}

} // namespace

// Keeps the registered ids of A, lets the host split them into two lists with a value for each id
// of the second, then collects the registered ids of B that landed in neither. The four output
// lists are created in the given allocator even when they stay empty, and are left to the caller
// to release.
void ClassifyRegisteredMaterials(void* registryDataPointer, const void* idsAView, const void* idsBView,
                                 void* classOtherOut, void* classFirstOut, void* missingBOut, void* classValuesOut,
                                 uint32_t allocatorValue)
{
    const ConcurrentHashMapData* registry = *static_cast<ConcurrentHashMapData* const*>(registryDataPointer);
    const auto& idsA = *static_cast<const KernelSpan<const uint64_t>*>(idsAView);
    const auto& idsB = *static_cast<const KernelSpan<const uint64_t>*>(idsBView);
    // The low 16 bits fill the first field and the high 16 bits the second: 0x00020005 becomes {5,
    // 2}.
    const AllocatorId allocator = {uint16_t(allocatorValue), uint16_t(allocatorValue >> 16)};

    const AllocatorId scratch = {BuiltinAllocator::Scratch, 0};
    UnsafeVector* registered = CreateList(scratch, kScratchListCapacity, 8);
    for (int32_t i = 0; i < idsA.length; ++i)
    {
        if (IsRegistered(registry, idsA.pointer[i]))
            UnsafeVectorAppend(registered, &registered->allocator, idsA.pointer[i]);
    }

    UnsafeVector* classOther = CreateList(allocator, ListCapacity(idsA.length, 8), 8);
    UnsafeVector* classFirst = CreateList(allocator, ListCapacity(idsA.length, 8), 8);
    UnsafeVector* classValues = CreateList(allocator, ListCapacity(idsA.length, 16), 4);
    *static_cast<UnsafeVector**>(classOtherOut) = classOther;
    *static_cast<UnsafeVector**>(classFirstOut) = classFirst;
    *static_cast<UnsafeVector**>(classValuesOut) = classValues;

    // At most idsA.length, as every id of A is appended no more than once per occurrence. At 0 the
    // host isn't called and the class lists stay empty.
    const int32_t m = registered->length;
    if (m > 0)
    {
        // All three lists are opened to m entries because the host may put every id on either
        // side. The spans are built only afterwards, since growing a list can move its storage.
        SetLength(classFirst, m, 8);
        SetLength(classOther, m, 8);
        SetLength(classValues, m, 4);
        KernelSpan<uint64_t> ids = {static_cast<uint64_t*>(registered->pointer), m, 0};
        KernelSpan<uint64_t> first = {static_cast<uint64_t*>(classFirst->pointer), m, 0};
        KernelSpan<uint64_t> other = {static_cast<uint64_t*>(classOther->pointer), m, 0};
        KernelSpan<int32_t> values = {static_cast<int32_t*>(classValues->pointer), m, 0};
        // The host's count is trusted only within the ids it was given.
        const int32_t n = Min(Max(g_EngineFunctions.classifyMaterials(&ids, &first, &other, &values), 0), m);
        // Trims the lists to what was filled: with m = 5 and n = 3, classFirst keeps 3 ids and
        // classOther and classValues keep 2 each.
        SetLength(classFirst, n, 8);
        SetLength(classOther, m - n, 8);
        SetLength(classValues, m - n, 4);
    }

    UnsafeVector* missingB = CreateList(allocator, ListCapacity(idsB.length, 8), 8);
    *static_cast<UnsafeVector**>(missingBOut) = missingB;
    for (int32_t i = 0; i < idsB.length; ++i)
    {
        const uint64_t id = idsB.pointer[i];
        // Relies on the class lists having been trimmed, or their unused entries would be searched
        // as ids. A repeated id in B is appended each time.
        if (IsRegistered(registry, id) && !ListContains(*classOther, id) && !ListContains(*classFirst, id))
            UnsafeVectorAppend(missingB, &missingB->allocator, id);
    }

    // The registered list was this call's own temporary.
    UnsafeVectorDestroy(registered, 8);
}

// Appends the id of each renderer that uses at least one searched material, once per renderer and
// in input order. rendererIds runs parallel to the material lists, and existing output entries are
// kept.
void FindRenderersUsingMaterials(const void* materialsView, const void* rendererMaterialsView,
                                 const uint64_t* rendererIds, void* outputPointer)
{
    const auto& search = *static_cast<const KernelSpan<const uint64_t>*>(materialsView);
    const auto& renderers = *static_cast<const KernelSpan<const MaterialIdList>*>(rendererMaterialsView);
    auto* output = static_cast<UnsafeVector*>(outputPointer);
    if (search.length == 0)
        return;
    for (int32_t i = 0; i < renderers.length; ++i)
    {
        if (renderers.pointer[i].length > 0 && AnyOf(renderers.pointer[i], search))
            UnsafeVectorAppend(output, &output->allocator, rendererIds[i]);
    }
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
