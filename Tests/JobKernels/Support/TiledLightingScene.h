#pragma once
// Generated tiled-lighting passes for the light kernels' tests and benchmarks: one or two views
// over a shared list of lights and probe boxes, the job records of the five kernels filled as
// the host fills them, the chains run through a kernel test bed, and the brute-force references
// (points sampled inside every volume, masks and bins recomputed from the kernels' own spans
// and depth ranges).
#include <cstdint>
#include <random>
#include <vector>

#include "JobKernels/Rendering/LightDepthRange.h"
#include "JobKernels/Rendering/LightTileRasterization.h"
#include "JobKernels/Rendering/TileLightMasks.h"
#include "Tools/KernelTestBed/KernelTestBed.h"

namespace jobkernels::testing
{

struct Vec3
{
    double x;
    double y;
    double z;
};

// A camera: world to view matrix (four columns) and its inverse's parts for sampling.
struct SceneView
{
    float matrix[16];
};

struct SceneSettings
{
    int32_t tilesPerRow = 16;
    int32_t tileRows = 9;
    int32_t viewCount = 1;
    bool orthographic = false;
    float nearDepth = 0.3f;
    float farDepth = 60.0f;
    float halfWidth = 0.8f; // tan of the half field of view in x (or half width, orthographic)
    float halfHeight = 0.45f;
    int32_t binCount = 200;
    bool linearBins = false;
    bool rotatedBoxes = true;
};

class TiledLightingScene
{
public:
    explicit TiledLightingScene(const SceneSettings& settings);

    // A random pass: lights of every type and probe boxes spread through the view volumes.
    void Generate(uint32_t seed, int32_t lightCount, int32_t boxCount);
    // Adds items by hand; positions and directions are in world space (view 0 is the identity).
    void AddPointLight(Vec3 position, float range);
    void AddSpotLight(Vec3 position, Vec3 direction, float range, float angleDegrees);
    void AddLight(const TiledLight& light) { m_Lights.push_back(light); }
    void AddBox(Vec3 center, Vec3 extents, const float rotation[4]);

    // Run the chains: the depth ranges then the bins; the rasterization then the masks. False when a
    // kernel aborted or misused the host.
    bool RunDepthRanges(KernelTestBed& bed);
    bool RunBins(KernelTestBed& bed);
    bool RunRasterization(KernelTestBed& bed);
    bool RunMasks(KernelTestBed& bed);
    bool RunAll(KernelTestBed& bed);

    const SceneSettings& Settings() const { return m_Settings; }
    int32_t LightCount() const { return int32_t(m_Lights.size()); }
    int32_t BoxCount() const { return int32_t(m_Boxes.size()); }
    int32_t ItemsPerView() const { return LightCount() + BoxCount(); }
    int32_t WordsPerTile() const { return (ItemsPerView() + 31) / 32; }
    int32_t RowsPerItem() const { return m_Settings.tileRows + 1; }
    const std::vector<TiledLight>& Lights() const { return m_Lights; }
    std::vector<TiledLight>& Lights() { return m_Lights; }
    const std::vector<TiledProbeBox>& Boxes() const { return m_Boxes; }
    const float* ViewMatrix(int32_t view) const { return m_Views[view].matrix; }

    // Outputs, as the kernels left them.
    const std::vector<DepthRange>& DepthRanges() const { return m_DepthRanges; }
    const std::vector<TileRowRange>& RowRanges() const { return m_RowRanges; }
    const std::vector<uint32_t>& MaskWords() const { return m_MaskWords; }
    const std::vector<uint32_t>& BinWords() const { return m_BinWords; }
    const TileRowRange* Block(int32_t view, int32_t item) const
    {
        return &m_RowRanges[size_t(view * ItemsPerView() + item) * RowsPerItem()];
    }
    // The depth range of item j of a view in the binning job's layout.
    DepthRange RangeOf(int32_t view, int32_t item) const;

    // Points inside item j's volume (in world space), shrunk a hair inside its outline.
    std::vector<Vec3> SampleInside(int32_t item, int count, uint32_t seed) const;
    Vec3 ToView(int32_t view, Vec3 world) const;
    double DepthOf(int32_t view, Vec3 world) const { return -ToView(view, world).z; }
    // The tile of a view-space point (column, row), possibly off screen.
    void TileOf(int32_t view, Vec3 viewPoint, int32_t* column, int32_t* row) const;
    int32_t BinOf(double depth) const;
    bool MaskBit(int32_t view, int32_t row, int32_t column, int32_t item) const;
    bool BinBit(int32_t view, int32_t bin, int32_t item) const;
    uint32_t BinHeader(int32_t view, int32_t bin, int32_t word) const;

    // Masks and bins recomputed from the kernels' spans and depth ranges.
    std::vector<uint32_t> ReferenceMasks() const;
    std::vector<uint32_t> ReferenceBins() const;

    RasterizeLightTilesJobData RasterizeJob();
    float BinScale() const;
    float BinBias() const;

private:
    SceneSettings m_Settings;
    SceneView m_Views[2];
    std::vector<TiledLight> m_Lights;
    std::vector<TiledProbeBox> m_Boxes;
    std::vector<DepthRange> m_DepthRanges; // lights of all views, then boxes of all views
    std::vector<TileRowRange> m_RowRanges;
    std::vector<uint32_t> m_MaskWords;
    std::vector<uint32_t> m_BinWords;
};

// Spots placed where the pieces of a spot's outline matter: wide and narrow cones, axes along and
// across the view axes, apexes near the eye and beyond the far depth, cones crossing the near and
// far planes, the eye inside a cone.
void AddSpotsOfEveryShape(TiledLightingScene& scene, uint32_t seed, bool orthographic);
// Lights with NaN and infinite angles, ranges and positions, all around (1.3, 0.7, -10): spots with
// angles NaN, +infinity, -infinity (items 0 to 2), infinite ranges (3, 4), a NaN position (5), a
// NaN axis (6), and a point light of infinite range (7).
void AddNonFiniteLights(TiledLightingScene& scene);

// Runs one parallel-for kernel over itemCount items; false when it aborted or misused the host.
bool RunKernel(KernelTestBed& bed, KernelId kernel, void* jobData, int32_t itemCount, int32_t batchSize = 7);

} // namespace jobkernels::testing
