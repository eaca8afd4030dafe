/*
 * Builds a scene of lights and probe boxes, runs the four tiled-lighting kernels over it and
 * recomputes their masks and bins with plain loops for comparison. Items are added first, since
 * every output is sized from the item counts; item indices run over the lights, then the boxes.
 * Depth ranges feed the bins and row spans feed the masks, so RunDepthRanges comes before RunBins
 * and RunRasterization before RunMasks. The reference functions start from those same ranges and
 * spans, while SampleInside, ToView, TileOf and BinOf give a geometric check that does not depend
 * on them.
 */
#include "Tests/JobKernels/Support/TiledLightingScene.h"

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "Tests/JobKernels/Support/KernelMathBuilds.h"

namespace jobkernels::testing
{

namespace
{

constexpr double kPi = 3.14159265358979323846;

Vec3 Add(Vec3 a, Vec3 b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}

Vec3 Scale(Vec3 a, double s)
{
    return {a.x * s, a.y * s, a.z * s};
}

double Dot(Vec3 a, Vec3 b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

Vec3 Cross(Vec3 a, Vec3 b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// A zero vector comes back as NaN in each component (0 times infinity). SampleInside counts on
// this to detect a cross product that vanished.
Vec3 Normalize(Vec3 a)
{
    return Scale(a, 1.0 / std::sqrt(Dot(a, a)));
}

// Expects a unit quaternion in x, y, z, w order and computes v + w*t + axis x t with t = 2 * (axis
// x v), which avoids building a matrix. For a quarter turn about z, q = (0, 0, 0.707, 0.707) and v
// = (1, 0, 0) give t = (0, 1.414, 0), and the sum is (0, 1, 0).
Vec3 RotateByQuaternion(const float q[4], Vec3 v)
{
    const Vec3 axis = {q[0], q[1], q[2]};
    const Vec3 t = Scale(Cross(axis, v), 2.0);
    return Add(Add(v, Scale(t, q[3])), Cross(axis, t));
}

// The world-to-view matrix of a camera at position, turned by yaw about the y axis.
void CameraMatrix(double yaw, Vec3 position, float* m)
{
    const double c = std::cos(yaw);
    const double s = std::sin(yaw);
    // Camera axes in world space: right (c, 0, -s), up (0, 1, 0), back (s, 0, c).
    const Vec3 axes[3] = {{c, 0, -s}, {0, 1, 0}, {s, 0, c}};
    std::memset(m, 0, 16 * sizeof(float));
    // The matrix is column-major, element (row, col) at m[col * 4 + row], with the camera axes as
    // its rows. The last column is minus the position projected on each axis, so the camera's own
    // position maps to the origin. The third axis points backwards, which is why points in front
    // have negative z and depth is -z everywhere below.
    for (int row = 0; row < 3; ++row)
    {
        m[0 * 4 + row] = float(row == 0 ? axes[0].x : (row == 1 ? axes[1].x : axes[2].x));
        m[1 * 4 + row] = float(row == 0 ? axes[0].y : (row == 1 ? axes[1].y : axes[2].y));
        m[2 * 4 + row] = float(row == 0 ? axes[0].z : (row == 1 ? axes[1].z : axes[2].z));
        m[3 * 4 + row] = float(-Dot(axes[row], position));
    }
    m[15] = 1.0f;
}

// Normalizing three independent normal deviates gives directions spread evenly over the sphere;
// normalizing a point drawn from a cube would crowd them towards its corners.
Vec3 RandomUnit(std::mt19937& random)
{
    std::normal_distribution<double> normal;
    return Normalize({normal(random), normal(random), normal(random)});
}

} // namespace

// Succeeds only if no job aborted and the host recorded no errors. jobData must stay alive for the
// whole call, which the callers ensure by keeping the job struct on their stack.
bool RunKernel(KernelTestBed& bed, KernelId kernel, void* jobData, int32_t itemCount, int32_t batchSize)
{
    const auto outcome = bed.Host().RunParallelFor(
        bed.Job(kernel), {.jobData = jobData, .itemCount = itemCount, .batchSize = batchSize});
    for (const auto& job : outcome.jobs)
        if (job.aborted)
            return false;
    return outcome.errors.empty();
}

// Both cameras are set up even when viewCount is 1, because the job structs copy two matrices
// regardless. View 0 is the identity, so world space and its view space coincide; Generate relies
// on this when it places items by depth.
TiledLightingScene::TiledLightingScene(const SceneSettings& settings) : m_Settings(settings)
{
    CameraMatrix(0.0, {0, 0, 0}, m_Views[0].matrix);
    CameraMatrix(0.35, {1.5, 0.3, 2.0}, m_Views[1].matrix);
}

void TiledLightingScene::AddPointLight(Vec3 position, float range)
{
    TiledLight light = {};
    light.type = kPointLight;
    light.position[0] = float(position.x);
    light.position[1] = float(position.y);
    light.position[2] = float(position.z);
    light.direction[2] = -1.0f;
    light.range = range;
    m_Lights.push_back(light);
}

// The direction may have any nonzero length, as it is normalized here; a zero one is stored as
// NaN. angleDegrees is the full opening angle of the cone, not the half angle.
void TiledLightingScene::AddSpotLight(Vec3 position, Vec3 direction, float range, float angleDegrees)
{
    TiledLight light = {};
    light.type = kSpotLight;
    const Vec3 axis = Normalize(direction);
    light.position[0] = float(position.x);
    light.position[1] = float(position.y);
    light.position[2] = float(position.z);
    light.direction[0] = float(axis.x);
    light.direction[1] = float(axis.y);
    light.direction[2] = float(axis.z);
    light.range = range;
    light.spotAngle = angleDegrees;
    m_Lights.push_back(light);
}

// q must be a unit quaternion, and extents are half sizes: the box reaches from center - extents
// to center + extents along its own axes. The rotation is stored even when the scene's
// rotatedBoxes setting is off; SampleInside then treats the box as axis-aligned.
void TiledLightingScene::AddBox(Vec3 center, Vec3 extents, const float q[4])
{
    TiledProbeBox box = {};
    box.center[0] = float(center.x);
    box.center[1] = float(center.y);
    box.center[2] = float(center.z);
    box.extents[0] = float(extents.x);
    box.extents[1] = float(extents.y);
    box.extents[2] = float(extents.z);
    // The rotation as a matrix, columns the rotated axes, placed at the center.
    const Vec3 axes[3] = {RotateByQuaternion(q, {1, 0, 0}), RotateByQuaternion(q, {0, 1, 0}),
                          RotateByQuaternion(q, {0, 0, 1})};
    for (int col = 0; col < 3; ++col)
    {
        box.transform[col * 4 + 0] = float(axes[col].x);
        box.transform[col * 4 + 1] = float(axes[col].y);
        box.transform[col * 4 + 2] = float(axes[col].z);
    }
    box.transform[12] = box.center[0];
    box.transform[13] = box.center[1];
    box.transform[14] = box.center[2];
    box.transform[15] = 1.0f;
    m_Boxes.push_back(box);
}

void TiledLightingScene::Generate(uint32_t seed, int32_t lightCount, int32_t boxCount)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto somewhereInView = [&]()
    {
        // The product of two uniform numbers favours small values, so items gather near the
        // camera: depths run from 0.5 to 45.5 but average about 11.75. The factor 1.3 below lets
        // centers fall up to 30% outside the view's edges, so that items crossing the border or
        // wholly outside also occur.
        const double depth = 0.5 + 45.0 * unit(random) * unit(random);
        const double x = (unit(random) * 2 - 1) * depth * m_Settings.halfWidth * 1.3;
        const double y = (unit(random) * 2 - 1) * depth * m_Settings.halfHeight * 1.3;
        return Vec3{x, y, -depth};
    };
    for (int32_t i = 0; i < lightCount; ++i)
    {
        const Vec3 position = somewhereInView();
        const float range = float(0.3 + 7.0 * unit(random));
        // One draw picks the kind: 45% spots, 45% points, and 5% each for types 1 and 3.
        const double kind = unit(random);
        if (kind < 0.45)
            AddSpotLight(position, RandomUnit(random), range, float(5.0 + 170.0 * unit(random)));
        else if (kind < 0.9)
            AddPointLight(position, range);
        else
        {
            // Added as a point light first so that its other fields hold ordinary values; only the
            // type then sets it apart. SampleInside returns no points for such a light, but it
            // still takes up an item index.
            AddPointLight(position, range);
            m_Lights.back().type = kind < 0.95 ? 1 : 3; // kinds the tiled lighting ignores
        }
    }
    for (int32_t i = 0; i < boxCount; ++i)
    {
        const Vec3 axis = RandomUnit(random);
        const double angle = kPi * unit(random);
        // A quaternion holds the sine and cosine of half the rotation angle. With angles from 0 up
        // to pi, w does not go negative, which matches the sign SampleInside picks when it
        // recovers the rotation.
        const float q[4] = {float(axis.x * std::sin(angle / 2)), float(axis.y * std::sin(angle / 2)),
                            float(axis.z * std::sin(angle / 2)), float(std::cos(angle / 2))};
        AddBox(somewhereInView(), {0.2 + 3 * unit(random), 0.2 + 3 * unit(random), 0.2 + 3 * unit(random)}, q);
    }
}

bool TiledLightingScene::RunDepthRanges(KernelTestBed& bed)
{
    const int32_t views = m_Settings.viewCount;
    // The fill has near above far, which ReferenceBins treats as an empty range. The array holds
    // the lights of all views, then the boxes of all views, rather than one block per view;
    // RangeOf undoes this layout.
    m_DepthRanges.assign(size_t(views) * ItemsPerView(), DepthRange{-1.0f, -2.0f});
    LightDepthRangeJobData lights = {};
    ProbeDepthRangeJobData boxes = {};
    for (int32_t v = 0; v < 2; ++v)
    {
        std::memcpy(lights.views[v], m_Views[v].matrix, sizeof(lights.views[v]));
        std::memcpy(boxes.views[v], m_Views[v].matrix, sizeof(boxes.views[v]));
    }
    lights.lights = m_Lights.data();
    lights.lightCount = LightCount();
    lights.output = m_DepthRanges.data();
    lights.nearClamp = m_Settings.nearDepth;
    const bool lightsRan = RunKernel(bed, KernelId::LightDepthRangeJob, &lights, views * LightCount());
    boxes.boxes = m_Boxes.data();
    boxes.boxCount = BoxCount();
    boxes.rotated = m_Settings.rotatedBoxes ? 1 : 0;
    boxes.output = m_DepthRanges.data() + size_t(views) * LightCount();
    boxes.nearClamp = m_Settings.nearDepth;
    // The box kernel stands on the left of && so that it runs even if the light kernel failed.
    return RunKernel(bed, KernelId::ProbeDepthRangeJob, &boxes, views * BoxCount()) && lightsRan;
}

// With BinBias, maps the near depth to 0 and the far depth to binCount, linearly in depth or in
// log2 of depth. With logarithmic bins, near 0.5, far 64 and 14 bins, the logs span -1 to 6, so
// the scale is 2 and the bias 2: depth 4 gives 2 * 2 + 2 = bin 6. The logarithmic form needs a
// near depth above zero.
float TiledLightingScene::BinScale() const
{
    const double n = m_Settings.nearDepth;
    const double f = m_Settings.farDepth;
    return float(m_Settings.linearBins ? m_Settings.binCount / (f - n)
                                       : m_Settings.binCount / (std::log2(f) - std::log2(n)));
}

float TiledLightingScene::BinBias() const
{
    const double n = m_Settings.nearDepth;
    return -float(m_Settings.linearBins ? n : std::log2(n)) * BinScale();
}

bool TiledLightingScene::RunBins(KernelTestBed& bed)
{
    // Rounded up, so a last block that is only partly filled still gets a job item.
    const int32_t blocks = (m_Settings.binCount + kBinsPerBlock - 1) / kBinsPerBlock;
    // Each bin is two header words followed by one bit per item. The words start at zero, while
    // ReferenceBins expects kEmptyZBinHeaderWord in the headers of bins no item touches, so the
    // comparison also shows whether the kernel writes headers for empty bins.
    m_BinWords.assign(size_t(2 + WordsPerTile()) * m_Settings.binCount * m_Settings.viewCount, 0);
    BinLightsByDepthJobData job = {};
    job.binWords = m_BinWords.data();
    job.ranges = m_DepthRanges.data();
    job.scale = BinScale();
    job.bias = BinBias();
    job.binCount = m_Settings.binCount;
    job.wordsPerBin = WordsPerTile();
    job.lightsPerView = LightCount();
    job.extrasPerView = BoxCount();
    job.blocksPerView = blocks;
    job.viewCount = m_Settings.viewCount;
    job.linear = m_Settings.linearBins ? 1 : 0;
    return RunKernel(bed, KernelId::BinLightsByDepthJob, &job, blocks * m_Settings.viewCount, 1);
}

// The job points into the scene's own vectors. Adding items or resizing m_RowRanges afterwards may
// move that storage, so build the job last and use it before changing the scene.
RasterizeLightTilesJobData TiledLightingScene::RasterizeJob()
{
    RasterizeLightTilesJobData job = {};
    job.lights = m_Lights.data();
    job.lightCount = LightCount();
    job.boxes = m_Boxes.data();
    job.rotated = m_Settings.rotatedBoxes ? 1 : 0;
    job.output = m_RowRanges.data();
    job.itemsPerView = ItemsPerView();
    job.rowsPerItem = RowsPerItem();
    for (int32_t v = 0; v < 2; ++v)
    {
        std::memcpy(job.views[v], m_Views[v].matrix, sizeof(job.views[v]));
        job.firstRowY[v] = -m_Settings.halfHeight;
        job.lastRowY[v] = m_Settings.halfHeight;
        // Takes x/depth from -halfWidth..halfWidth to 0..1, and y likewise; multiplying by
        // tileScale then gives tile units. TileOf applies the same mapping in double precision, so
        // the two must change together.
        job.screenTransform[v][0] = 0.5f / m_Settings.halfWidth;
        job.screenTransform[v][1] = 0.5f / m_Settings.halfHeight;
        job.screenTransform[v][2] = 0.5f;
        job.screenTransform[v][3] = 0.5f;
    }
    job.tileScale[0] = float(m_Settings.tilesPerRow);
    job.tileScale[1] = float(m_Settings.tileRows);
    job.rowScale = 1.0f / float(m_Settings.tileRows);
    job.tilesPerRow = m_Settings.tilesPerRow;
    job.tileRows = m_Settings.tileRows;
    job.nearDepth = m_Settings.nearDepth;
    job.farDepth = m_Settings.farDepth;
    job.orthographic = m_Settings.orthographic ? 1 : 0;
    return job;
}

bool TiledLightingScene::RunRasterization(KernelTestBed& bed)
{
    // Filled with a pattern the kernel must overwrite.
    m_RowRanges.assign(size_t(m_Settings.viewCount) * ItemsPerView() * RowsPerItem(), TileRowRange{3, 2});
    // Built after the assign above, because the job captures the address of m_RowRanges' storage.
    RasterizeLightTilesJobData job = RasterizeJob();
    return RunKernel(bed, KernelId::RasterizeLightTilesJob, &job, m_Settings.viewCount * ItemsPerView());
}

bool TiledLightingScene::RunMasks(KernelTestBed& bed)
{
    // One job item below is one row of tiles in one view, and the rows of the views are stacked
    // one after another. The buffer must start at zero, since any bit left over would differ from
    // ReferenceMasks.
    m_MaskWords.assign(size_t(WordsPerTile()) * m_Settings.tilesPerRow * m_Settings.tileRows * m_Settings.viewCount, 0);
    FillTileLightMasksJobData job = {};
    job.ranges = m_RowRanges.data();
    job.maskWords = m_MaskWords.data();
    job.rowsPerItem = RowsPerItem();
    job.itemsPerView = ItemsPerView();
    job.wordsPerTile = WordsPerTile();
    job.tilesPerRow = m_Settings.tilesPerRow;
    job.rowsPerView = m_Settings.tileRows;
    return RunKernel(bed, KernelId::FillTileLightMasksJob, &job, m_Settings.tileRows * m_Settings.viewCount, 3);
}

bool TiledLightingScene::RunAll(KernelTestBed& bed)
{
    // Every step runs even after a failure, so that the outputs stay sized.
    const bool ranges = RunDepthRanges(bed);
    const bool bins = RunBins(bed);
    const bool spans = RunRasterization(bed);
    const bool masks = RunMasks(bed);
    return ranges && bins && spans && masks;
}

// Finds an item in the layout RunDepthRanges writes. With 2 views, 3 lights and 2 boxes, the
// lights take 0..5 and the boxes 6..9, so item 4 (the second box) in view 1 is at 2 * 3 + 1 * 2 +
// 1 = 9.
DepthRange TiledLightingScene::RangeOf(int32_t view, int32_t item) const
{
    if (item < LightCount())
        return m_DepthRanges[size_t(view) * LightCount() + item];
    return m_DepthRanges[size_t(m_Settings.viewCount) * LightCount() + size_t(view) * BoxCount() +
                         (item - LightCount())];
}

// Returns world-space points inside the item, the same ones for the same seed. The result is empty
// for light types other than point and spot and for lights with non-finite values, so callers must
// not expect count points.
std::vector<Vec3> TiledLightingScene::SampleInside(int32_t item, int count, uint32_t seed) const
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Vec3> points;
    // Shrinks every volume slightly, so that rounding in the kernels' single-precision math does
    // not put a sample on the wrong side of the outline.
    constexpr double kInside = 0.998;
    if (item >= LightCount())
    {
        const TiledProbeBox& box = m_Boxes[item - LightCount()];
        const float identity[4] = {0, 0, 0, 1};
        const float* q = identity;
        float rotation[4];
        if (m_Settings.rotatedBoxes)
        {
            // The rotation the box was made with: its transform's columns are the rotated axes.
            const float* m = box.transform;
            const double trace = m[0] + m[5] + m[10];
            // The diagonal gives the size of each quaternion component, and the max with 0 keeps a
            // slightly negative rounding result out of the square root. For a quarter turn about z
            // the diagonal is (0, 0, 1), so w = z = sqrt(2) / 2 and x = y = 0.
            const double w = std::sqrt(std::max(0.0, 1.0 + trace)) / 2;
            double x = std::sqrt(std::max(0.0, 1.0 + m[0] - m[5] - m[10])) / 2;
            double y = std::sqrt(std::max(0.0, 1.0 - m[0] + m[5] - m[10])) / 2;
            double z = std::sqrt(std::max(0.0, 1.0 - m[0] - m[5] + m[10])) / 2;
            // Taking w as non-negative loses nothing, as q and -q are the same rotation. The signs
            // of x, y and z then follow from differences of opposite off-diagonal elements, which
            // equal 4wx, 4wy and 4wz.
            x = std::copysign(x, m[6] - m[9]);
            y = std::copysign(y, m[8] - m[2]);
            z = std::copysign(z, m[1] - m[4]);
            rotation[0] = float(x);
            rotation[1] = float(y);
            rotation[2] = float(z);
            rotation[3] = float(w);
            q = rotation;
        }
        for (int i = 0; i < count; ++i)
        {
            // Half the points on the faces, where the outline is.
            Vec3 s = {unit(random) * 2 - 1, unit(random) * 2 - 1, unit(random) * 2 - 1};
            if (i % 2)
            {
                // Odd points are pushed to a face, with i % 3 choosing the axis: i = 1 snaps y, 3
                // snaps x and 5 snaps z. The sign of the drawn coordinate decides between the two
                // opposite faces.
                double* axis = i % 3 == 0 ? &s.x : (i % 3 == 1 ? &s.y : &s.z);
                *axis = *axis < 0 ? -1.0 : 1.0;
            }
            const Vec3 offset = {s.x * box.extents[0] * kInside, s.y * box.extents[1] * kInside,
                                 s.z * box.extents[2] * kInside};
            points.push_back(Add({box.center[0], box.center[1], box.center[2]}, RotateByQuaternion(q, offset)));
        }
        return points;
    }
    const TiledLight& light = m_Lights[item];
    if (light.type != kPointLight && light.type != kSpotLight)
        return points;
    // A volume with a non-finite size, place or axis has no points to sample.
    for (const float value : {light.range, light.spotAngle, light.position[0], light.position[1], light.position[2],
                              light.direction[0], light.direction[1], light.direction[2]})
        if (!std::isfinite(value))
            return points;
    const Vec3 position = {light.position[0], light.position[1], light.position[2]};
    const Vec3 axis = Normalize({light.direction[0], light.direction[1], light.direction[2]});
    // Dividing by 360 rather than 180 turns the full angle in degrees into half of it in radians:
    // 40 degrees gives 0.349, before the shrink.
    const double halfAngle = light.spotAngle * kPi / 360.0 * kInside;
    // Counts the points kept, not the draws, because a spot sample can be rejected below. An axis
    // of NaN has already returned above, so it cannot make the loop retry forever.
    while (int(points.size()) < count)
    {
        // Biased towards the outline: most points near the sphere and near the cone's edge.
        const double radius = light.range * kInside * (1.0 - std::pow(unit(random), 4.0));
        Vec3 direction = RandomUnit(random);
        if (light.type == kSpotLight)
        {
            const double angle = halfAngle * (1.0 - std::pow(unit(random), 4.0));
            // A unit vector perpendicular to the axis, in a random direction around it; mixing it
            // with the axis by cosine and sine tilts the sample by exactly angle.
            Vec3 across = Normalize(Cross(axis, direction));
            // If the random direction is parallel to the axis, the cross product is zero and
            // across is NaN. The negated comparison is true for NaN, so that draw is thrown away;
            // writing it as <= 0.5 would let the NaN through.
            if (!(Dot(across, across) > 0.5))
                continue;
            direction = Add(Scale(axis, std::cos(angle)), Scale(across, std::sin(angle)));
        }
        points.push_back(Add(position, Scale(direction, radius)));
    }
    return points;
}

// Skips the bottom row of the matrix, which CameraMatrix leaves as 0, 0, 0, 1, so no divide by w
// is needed.
Vec3 TiledLightingScene::ToView(int32_t view, Vec3 p) const
{
    const float* m = m_Views[view].matrix;
    return {m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12], m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13],
            m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14]};
}

