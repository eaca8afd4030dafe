// The component and archetype registry kernels through their dispatchers, in both builds: keys to
// stable indices and masks, archetypes found or created once per mask with their component lists,
// and the per-item and whole-set component rules.
#include <gtest/gtest.h>

#include <map>

#include "JobKernels/Rendering/ComponentRegistry.h"
#include "JobKernels/Rendering/KernelSpan.h"
#include "Tests/JobKernels/Support/KernelBuildTest.h"
#include "Tests/JobKernels/Support/RenderingHostState.h"

namespace jobkernels::testing
{
namespace
{

// Registers component keys and archetype masks through the kernels and inspects the registry they
// fill. SetUp assembles that registry from the fixture's slot counters, vectors and host maps, so
// tests can read the results directly. Register turns keys into component indices, which are also
// bit positions in a mask. WholeSet and the per-item test turn masks into archetype ids, creating
// an archetype the first time a mask appears. The links run both ways: an archetype lists its
// components, and a registered component lists its archetypes.
class ComponentRegistryJobsTest : public KernelBuildTest
{
protected:
    void SetUp() override
    {
        KernelBuildTest::SetUp();
        // A skip raised in the base SetUp returns from that function alone, so this one has to
        // stop by itself before it uses the bed.
        if (IsSkipped())
            return;
        const int32_t threads = m_Bed->Host().Scheduler().ThreadIndexCount();
        m_KeyMap = std::make_unique<HostMap<int32_t, uint16_t>>(m_Bed->Allocator(), 16, threads);
        m_MaskMap = std::make_unique<HostMap<uint64_t, uint16_t>>(m_Bed->Allocator(), 4, threads);
        m_IdMap = std::make_unique<HostMap<uint16_t, uint64_t>>(m_Bed->Allocator(), 4, threads);
        // Empty vectors still carry an allocator handle, because the kernels use it when they
        // first grow them.
        const UnsafeVector empty = {nullptr, 0, 0, kLongLived, 0};
        m_Components = empty;
        m_Archetypes = empty;
        m_Registry.componentSlots = FreeSlotTable{&m_Counters[0], {0xA5A5A5A5u, 0xA5A5A5A5u}, empty, empty};
        m_Registry.archetypeSlots = FreeSlotTable{&m_Counters[1], {0xA5A5A5A5u, 0xA5A5A5A5u}, empty, empty};
        // The registry points at the fixture's vectors, so growth done by a kernel shows up in
        // m_Components and m_Archetypes. The maps below are copied as handles that refer to the
        // same map data.
        m_Registry.components = &m_Components;
        m_Registry.archetypes = &m_Archetypes;
        m_Registry.keyToComponent = *m_KeyMap->Handle();
        m_Registry.maskToArchetype = *m_MaskMap->Handle();
        m_Registry.archetypeToMask = *m_IdMap->Handle();
    }

    void TearDown() override
    {
        KernelBuildTest::TearDown();
        // The bed is null if the test was skipped. Otherwise this releases in one sweep the
        // long-lived storage that the kernels allocated for the vectors and their nested lists.
        if (m_Bed)
            m_Bed->Allocator().ReleaseAll(BuiltinAllocator::LongLived);
    }

    // Returns the mask; outputs land in m_Out.
    uint64_t Register(std::vector<int32_t> keys)
    {
        std::vector<ComponentDescriptor> in;
        for (int32_t key : keys)
        {
            ComponentDescriptor d{};
            // Distinct marker values show whether the kernel copies the descriptor fields it does
            // not interpret.
            d.hostWords0[0] = 0x11;
            d.hostWords1[1] = 0x22;
            d.hostWord2 = 0x33;
            d.hostWords3[0] = 0x44;
            d.hostWord4 = 0x55;
            d.key = key;
            d.value = key * 2;
            in.push_back(d);
        }
        // Sized before its data pointer is taken, because the kernel writes one descriptor per
        // input through that raw pointer.
        m_Out.assign(in.size(), ComponentDescriptor{});
        KernelSpan<const ComponentDescriptor> view = {in.data(), int32_t(in.size()), 0};
        ComponentDescriptor* out = m_Out.data();
        ComponentRegistry* registry = &m_Registry;
        // Starts with all bits set, so a result such as 0xF proves that the kernel overwrites the
        // mask and does not merely add bits.
        uint64_t mask = ~0ull;
        uint64_t* result =
            m_Bed->Direct<signatures::RegisterComponents>(KernelId::RegisterComponents)(&registry, &view, &out, &mask);
        // The kernel returns the address of the caller's mask, not the mask itself.
        EXPECT_EQ(result, &mask);
        return mask;
    }

