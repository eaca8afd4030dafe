// The component and archetype registry kernels: component keys to dense indices and masks, and
// renderer component masks to archetype ids, for a whole set or per item.
#include "JobKernels/Frame/IntegerMath.h"
#include "JobKernels/Frame/KernelBuild.h"
#include "JobKernels/Rendering/ComponentRegistry.h"
#include "JobKernels/Rendering/KernelSpan.h"
#include "JobKernels/Rendering/ProbeQueries.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

namespace
{

using ComponentKeyMap = UnsafeConcurrentHashMapOps<Int32MapKey, uint16_t>;
using ArchetypeMaskMap = UnsafeConcurrentHashMapOps<ComponentMaskMapKey, ArchetypeId>;
using ArchetypeIdMap = UnsafeConcurrentHashMapOps<Int16MapKey, ComponentMask>;

const AllocatorId kLongLived = {BuiltinAllocator::LongLived, 0};

ComponentEntry* Components(const ComponentRegistry& registry)
{
    return static_cast<ComponentEntry*>(registry.components->pointer);
}

// Takes a free index, fills the entry at that index and only then publishes the key in the map.
// The caller must have checked that the key is not registered yet.
uint16_t AddComponent(ComponentRegistry* registry, int32_t key, int32_t value)
{
    const int32_t index = FreeSlotTableTake(&registry->componentSlots);
    UnsafeVector* table = registry->components;
    const int32_t oldLength = table->length;
    if (index >= oldLength)
    {
        UnsafeVectorGrowFor<ComponentEntry>(table, &table->allocator, index + 1);
        // Growing leaves the new elements uninitialised. Zeroing them makes a slot that has not
        // been filled read as registered == 0, which AddArchetype relies on.
        FillBytes(Components(*registry) + oldLength, 0, uint64_t(index + 1 - oldLength) * sizeof(ComponentEntry));
    }
    // The table pointer is read again here because the growth above may have moved the storage.
    ComponentEntry& entry = Components(*registry)[index];
    entry = ComponentEntry{key, value, 1, UnsafeVector{nullptr, 0, 0, kLongLived, 0}};
    UnsafeVectorSetCapacity<ArchetypeId>(&entry.archetypes, &entry.archetypes.allocator, kComponentArchetypesCapacity);
    ComponentKeyMap::TryAdd(registry->keyToComponent.data, key, uint16_t(index), false,
                            registry->keyToComponent.allocator);
    return uint16_t(index);
}

// Looks the key up and registers it only when it is missing. For a known key the value argument is
// ignored, so the value from the first registration stays.
uint16_t ComponentIndexOf(ComponentRegistry* registry, int32_t key, int32_t value)
{
    const ConcurrentHashMapData* map = registry->keyToComponent.data;
    const int32_t entry = map == nullptr ? -1 : ComponentKeyMap::Find(map, key);
    // A stored kNoComponentIndex counts as not registered, just like a missing key.
    if (entry >= 0 && ComponentKeyMap::Values(map)[entry] != kNoComponentIndex)
        return ComponentKeyMap::Values(map)[entry];
    return AddComponent(registry, key, value);
}

// Creates the archetype for a mask: builds its component list, adds the new id to the list of each
// registered component in the mask, then stores the list and both map entries. The caller must
// have checked that the mask has no id yet, or the components would list two ids for the same set.
ArchetypeId AddArchetype(ComponentRegistry* registry, ComponentMask mask)
{
    const int32_t id = FreeSlotTableTake(&registry->archetypeSlots);
    // The list header has a block of its own, so its address stays the same when the archetype
    // table is reallocated.
    auto* list = static_cast<UnsafeVector*>(
        g_EngineFunctions.mallocTracked(sizeof(UnsafeVector), 64, BuiltinAllocator::LongLived, 1, 0));
    *list = UnsafeVector{nullptr, 0, 0, kLongLived, 0};
    // Sized for the whole mask up front, so the appends below do not reallocate: up to 32 set bits
    // give 32, and 33 to 64 give 64.
    const int32_t capacity = int32_t(NextPowerOfTwo(Max(__builtin_popcountll(mask), kArchetypeComponentsMinCapacity)));
    UnsafeVectorSetCapacity<uint16_t>(list, &list->allocator, capacity);

    UnsafeVector* components = registry->components;
    for (int32_t bit = 0; bit < 64; ++bit)
    {
        if ((mask >> bit & 1) == 0)
            continue;
        // Bits are visited from low to high, which is what keeps the list ascending.
        UnsafeVectorAppend(list, &list->allocator, uint16_t(bit));
        // A caller's mask may name bits no component was registered under: they have no list.
        if (bit >= components->length || Components(*registry)[bit].registered == 0)
            continue;
        // This reference stays valid through the iteration because the component table itself is
        // not resized here, only the entry's own list.
        UnsafeVector& archetypes = Components(*registry)[bit].archetypes;
        // A full list doubles: at length 32 the request is for 33, which rounds up to 64.
        if (archetypes.length == archetypes.capacity)
            UnsafeVectorSetCapacity<ArchetypeId>(
                &archetypes, &archetypes.allocator,
                int32_t(NextPowerOfTwo(Max(archetypes.length + 1, kComponentArchetypesCapacity))));
        static_cast<ArchetypeId*>(archetypes.pointer)[archetypes.length++] = ArchetypeId(id);
    }

    UnsafeVector* table = registry->archetypes;
    const int32_t oldLength = table->length;
    if (id >= oldLength)
    {
        // The first archetype, id 0, gets room for 8 pointers; id 8 then needs 9 and grows the
        // table to 16.
        if (id + 1 > table->capacity)
            UnsafeVectorSetCapacity<UnsafeVector*>(table, &table->allocator,
                                                   int32_t(NextPowerOfTwo(Max(id + 1, kArchetypeTableMinCapacity))));
        table->length = id + 1;
        // Slots between the old end and the new id become null instead of holding leftover bytes.
        FillBytes(static_cast<UnsafeVector**>(table->pointer) + oldLength, 0,
                  uint64_t(id + 1 - oldLength) * sizeof(UnsafeVector*));
    }
    static_cast<UnsafeVector**>(table->pointer)[id] = list;
    // The two maps are inverses of each other, so a mask and its id must be entered in both.
    ArchetypeMaskMap::TryAdd(registry->maskToArchetype.data, mask, ArchetypeId(id), false,
                             registry->maskToArchetype.allocator);
    ArchetypeIdMap::TryAdd(registry->archetypeToMask.data, ArchetypeId(id), mask, false,
                           registry->archetypeToMask.allocator);
    return ArchetypeId(id);
}

// Equal masks share one id, since a new archetype is made only when the exact mask is not in the
// map.
ArchetypeId ArchetypeOf(ComponentRegistry* registry, ComponentMask mask)
{
    const ConcurrentHashMapData* map = registry->maskToArchetype.data;
    const int32_t entry = map == nullptr ? -1 : ArchetypeMaskMap::Find(map, mask);
    if (entry >= 0)
        return ArchetypeMaskMap::Values(map)[entry];
    return AddArchetype(registry, mask);
}

ComponentMask Bit(uint8_t index)
{
    // Masking keeps the shift below 64, where it is defined; index 64 therefore lands on the same
    // bit as index 0.
    return ComponentMask(1) << (index & 63);
}

ComponentMask ItemMask(const RendererTypeInfo& type, const RendererComponentData& data, const RendererSubItems& items,
                       int32_t k)
{
    // The flags array is read only when the field mask announces it. The default, 645 or 0x285,
    // has bit 0x800 clear, so items without flags do not get extraMask.
    const uint16_t flags = (data.fieldMask & kFieldFlags) ? items.flags[k].RendererFlags() : kDefaultRendererFlags;
    ComponentMask mask = type.baseMask;
    // A probe index of 0 or more wins over the probe flags, so an item gets at most one of the two
    // components here. With index -1 the flags decide.
    if ((data.fieldMask & kFieldProbeIndex) && items.probeIndex[k] >= 0)
        mask |= Bit(type.indexComponent);
    else if ((flags & kProbeUsageMask) == kWantsProbeQueries)
        mask |= Bit(type.probeComponent);
    if (flags & kExtraComponentsFlag)
        mask |= type.extraMask;
    return mask;
}

} // namespace