// v is a view-space point, which in perspective must lie in front of the camera (negative z). The
// results are not clamped, so callers must check them against the grid. With halfWidth 1 and 10
// tiles per row, x = 1 at depth 4 gives (0.25 * 0.5 + 0.5) * 10 = 6.25, column 6. Row 0 is at the
// -halfHeight edge.
void TiledLightingScene::TileOf(int32_t view, Vec3 v, int32_t* column, int32_t* row) const
{
    const double depth = m_Settings.orthographic ? 1.0 : -v.z;
    const double px = v.x / depth;
    const double py = v.y / depth;
    const double tx = (px * (0.5 / m_Settings.halfWidth) + 0.5) * m_Settings.tilesPerRow;
    const double ty = (py * (0.5 / m_Settings.halfHeight) + 0.5) * m_Settings.tileRows;
    *column = int32_t(std::floor(tx));
    *row = int32_t(std::floor(ty));
}

// Rounds down instead of towards zero, so a depth just short of the near depth gives -1 and not
// bin 0. The result is not clamped, and as it is computed in double precision it can differ from
// the kernels' bin right at an edge.
int32_t TiledLightingScene::BinOf(double depth) const
{
    const double x = m_Settings.linearBins ? depth : std::log2(depth);
    return int32_t(std::floor(x * BinScale() + BinBias()));
}