    int16_t WholeSet(uint32_t hasIndex, uint32_t wantsProbes, uint64_t callerMask)
    {
        // A whole set has no sub-items, so the list is null with a count of 0. The 0 passed after
        // the caller mask below selects this mode, and one id is written.
        RendererComponentData data{nullptr, 0, 0, hasIndex, wantsProbes};
        int16_t out = -1;
        int16_t* outPointer = &out;
        ComponentRegistry* registry = &m_Registry;
        const uint64_t result = m_Bed->Direct<signatures::RegisterArchetypes>(KernelId::RegisterArchetypes)(
            &registry, &m_Type, &data, &callerMask, 0, &outPointer);
        // The id comes back zero-extended. Converting through uint16_t first keeps a negative id
        // from being sign-extended: -1 must compare as 0xFFFF.
        EXPECT_EQ(result, uint64_t(uint16_t(out)));
        return out;
    }

    std::vector<uint16_t> ArchetypeComponents(int16_t id)
    {
        // The archetype vector stores pointers to lists, with the id as index. A list starts with
        // 64 bytes of 2-byte indices, hence the capacity of 32.
        const UnsafeVector* list = static_cast<UnsafeVector**>(m_Archetypes.pointer)[id];
        EXPECT_EQ(list->capacity, 32);
        const auto* data = static_cast<const uint16_t*>(list->pointer);
        return std::vector<uint16_t>(data, data + list->length);
    }

    std::vector<uint16_t> ArchetypesOf(int32_t component)
    {
        // Component entries are stored by value, so this reference would dangle once registration
        // grows the vector. The list is therefore returned as a copy.
        const ComponentEntry& entry = static_cast<const ComponentEntry*>(m_Components.pointer)[component];
        const auto* data = static_cast<const uint16_t*>(entry.archetypes.pointer);
        return std::vector<uint16_t>(data, data + entry.archetypes.length);
    }

