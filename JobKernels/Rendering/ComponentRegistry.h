#pragma once
// The host-owned registry of per-instance GPU components and archetypes. A component is named by
// a 32-bit key and gets a dense index; a set of components is a ComponentMask (bit index & 63) and
// each distinct mask is an archetype with a 16-bit id. Components and archetypes are only added.
// The registry owns, through BuiltinAllocator::LongLived, the archetype component lists and the
// per-component archetype lists; the host releases them with the registry. One thread at a time.
#include "JobKernels/Frame/UnsafeConcurrentHashMap.h"
#include "JobKernels/Rendering/FreeSlotTable.h"
#include "JobKernels/Rendering/InstanceStore.h"

namespace jobkernels
{

using ComponentMask = uint64_t;
using ArchetypeId = uint16_t;

struct ComponentRegistry
{
    FreeSlotTable componentSlots;
    FreeSlotTable archetypeSlots;
    UnsafeVector* components;                // of ComponentEntry, by component index
    UnsafeVector* archetypes;                // of UnsafeVector* (u16 component indices, ascending), by ArchetypeId
    UnsafeConcurrentHashMap keyToComponent;  // i32 key -> u16 index
    UnsafeConcurrentHashMap maskToArchetype; // ComponentMask -> ArchetypeId
    UnsafeConcurrentHashMap archetypeToMask; // ArchetypeId -> ComponentMask
};
static_assert(offsetof(ComponentRegistry, archetypeSlots) == 64);
static_assert(offsetof(ComponentRegistry, components) == 128);
static_assert(offsetof(ComponentRegistry, archetypes) == 136);
static_assert(offsetof(ComponentRegistry, keyToComponent) == 144);
static_assert(offsetof(ComponentRegistry, maskToArchetype) == 160);
static_assert(offsetof(ComponentRegistry, archetypeToMask) == 176);
static_assert(sizeof(ComponentRegistry) == 192);

struct ComponentEntry
{
    int32_t key;
    int32_t value; // the host's word from the descriptor
    uint8_t registered;
    UnsafeVector archetypes; // of ArchetypeId containing the component
};
static_assert(offsetof(ComponentEntry, archetypes) == 16);
static_assert(sizeof(ComponentEntry) == 40);

// The host's record; in the output the key becomes the u16 index followed by a u16 0.
struct ComponentDescriptor
{
    uint32_t hostWords0[2];
    uint32_t hostWords1[2]; // a u64, copied unchanged
    uint32_t hostWord2;
    uint32_t hostWords3[2];
    uint32_t hostWord4;
    int32_t key;
    int32_t value;
};
static_assert(sizeof(ComponentDescriptor) == 40);
static_assert(offsetof(ComponentDescriptor, key) == 32 && offsetof(ComponentDescriptor, value) == 36);

struct RendererTypeInfo
{
    uint8_t probeComponent; // added for items that want light-probe queries
    uint8_t indexComponent; // added for items with a probe index of 0 or more
    uint8_t hostReserved[6];
    ComponentMask baseMask;
    ComponentMask extraMask; // for items whose renderer flags have 0x800
};
static_assert(offsetof(RendererTypeInfo, baseMask) == 8 && sizeof(RendererTypeInfo) == 24);

// One batch of a renderer's items; the arrays are present as the renderer's field mask says.
struct RendererSubItems
{
    int32_t itemCount;
    uint32_t unused;
    const InstancePackedFlags* flags; // with field-mask bit 0x40
    const int16_t* probeIndex;        // with field-mask bit 0x400
};
static_assert(sizeof(RendererSubItems) == 24);

struct RendererComponentData
{
    const RendererSubItems* subItems;
    int32_t subItemCount;
    uint32_t fieldMask;
    uint32_t setHasIndex;    // whole set: 1 adds indexComponent
    uint32_t setWantsProbes; // whole set, without an index: 1 adds probeComponent
};
static_assert(sizeof(RendererComponentData) == 24);

inline constexpr uint16_t kNoComponentIndex = 0xFFFF;
inline constexpr int32_t kComponentArchetypesCapacity = 32;
inline constexpr int32_t kArchetypeComponentsMinCapacity = 32;
inline constexpr int32_t kArchetypeTableMinCapacity = 8;
inline constexpr uint16_t kDefaultRendererFlags = 645;
inline constexpr uint32_t kFieldFlags = 0x40;
inline constexpr uint32_t kFieldProbeIndex = 0x400;
inline constexpr uint16_t kExtraComponentsFlag = 0x800;

} // namespace jobkernels