// Item 37 is bit 5 of the tile's word 1. No index is range-checked here.
bool TiledLightingScene::MaskBit(int32_t view, int32_t row, int32_t column, int32_t item) const
{
    const size_t tile = size_t(m_Settings.tilesPerRow) * (row + view * m_Settings.tileRows) + column;
    return (m_MaskWords[tile * WordsPerTile() + item / 32] >> (item & 31)) & 1;
}

bool TiledLightingScene::BinBit(int32_t view, int32_t bin, int32_t item) const
{
    const size_t start = size_t(2 + WordsPerTile()) * (size_t(view) * m_Settings.binCount + bin);
    return (m_BinWords[start + 2 + item / 32] >> (item & 31)) & 1;
}

// Word 0 is the header for lights and word 1 the one for boxes, as ReferenceBins writes them.
uint32_t TiledLightingScene::BinHeader(int32_t view, int32_t bin, int32_t word) const
{
    return m_BinWords[size_t(2 + WordsPerTile()) * (size_t(view) * m_Settings.binCount + bin) + word];
}

// Starts from the row spans the rasterization kernel wrote, so a mismatch points at the mask
// kernel and not at the spans. RunMasks must have run, because the result takes its size from
// m_MaskWords.
std::vector<uint32_t> TiledLightingScene::ReferenceMasks() const
{
    std::vector<uint32_t> masks(m_MaskWords.size(), 0);
    for (int32_t v = 0; v < m_Settings.viewCount; ++v)
        for (int32_t j = 0; j < ItemsPerView(); ++j)
            for (int32_t r = 0; r < m_Settings.tileRows; ++r)
            {
                // Entry 0 of a block is the item's overall row range, so tile row r is at 1 + r.
                // Both ends of a span are inclusive, and a span with min above max sets no bits.
                const TileRowRange span = Block(v, j)[1 + r];
                for (int32_t t = 0; t < m_Settings.tilesPerRow; ++t)
                    if (span.min <= t && t <= span.max)
                        masks[(size_t(m_Settings.tilesPerRow) * (r + v * m_Settings.tileRows) + t) * WordsPerTile() +
                              j / 32] |= 1u << (j & 31);
            }
    return masks;
}