    std::unique_ptr<HostMap<int32_t, uint16_t>> m_KeyMap;
    std::unique_ptr<HostMap<uint64_t, uint16_t>> m_MaskMap;
    std::unique_ptr<HostMap<uint16_t, uint64_t>> m_IdMap;
    FreeSlotCounters m_Counters[2]{};
    UnsafeVector m_Components{}, m_Archetypes{};
    ComponentRegistry m_Registry{};
    // Component 5 contributes bit 0x20 for probes and component 6 bit 0x40 for a probe index. 0x1
    // is the base mask added to the archetypes, and 0x100 is added for items whose renderer flags
    // contain 0x800.
    RendererTypeInfo m_Type{5, 6, {}, 0x1, 0x100};
    std::vector<ComponentDescriptor> m_Out;
};

TEST_P(ComponentRegistryJobsTest, KeysKeepTheirIndexAcrossCallsAndSetTheirMaskBits)
{
    EXPECT_EQ(Register({70, 71, 72, 73}), 0xFu);
    // Key 73 has index 3 and key 70 index 0, so the mask is 8 + 1 = 9. The repeated 73 sets the
    // same bit again.
    EXPECT_EQ(Register({73, 70, 73}), 0x9u) << "indices 3 and 0";
    // In the output the key is replaced by its index, while the value stays that of the input: 73
    // * 2 = 146.
    EXPECT_EQ(m_Out[0].key, 3);
    EXPECT_EQ(m_Out[1].key, 0);
    EXPECT_EQ(m_Out[2].key, 3);
    EXPECT_EQ(m_Out[0].value, 146);
    EXPECT_EQ(m_Out[0].hostWords0[0], 0x11u);
    EXPECT_EQ(m_Out[0].hostWords1[1], 0x22u);
    EXPECT_EQ(m_Out[0].hostWord2, 0x33u);
    EXPECT_EQ(m_Out[0].hostWords3[0], 0x44u);
    EXPECT_EQ(m_Out[0].hostWord4, 0x55u);
    EXPECT_EQ(m_Components.length, 4);
    const ComponentEntry& entry = static_cast<const ComponentEntry*>(m_Components.pointer)[2];
    EXPECT_EQ(entry.key, 72);
    EXPECT_EQ(entry.value, 144);
    EXPECT_EQ(entry.registered, 1);
    // The archetype list gets its storage at registration, before any archetype refers to the
    // component.
    EXPECT_EQ(entry.archetypes.capacity, 32);
    EXPECT_EQ(entry.archetypes.length, 0);
    EXPECT_EQ(m_KeyMap->Count(), 4);
}

TEST_P(ComponentRegistryJobsTest, ANewMaskGetsOneSortedListAndEachComponentTheNewId)
{
    std::vector<int32_t> keys;
    for (int32_t k = 0; k < 10; ++k)
        keys.push_back(100 + k);
    Register(keys);
    // Without the base bit, the new archetype contains just the components named by the caller.
    m_Type.baseMask = 0;
    // Bits 9, 1 and 4 make 0x212. The list comes out ascending, whatever order they are written in
    // here.
    const int16_t id = WholeSet(0, 0, (1u << 9) | (1u << 1) | (1u << 4));
    EXPECT_EQ(ArchetypeComponents(id), (std::vector<uint16_t>{1, 4, 9}));
    for (int32_t c : {1, 4, 9})
        EXPECT_EQ(ArchetypesOf(c), (std::vector<uint16_t>{uint16_t(id)})) << c;
    EXPECT_TRUE(ArchetypesOf(0).empty());

    EXPECT_EQ(WholeSet(0, 0, (1u << 9) | (1u << 1) | (1u << 4)), id) << "the same mask, the same archetype";
    EXPECT_EQ(m_Archetypes.length, 1);
    // Archetypes are stored as 8-byte pointers, so the first 64 bytes hold 8 of them.
    EXPECT_EQ(m_Archetypes.capacity, 8);
    EXPECT_EQ(m_MaskMap->Count(), 1);
    m_IdMap->ForEach(
        [&](uint16_t key, uint64_t mask)
        {
            EXPECT_EQ(key, uint16_t(id));
            EXPECT_EQ(mask, 0x212u);
        });
}

TEST_P(ComponentRegistryJobsTest, MaskBitsOfUnregisteredComponentsGetNoArchetypeList)
{
    Register({1, 2});
    const int16_t id = WholeSet(0, 0, 1ull << 40);
    // Bit 0 comes from the base mask. Component 40 has no entry, yet the archetype still lists it;
    // only the link back from the component is left out.
    EXPECT_EQ(ArchetypeComponents(id), (std::vector<uint16_t>{0, 40}));
    EXPECT_EQ(ArchetypesOf(0), (std::vector<uint16_t>{uint16_t(id)}));
    EXPECT_EQ(m_Components.length, 2);
}

TEST_P(ComponentRegistryJobsTest, WholeSetsAddTheIndexComponentBeforeTheProbeComponent)
{
    struct Case
    {
        uint32_t hasIndex;
        uint32_t wantsProbes;
        uint64_t mask;
    };
    // An index wins over probes: {1, 1} gives 0x1 + 0x40, while {0, 1} gives 0x1 + 0x20. In {2, 0}
    // the low bit of hasIndex is clear, so it counts as no index and must find the archetype of
    // {0, 0}.
    const Case cases[] = {{0, 0, 0x1}, {1, 1, 0x41}, {0, 1, 0x21}, {2, 0, 0x1}};
    std::map<uint64_t, int16_t> idOfMask;
    for (const Case& c : cases)
    {
        const int16_t id = WholeSet(c.hasIndex, c.wantsProbes, 0);
        if (idOfMask.count(c.mask) != 0)
        {
            EXPECT_EQ(idOfMask[c.mask], id);
        }
        idOfMask[c.mask] = id;
        uint64_t mask = 0;
        for (uint16_t bit : ArchetypeComponents(id))
            mask |= 1ull << bit;
        EXPECT_EQ(mask, c.mask) << c.hasIndex << c.wantsProbes;
    }
    // Four cases yield three distinct masks, so three archetypes exist.
    EXPECT_EQ(m_Archetypes.length, 3);
}

TEST_P(ComponentRegistryJobsTest, PerItemMasksFollowProbeIndicesFlagsAndTheirDefault)
{
    // Places the renderer flags in the upper half of the packed 64-bit value.
    auto flags = [](uint16_t renderer) { return InstancePackedFlags{uint64_t(renderer) << 32}; };
    std::vector<InstancePackedFlags> flagsA = {flags(0x10), flags(0x30), flags(0x810)};
    std::vector<int16_t> probesA = {0, -1, -1};
    std::vector<InstancePackedFlags> flagsB = {flags(0x10)};
    std::vector<int16_t> probesB = {-1};
    // The empty middle sub-item has null arrays and takes no output slot, so the single item of
    // the last one lands in out[3].
    std::vector<RendererSubItems> subItems = {
        {3, 0, flagsA.data(), probesA.data()}, {0, 0, nullptr, nullptr}, {1, 0, flagsB.data(), probesB.data()}};
    struct Case
    {
        const char* name;
        uint32_t fieldMask;
        std::vector<uint64_t> masks;
    };
    const Case cases[] = {
        {"flags and probe indices", kFieldFlags | kFieldProbeIndex, {0x41, 0x1, 0x121, 0x21}},
        {"flags only", kFieldFlags, {0x21, 0x1, 0x121, 0x21}},
        {"neither: the default flags want no probes", 0, {0x1, 0x1, 0x1, 0x1}},
        {"probe indices only", kFieldProbeIndex, {0x41, 0x1, 0x1, 0x1}},
    };
    for (const Case& c : cases)
    {
        // The two trailing ones would add components to a whole set. In per-item mode they have no
        // effect, as the case without fields expects plain 0x1.
        RendererComponentData data{subItems.data(), 3, c.fieldMask, 1, 1};
        // Four items are written, and the fifth slot keeps its -9 unless the kernel writes too
        // far.
        std::vector<int16_t> out(5, -9);
        int16_t* outPointer = out.data();
        uint64_t callerMask = 0x8000;
        ComponentRegistry* registry = &m_Registry;
        m_Bed->Direct<signatures::RegisterArchetypes>(KernelId::RegisterArchetypes)(&registry, &m_Type, &data,
                                                                                    &callerMask, 1, &outPointer);
        EXPECT_EQ(out[4], -9) << c.name;
        for (size_t i = 0; i < c.masks.size(); ++i)
        {
            uint64_t mask = 0;
            for (uint16_t bit : ArchetypeComponents(out[i]))
                mask |= 1ull << bit;
            // The caller's 0x8000 is combined with each item's own mask.
            EXPECT_EQ(mask, c.masks[i] | 0x8000) << c.name << ", item " << i;
        }
    }
}

// TEST_P bodies run only once they are instantiated; this line creates a run for each build.
INSTANTIATE_FOR_BOTH_BUILDS(ComponentRegistryJobsTest);

} // namespace
} // namespace jobkernels::testing
