#pragma once
// A generated scene for the culling kernels: an instance store of rows with random bounds, flags,
// layers, tags, LOD groups and meshes (the mesh map is the host's concurrent map), a camera pass
// and a four-split shadow pass whose planes, spheres and packets come from PrepareCullingContext.
// CullReference is the plain scalar reading of the culling rules that the kernel is held to.
#include <cstdint>
#include <memory>
#include <vector>

#include "JobKernels/Rendering/InstanceCulling.h"
#include "JobKernels/Rendering/MeshRecord.h"
#include "Tests/JobKernels/Support/RenderingHostState.h"
#include "Tools/KernelTestBed/KernelTestBed.h"

namespace jobkernels::testing
{

// The bytes a pass leaves, indexed by slot (results) and by row (mesh-LOD state).
struct CullingOutput
{
    std::vector<uint8_t> visibility, meshLod, fade, currentMeshLod, fadeState;
    CullingCounters counters{};
    bool operator==(const CullingOutput& other) const;
};

class CullingScene
{
public:
    // Rows are stored with a shuffled row-to-slot map, shuffled as a whole or, with a slot window,
    // only within consecutive windows of that many slots (as a store filled in order keeps them);
    // seed picks everything.
    CullingScene(kernelhost::TrackingAllocator& allocator, int32_t rowCount, uint32_t seed, int32_t slotWindow = 0);
    CullingScene(const CullingScene&) = delete;
    CullingScene& operator=(const CullingScene&) = delete;

    int32_t RowCount() const { return m_RowCount; }
    InstanceStore& Store() { return m_Store; }
    std::vector<LodGroupCullRecord>& LodGroups() { return m_LodGroups; }
    HostMap<uint64_t, MeshRecord>& Meshes() { return *m_Meshes; }

    // A camera pass over the scene's six camera planes, or the four-split shadow pass of a
    // directional light; the setup's context vectors are prepared through the bed's dispatcher.
    CullingPassSetup CameraPass(KernelTestBed& bed);
    CullingPassSetup ShadowPass(KernelTestBed& bed);

    // Fresh output arrays (results filled with fill, mesh-LOD state 255), wired into setup.
    void ResetOutput(CullingPassSetup* setup, uint8_t fill = 0xA5);
    const CullingOutput& Output() const { return m_Output; }
    CullingOutput& Output() { return m_Output; }

    // Runs CullInstancesJob over every row; false when the host saw an error.
    bool Run(KernelTestBed& bed, const CullingPassSetup& setup, int32_t batchSize = 64);

private:
    CullingPassSetup BaseSetup();
    void Prepare(KernelTestBed& bed, const CullingViewParams& params, CullingPassSetup* setup);

    int32_t m_RowCount;
    std::vector<int32_t> m_RowToSlot, m_LodGroupIndex;
    std::vector<uint64_t> m_MeshIds;
    std::vector<MeshLodSettings> m_MeshLodSettings;
    std::vector<InstancePackedFlags> m_Flags;
    std::vector<int16_t> m_ProbeIndex;
    std::vector<uint8_t> m_LodMask;
    std::vector<AABB> m_WorldBounds;
    std::vector<uint64_t> m_PreviousChanged, m_Renderer;
    std::vector<LodGroupCullRecord> m_LodGroups;
    UnsafeVector m_LodGroupVector{};
    std::unique_ptr<HostMap<uint64_t, MeshRecord>> m_Meshes;
    std::vector<CullingPlane> m_Planes;
    std::vector<CullingSplitRecord> m_Splits;
    // PrepareCullingContext's outputs, copied out so that the vectors can be released at once.
    std::vector<SoaPlanes4> m_Packets;
    std::vector<int32_t> m_PacketCounts;
    std::vector<CullingPlane> m_Receivers;
    std::vector<SplitSphere> m_Spheres;
    CullingOutput m_Output;
    InstanceStore m_Store{};
};

// The kernel's rules row by row, in plain scalar code, on a copy of the output.
CullingOutput CullReference(const CullingPassSetup& setup, const CullingOutput& before);

} // namespace jobkernels::testing