std::vector<uint32_t> TiledLightingScene::ReferenceBins() const
{
    const int32_t stride = 2 + WordsPerTile();
    std::vector<uint32_t> bins(m_BinWords.size(), 0);
    for (size_t b = 0; b < bins.size(); b += stride)
        bins[b] = bins[b + 1] = kEmptyZBinHeaderWord;
    // Converts to an integer with out-of-range values pinned to the int32 limits, as a plain cast
    // of them would be undefined. NaN becomes the lowest value: as a near depth it is then clamped
    // to bin 0, and as a far depth it leaves the item in no bin.
    auto binOf = [&](float depth) -> int64_t
    {
        // The kernels' own single-precision log2, so that bin edges agree exactly.
        const float x = m_Settings.linearBins ? depth : kSse2Math.log2F(depth);
        const float bin = x * BinScale() + BinBias();
        if (std::isnan(bin))
            return INT32_MIN;
        if (bin >= 2147483648.0f)
            return INT32_MAX;
        if (bin < -2147483648.0f)
            return INT32_MIN;
        // Truncates towards zero, unlike BinOf: a position of -0.5 counts as bin 0 here.
        return int32_t(bin);
    };
    for (int32_t v = 0; v < m_Settings.viewCount; ++v)
        for (int32_t j = 0; j < ItemsPerView(); ++j)
        {
            const DepthRange range = RangeOf(v, j);
            // An inverted range means the item is not in this view. A NaN in either end makes the
            // comparison false, so such a range goes on to binOf.
            if (range.nearDepth > range.farDepth)
                continue;
            const int64_t b0 = std::max<int64_t>(binOf(range.nearDepth), 0);
            const int64_t b1 = std::min<int64_t>(binOf(range.farDepth), m_Settings.binCount - 1);
            for (int64_t b = b0; b <= b1; ++b)
            {
                uint32_t* bin = &bins[size_t(stride) * (size_t(v) * m_Settings.binCount + b)];
                uint32_t& header = bin[j < LightCount() ? 0 : 1];
                // The low half holds the smallest item index in the bin and the high half the
                // largest: a header covering only item 5 becomes 5 and 9 once item 9 is added.
                // Indices must therefore fit in 16 bits. Box indices keep their offset, so with 3
                // lights the first box is recorded as 3.
                header = std::min<uint32_t>(header & 0xFFFF, j) | (std::max<uint32_t>(header >> 16, j) << 16);
                bin[2 + j / 32] |= 1u << (j & 31);
            }
        }
    return bins;
}