// Registers each descriptor's key and collects the indices in one mask: indices 3 and 5 give 0x28.
// A repeated key gets the same index again, and an empty span gives mask 0.
uint64_t* RegisterComponents(void* registryPointer, const void* descriptorsView, void* outDescriptorsPointer,
                             uint64_t* outMask)
{
    ComponentRegistry* registry = *static_cast<ComponentRegistry**>(registryPointer);
    const auto& descriptors = *static_cast<const KernelSpan<const ComponentDescriptor>*>(descriptorsView);
    ComponentDescriptor* out = *static_cast<ComponentDescriptor**>(outDescriptorsPointer);
    ComponentMask mask = 0;
    for (int32_t i = 0; i < descriptors.length; ++i)
    {
        const ComponentDescriptor& input = descriptors.pointer[i];
        const uint16_t index = ComponentIndexOf(registry, input.key, input.value);
        out[i] = input;
        // The index is widened without a sign, so the upper 16 bits of the key field become 0.
        out[i].key = int32_t(uint32_t(index));
        mask |= ComponentMask(1) << (index & 63);
    }
    *outMask = mask;
    return outMask;
}

// Writes one id for the whole set when the low byte of perItem is 0 and also returns it. Otherwise
// it writes one id per item and returns 0, and the output must have room for the sum of all item
// counts.
uint64_t RegisterArchetypes(void* registryPointer, const void* typeInfoPointer, const void* rendererDataPointer,
                            uint64_t* callerMask, int32_t perItem, int16_t** output)
{
    ComponentRegistry* registry = *static_cast<ComponentRegistry**>(registryPointer);
    const auto& type = *static_cast<const RendererTypeInfo*>(typeInfoPointer);
    const auto& data = *static_cast<const RendererComponentData*>(rendererDataPointer);
    int16_t* out = *output;
    if ((perItem & 0xFF) == 0)
    {
        ComponentMask mask = type.baseMask;
        // Same precedence as in ItemMask: the index component rules out the probe component. Only
        // the exact value 1 switches either of them on.
        if (data.setHasIndex == 1)
            mask |= Bit(type.indexComponent);
        else if (data.setWantsProbes == 1)
            mask |= Bit(type.probeComponent);
        const ArchetypeId id = ArchetypeOf(registry, mask | *callerMask);
        // Ids from 0x8000 up are stored as negative numbers with the same 16 bits; the return
        // value keeps them unsigned.
        out[0] = int16_t(id);
        return id;
    }
    // Runs on across the batches: with item counts 3 and 2, the second batch fills positions 3 and
    // 4.
    int32_t position = 0;
    for (int32_t s = 0; s < data.subItemCount; ++s)
    {
        const RendererSubItems& items = data.subItems[s];
        for (int32_t k = 0; k < items.itemCount; ++k)
            out[position++] = int16_t(ArchetypeOf(registry, ItemMask(type, data, items, k) | *callerMask));
    }
    return 0;
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