void AddSpotsOfEveryShape(TiledLightingScene& scene, uint32_t seed, bool orthographic)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const float angles[] = {0.5f, 3, 12, 30, 60, 90, 120, 150, 170, 178, 179.9f, 180, 240, 360};
    const Vec3 axes[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, -1}, {-1, 0, 0}, {0.6, 0.8, 0}, {0.3, -0.2, -0.9}};
    const double scale = orthographic ? 20.0 : 1.0;
    // Seventy lights go five times through the 14 angles. As there are 7 axes, an angle would meet
    // the same axis each time, so every third light takes a random direction instead: the 3-degree
    // lights are i = 1, 15, 29, 43 and 57, of which 15 and 57 are random.
    for (int i = 0; i < 70; ++i)
    {
        // Every seventh light sits within 0.8 of the camera plane and, apart from i = 0, every
        // eleventh lies 55 to 65 away; the others favour small depths.
        const double depth = i % 7 == 0
                                 ? 0.8 * unit(random)
                                 : (i % 11 == 0 ? 55 + 10 * unit(random) : 0.5 + 40 * unit(random) * unit(random));
        // An orthographic view does not widen with depth, so positions spread over a fixed width
        // there and in proportion to depth otherwise.
        const double spread = orthographic ? scale : depth;
        const Vec3 position = {(unit(random) * 2 - 1) * spread * 0.9, (unit(random) * 2 - 1) * spread * 0.5, -depth};
        Vec3 direction = axes[i % std::size(axes)];
        if (i % 3 == 0)
            direction = {unit(random) * 2 - 1, unit(random) * 2 - 1, unit(random) * 2 - 1};
        const float range = float((0.5 + 9 * unit(random)) * (orthographic ? 2.0 : 1.0));
        scene.AddSpotLight(position, direction, range, angles[i % std::size(angles)]);
    }
    // The eye inside the cone, and the apex at the eye.
    scene.AddSpotLight({0, 0, 1}, {0, 0, -1}, 12, 40);
    scene.AddSpotLight({0.2, 0.1, -0.1}, {0.1, 0, -1}, 8, 70);
    scene.AddSpotLight({0, 0, 0}, {0, 0.5, -1}, 6, 50);
}

// Each light has a NaN or infinity in its angle, range, position or axis, so SampleInside yields
// no points for it. Only the comparisons with the reference masks and bins cover these lights.
void AddNonFiniteLights(TiledLightingScene& scene)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    scene.AddSpotLight({1.3, 0.7, -10}, {0, 0, -1}, 4, nan);
    scene.AddSpotLight({1.3, 0.7, -10}, {1, 0, 0}, 4, infinity);
    scene.AddSpotLight({1.3, 0.7, -10}, {1, 0, 0}, 4, -infinity);
    scene.AddSpotLight({1.3, 0.7, -10}, {0.3, 0.2, -1}, infinity, 40);
    scene.AddSpotLight({1.3, 0.7, -10}, {0, 0, 1}, infinity, 40);
    scene.AddSpotLight({nan, 0.7, -10}, {0, 0, -1}, 4, 40);
    // Normalizing spreads the single NaN to all three components of the stored axis.
    scene.AddSpotLight({1.3, 0.7, -10}, {nan, 0, -1}, 4, 40);
    scene.AddPointLight({1.3, 0.7, -10}, infinity);
}

} // namespace jobkernels::testing
