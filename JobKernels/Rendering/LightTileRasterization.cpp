// RasterizeLightTilesJob: per (view, item) the tile rows and, per row, the tile columns that the
// item's volume between the near and far depths may cover.
//
// Every path works the same way. The projection of a convex volume is convex, so within a tile
// row its extremes in x lie either on the row's two boundaries or at the outline's own extreme
// points. A path therefore marks the outline's extreme points (and, for polytopes, the vertices
// of the projected hull), then for every row boundary collects the points where the boundary
// meets the outline and widens the two rows that meet there.
//
// Point lights use the sphere's exact outline. Spot lights are bounded by a convex polytope
// around their cone and cap (the apex and two circumscribed octagons), which stays conservative
// for cone angles up to 180 degrees, and by their sphere: each row keeps the span both give.
// Wider cones use the sphere alone. Probe boxes clip their twelve
// edges against the near and far planes and wrap the projected points in a convex hull.
#include "JobKernels/Rendering/LightTileRasterization.h"

#include "JobKernels/Frame/AllocatorRealloc.h"
#include "JobKernels/Frame/IntegerMath.h"
#include "JobKernels/Frame/KernelBuild.h"
#include "JobKernels/Rendering/ViewMath.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

using namespace lighting;

namespace
{

constexpr float kDegreesToRadians = 0.017453292f;
constexpr int16_t kEmptyMin = 0x7FFF;
constexpr int16_t kEmptyMax = -0x8000;

struct Float2
{
    float x;
    float y;
};

// The working values of one (view, item): never shared between items.
struct ItemRaster
{
    const RasterizeLightTilesJobData* job;
    int32_t view;
    const float* matrix;
    TileRowRange* block;
    int32_t rowMin;
    int32_t rowMax;

    bool Orthographic() const { return job->orthographic != 0; }

    Float2 Project(Float3 p) const
    {
        if (Orthographic())
            return {p.x, p.y};
        const float depth = -p.z;
        return {p.x / depth, p.y / depth};
    }

    float TileX(float projectedX) const
    {
        const float* screen = job->screenTransform[view];
        return (projectedX * screen[0] + screen[2]) * job->tileScale[0];
    }

    float TileY(float projectedY) const
    {
        const float* screen = job->screenTransform[view];
        return (projectedY * screen[1] + screen[3]) * job->tileScale[1];
    }

    // floor(t) limited to [-1, count]; a NaN floor gives count.
    static int32_t TileIndex(float t, int32_t count)
    {
        float f = FloorF(t);
        if (!(f < float(count)))
            f = float(count);
        if (f < -1.0f)
            f = -1.0f;
        return int32_t(f);
    }

    static void Widen(TileRowRange& entry, int32_t min, int32_t max)
    {
        if (min < entry.min)
            entry.min = int16_t(min);
        if (max > entry.max)
            entry.max = int16_t(max);
    }

    void Mark(Float2 projected)
    {
        const float tx = TileX(projected.x);
        const float ty = TileY(projected.y);
        if (tx != tx || ty != ty)
            return;
        const int32_t column = TileIndex(tx, job->tilesPerRow);
        const int32_t row = TileIndex(ty, job->tileRows);
        const int32_t clamped = row < 0 ? 0 : (row > job->tileRows - 1 ? job->tileRows - 1 : row);
        rowMin = Min(rowMin, clamped);
        rowMax = Max(rowMax, clamped);
        if (row >= 0 && row < job->tileRows)
            Widen(block[1 + row], column, column);
    }

    void MarkPoint(Float3 viewPoint) { Mark(Project(viewPoint)); }

    float BoundaryY(int32_t r) const
    {
        const float first = job->firstRowY[view];
        const float last = job->lastRowY[view];
        return first + float(r) * job->rowScale * (last - first);
    }
};

// The candidate columns of one row boundary.
struct BoundaryColumns
{
    int32_t min = kEmptyMin;
    int32_t max = kEmptyMax;

    void Add(const ItemRaster& item, float projectedX)
    {
        const float tx = item.TileX(projectedX);
        if (tx != tx)
            return;
        const int32_t column = ItemRaster::TileIndex(tx, item.job->tilesPerRow);
        min = Min(min, column);
        max = Max(max, column);
    }
};

// Runs the row sweep over the rows marked so far; candidates(r, y, columns) adds the outline's
// crossings with boundary r at projected y.
template <class Candidates>
void SweepRows(ItemRaster& item, Candidates&& candidates)
{
    const int32_t rmin = Max(item.rowMin, 0);
    const int32_t rmax = Min(item.rowMax, item.job->tileRows - 1);
    for (int32_t r = rmin; r <= rmax + 1; ++r)
    {
        BoundaryColumns columns;
        candidates(r, item.BoundaryY(r), columns);
        if (columns.max < columns.min)
            continue;
        if (r < item.job->tileRows)
            ItemRaster::Widen(item.block[1 + r], columns.min, columns.max);
        if (r > 0)
            ItemRaster::Widen(item.block[r], columns.min, columns.max);
    }
}

void FinishBlock(ItemRaster& item)
{
    const int32_t rmin = Max(item.rowMin, 0);
    const int32_t rmax = Min(item.rowMax, item.job->tileRows - 1);
    if (rmax < rmin)
        return; // entry 0 stays empty
    item.block[0] = {int16_t(rmin), int16_t(rmax)};
}

bool WithinDepths(const ItemRaster& item, float depth)
{
    return depth >= item.job->nearDepth && depth <= item.job->farDepth;
}

// --- Spheres ---------------------------------------------------------------------------------

// The two points of a circle (center c, radius rho, in a plane whose coordinates are (u, w) with
// the eye at the origin) where lines from the eye touch it. NaN when the eye is inside.
void TangentPoints(float cu, float cw, float rho, float out[2][2])
{
    const float lengthSquared = cu * cu + cw * cw;
    const float t = SqrtF(lengthSquared - rho * rho);
    const float tt = t * t;
    out[0][0] = (tt * cu - rho * t * cw) / lengthSquared;
    out[0][1] = (tt * cw + rho * t * cu) / lengthSquared;
    out[1][0] = (tt * cu + rho * t * cw) / lengthSquared;
    out[1][1] = (tt * cw - rho * t * cu) / lengthSquared;
}

void MarkIfWithin(ItemRaster& item, Float3 p)
{
    if (WithinDepths(item, -p.z))
        item.MarkPoint(p);
}

void RasterizeSpherePerspective(ItemRaster& item, Float3 center, float range)
{
    const float d = -center.z;
    const float nearDepth = item.job->nearDepth;
    const float farDepth = item.job->farDepth;

    // The outline seen from the eye: tangent planes containing the view's x axis (top, bottom)
    // and its y axis (left, right). Coordinates (along the axis across, depth).
    float tangent[2][2];
    TangentPoints(center.y, d, range, tangent);
    for (const auto& p : tangent)
        MarkIfWithin(item, {center.x, p[0], -p[1]});
    TangentPoints(center.x, d, range, tangent);
    for (const auto& p : tangent)
        MarkIfWithin(item, {p[0], center.y, -p[1]});

    // The circles where the near and far planes cut the sphere.
    for (const float p : {nearDepth, farDepth})
    {
        const float offset = p - d;
        const float rho = SqrtF(range * range - offset * offset);
        if (rho != rho)
            continue;
        item.MarkPoint({center.x, center.y - rho, -p});
        item.MarkPoint({center.x, center.y + rho, -p});
        item.MarkPoint({center.x - rho, center.y, -p});
        item.MarkPoint({center.x + rho, center.y, -p});
    }

    SweepRows(item,
              [&](int32_t, float yr, BoundaryColumns& columns)
              {
                  // The boundary plane holds the points (x, yr s, -s); in-plane coordinates are x and
                  // w = s sqrt(1 + yr^2).
                  const float norm = SqrtF(1.0f + yr * yr);
                  const float distance = (center.y - yr * d) / norm; // from the center to the plane
                  const float rho = SqrtF(range * range - distance * distance);
                  if (rho == rho)
                  {
                      const float cw = (yr * center.y + d) / norm;
                      float points[2][2];
                      TangentPoints(center.x, cw, rho, points);
                      for (const auto& p : points)
                      {
                          const float s = p[1] / norm;
                          if (s >= nearDepth && s <= farDepth)
                              columns.Add(item, item.Project({p[0], yr * s, -s}).x);
                      }
                  }
                  for (const float p : {nearDepth, farDepth})
                  {
                      const float offset = p - d;
                      const float across = yr * p - center.y;
                      const float half = SqrtF(range * range - offset * offset - across * across);
                      if (half != half)
                          continue;
                      columns.Add(item, (center.x - half) / p);
                      columns.Add(item, (center.x + half) / p);
                  }
              });
}

void RasterizeSphereOrthographic(ItemRaster& item, Float3 center, float range)
{
    const float d = -center.z;
    float radii[3];
    int32_t circles = 0;
    if (WithinDepths(item, d))
        radii[circles++] = range;
    for (const float p : {item.job->nearDepth, item.job->farDepth})
    {
        const float offset = p - d;
        if (AbsF(offset) <= range)
            radii[circles++] = SqrtF(range * range - offset * offset);
    }
    for (int32_t i = 0; i < circles; ++i)
    {
        item.Mark({center.x, center.y - radii[i]});
        item.Mark({center.x, center.y + radii[i]});
        item.Mark({center.x - radii[i], center.y});
        item.Mark({center.x + radii[i], center.y});
    }
    SweepRows(item,
              [&](int32_t, float yr, BoundaryColumns& columns)
              {
                  for (int32_t i = 0; i < circles; ++i)
                  {
                      const float across = yr - center.y;
                      const float half = SqrtF(radii[i] * radii[i] - across * across);
                      if (half != half)
                          continue;
                      columns.Add(item, center.x - half);
                      columns.Add(item, center.x + half);
                  }
              });
}

// --- Convex polytopes --------------------------------------------------------------------------

struct Edge
{
    uint8_t a;
    uint8_t b;
};

// Scratch space of one polytope: its clipped, projected points and their hull.
struct PolytopeScratch
{
    Float2* points;
    int32_t* hull;
    int32_t capacity;
};

int32_t ClipAndProject(const ItemRaster& item, const Float3* vertices, int32_t vertexCount, const Edge* edges,
                       int32_t edgeCount, Float2* points)
{
    const float nearDepth = item.job->nearDepth;
    const float farDepth = item.job->farDepth;
    int32_t count = 0;
    for (int32_t i = 0; i < vertexCount; ++i)
        if (WithinDepths(item, -vertices[i].z))
            points[count++] = item.Project(vertices[i]);
    for (int32_t e = 0; e < edgeCount; ++e)
    {
        const Float3 a = vertices[edges[e].a];
        const Float3 b = vertices[edges[e].b];
        const float da = -a.z;
        const float db = -b.z;
        for (const float plane : {nearDepth, farDepth})
        {
            const bool crosses = plane == nearDepth ? ((da < plane) != (db < plane)) : ((da > plane) != (db > plane));
            if (!crosses)
                continue;
            const float t = (plane - da) / (db - da);
            Float3 p = a + (b - a) * t;
            p.z = -plane;
            points[count++] = item.Project(p);
        }
    }
    return count;
}

// Gift wrapping from the leftmost point; returns the hull's vertex count.
int32_t WrapHull(const Float2* points, int32_t count, int32_t* hull)
{
    int32_t start = 0;
    for (int32_t i = 1; i < count; ++i)
        if (points[i].x < points[start].x)
            start = i;
    int32_t current = start;
    int32_t vertices = 0;
    do
    {
        hull[vertices++] = current;
        const Float2 c = points[current];
        int32_t candidate = 0;
        for (int32_t i = 0; i < count; ++i)
        {
            const float x1 = points[candidate].x - c.x;
            const float y1 = points[candidate].y - c.y;
            const float x2 = points[i].x - c.x;
            const float y2 = points[i].y - c.y;
            const float cross = x1 * y2 - y1 * x2;
            if (cross > 0.0f || (cross == 0.0f && x2 * x2 + y2 * y2 > x1 * x1 + y1 * y1))
                candidate = i;
        }
        current = candidate;
    } while (current != start && vertices < count);
    return vertices;
}

void RasterizePolytope(ItemRaster& item, const Float3* vertices, int32_t vertexCount, const Edge* edges,
                       int32_t edgeCount, const PolytopeScratch& scratch)
{
    const int32_t count = ClipAndProject(item, vertices, vertexCount, edges, edgeCount, scratch.points);
    if (count == 0)
        return;
    const int32_t hullCount = WrapHull(scratch.points, count, scratch.hull);
    for (int32_t i = 0; i < hullCount; ++i)
        item.Mark(scratch.points[scratch.hull[i]]);
    SweepRows(item,
              [&](int32_t, float yr, BoundaryColumns& columns)
              {
                  for (int32_t i = 0; i < hullCount; ++i)
                  {
                      const Float2 h = scratch.points[scratch.hull[i]];
                      const Float2 next = scratch.points[scratch.hull[i + 1 == hullCount ? 0 : i + 1]];
                      const float t = (yr - h.y) / (next.y - h.y);
                      if (t >= 0.0f && t <= 1.0f)
                          columns.Add(item, h.x + t * (next.x - h.x));
                  }
              });
}

// --- Items -------------------------------------------------------------------------------------

// The box's corners in the order of the sign table, and its twelve edges.
constexpr int8_t kCornerSigns[8][3] = {{-1, -1, -1}, {-1, -1, 1}, {-1, 1, -1}, {-1, 1, 1},
                                       {1, -1, -1},  {1, -1, 1},  {1, 1, -1},  {1, 1, 1}};
constexpr Edge kBoxEdges[12] = {{0, 4}, {0, 2}, {0, 1}, {3, 7}, {3, 1}, {3, 2},
                                {5, 1}, {5, 7}, {5, 4}, {6, 2}, {6, 4}, {6, 7}};
constexpr int32_t kBoxPoints = 32; // 8 corners and two crossings per edge

void RasterizeBox(ItemRaster& item, const TiledProbeBox& box)
{
    float rotation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    if (item.job->rotated != 0)
    {
        float transform[16];
        __builtin_memcpy(transform, box.transform, sizeof(transform));
        rotation[3] = 0.0f;
        g_EngineFunctions.matrixGetRotation(transform, rotation);
    }
    const int32_t scratchAllocator = BuiltinAllocator::Scratch;
    auto* corners =
        static_cast<Float3*>(g_EngineFunctions.mallocTracked(8 * sizeof(Float3), 4, scratchAllocator, 1, 0));
    auto* points =
        static_cast<Float2*>(g_EngineFunctions.mallocTracked(kBoxPoints * sizeof(Float2), 4, scratchAllocator, 1, 0));
    auto* hull =
        static_cast<int32_t*>(g_EngineFunctions.mallocTracked(kBoxPoints * sizeof(int32_t), 4, scratchAllocator, 1, 0));
    const Float3 center = Load3(box.center);
    for (int32_t j = 0; j < 8; ++j)
    {
        const Float3 offset = {kCornerSigns[j][0] * box.extents[0], kCornerSigns[j][1] * box.extents[1],
                               kCornerSigns[j][2] * box.extents[2]};
        corners[j] = TransformPoint(item.matrix, center + Rotate(rotation, offset));
    }
    RasterizePolytope(item, corners, 8, kBoxEdges, 12, {points, hull, kBoxPoints});
    g_EngineFunctions.freeTracked(hull, scratchAllocator);
    g_EngineFunctions.freeTracked(points, scratchAllocator);
    g_EngineFunctions.freeTracked(corners, scratchAllocator);
}

// The spot's bounding polytope: the apex, an octagon around the rim circle (radius range sin,
// at range cos along the axis) and the same octagon moved to the cap's tip (range along the
// axis). The octagons circumscribe their circles, so the polytope holds the cone and the cap.
constexpr int32_t kRimSides = 8;
constexpr int32_t kSpotVertices = 1 + 2 * kRimSides;
constexpr int32_t kSpotEdges = 4 * kRimSides;
constexpr int32_t kSpotPoints = kSpotVertices + 2 * kSpotEdges;
constexpr float kOctagonCos[kRimSides] = {1.0f,  0.70710678f,  0.0f, -0.70710678f,
                                          -1.0f, -0.70710678f, 0.0f, 0.70710678f};
constexpr float kOctagonSin[kRimSides] = {0.0f, 0.70710678f,  1.0f,  0.70710678f,
                                          0.0f, -0.70710678f, -1.0f, -0.70710678f};

constexpr Edge SpotEdge(int32_t e)
{
    const int32_t side = e % kRimSides;
    const int32_t next = (side + 1) % kRimSides;
    switch (e / kRimSides)
    {
    case 0:
        return {0, uint8_t(1 + side)};
    case 1:
        return {uint8_t(1 + side), uint8_t(1 + next)};
    case 2:
        return {uint8_t(1 + side), uint8_t(1 + kRimSides + side)};
    default:
        return {uint8_t(1 + kRimSides + side), uint8_t(1 + kRimSides + next)};
    }
}

struct SpotEdgeTable
{
    Edge edges[kSpotEdges];
    constexpr SpotEdgeTable() : edges()
    {
        for (int32_t e = 0; e < kSpotEdges; ++e)
            edges[e] = SpotEdge(e);
    }
};
constexpr SpotEdgeTable kSpotEdgeTable;

void RasterizeSpot(ItemRaster& item, Float3 apex, Float3 axis, float range, float halfAngle)
{
    const float cosine = CosF(halfAngle);
    const float sine = SinF(halfAngle);
    // Any two directions across the axis.
    const Float3 helper = AbsF(axis.x) < 0.7f ? Float3{1.0f, 0.0f, 0.0f} : Float3{0.0f, 1.0f, 0.0f};
    Float3 across1 = Cross(axis, helper);
    across1 = across1 * (1.0f / SqrtF(Dot(across1, across1)));
    const Float3 across2 = Cross(axis, across1);
    // 1 / cos(pi / 8) circumscribes the circle; the margins cover rounding.
    const float radius = range * sine * 1.0824f + range * 1e-5f;
    const Float3 rimCenter = apex + axis * (range * cosine);
    const Float3 tipCenter = apex + axis * (range * 1.00001f);
    Float3 vertices[kSpotVertices];
    vertices[0] = apex;
    for (int32_t side = 0; side < kRimSides; ++side)
    {
        const Float3 offset = across1 * (radius * kOctagonCos[side]) + across2 * (radius * kOctagonSin[side]);
        vertices[1 + side] = rimCenter + offset;
        vertices[1 + kRimSides + side] = tipCenter + offset;
    }
    Float2 points[kSpotPoints];
    int32_t hull[kSpotPoints];
    RasterizePolytope(item, vertices, kSpotVertices, kSpotEdgeTable.edges, kSpotEdges, {points, hull, kSpotPoints});
}

void RasterizeSphere(ItemRaster& item, Float3 center, float range)
{
    if (item.Orthographic())
        RasterizeSphereOrthographic(item, center, range);
    else
        RasterizeSpherePerspective(item, center, range);
}

// The spot's polytope and the sphere both hold the spot's volume, so the rows and spans they
// share still cover it: the sphere trims the polytope's corners beyond the cap of a wide spot.
constexpr int32_t kMaxIntersectedRows = 1024;

void IntersectWithSphere(ItemRaster& item, Float3 center, float range)
{
    TileRowRange sphere[kMaxIntersectedRows];
    const int32_t entries = item.job->rowsPerItem;
    for (int32_t e = 0; e < entries; ++e)
        sphere[e] = {kEmptyMin, kEmptyMax};
    ItemRaster sphereItem = {item.job, item.view, item.matrix, sphere, kEmptyMin, kEmptyMax};
    if (WithinDepths(sphereItem, -center.z))
        sphereItem.MarkPoint(center);
    RasterizeSphere(sphereItem, center, range);
    item.rowMin = Max(item.rowMin, sphereItem.rowMin);
    item.rowMax = Min(item.rowMax, sphereItem.rowMax);
    for (int32_t e = 1; e < entries; ++e)
    {
        const int32_t low = Max(int32_t(item.block[e].min), int32_t(sphere[e].min));
        const int32_t high = Min(int32_t(item.block[e].max), int32_t(sphere[e].max));
        item.block[e] = high < low ? TileRowRange{kEmptyMin, kEmptyMax} : TileRowRange{int16_t(low), int16_t(high)};
    }
}

void RasterizeLight(ItemRaster& item, const TiledLight& light)
{
    if (light.type != kSpotLight && light.type != kPointLight)
        return;
    const Float3 center = TransformPoint(item.matrix, Load3(light.position));
    if (WithinDepths(item, -center.z))
        item.MarkPoint(center);
    if (light.type == kSpotLight)
    {
        const float halfAngle = light.spotAngle * kDegreesToRadians * 0.5f;
        Float3 axis = TransformDirection(item.matrix, Load3(light.direction));
        axis = axis * (1.0f / SqrtF(Dot(axis, axis)));
        // Beyond 90 degrees the volume is no longer convex; the sphere still holds it.
        if (halfAngle < 1.5707963f && axis.x == axis.x && axis.y == axis.y && axis.z == axis.z)
        {
            RasterizeSpot(item, center, axis, light.range, halfAngle);
            if (item.job->rowsPerItem <= kMaxIntersectedRows)
                IntersectWithSphere(item, center, light.range);
            return;
        }
    }
    RasterizeSphere(item, center, light.range);
}

void RasterizeItem(const RasterizeLightTilesJobData& job, int32_t i)
{
    const int32_t view = i / job.itemsPerView;
    const int32_t k = i % job.itemsPerView;
    TileRowRange* block = job.output + int64_t(i) * job.rowsPerItem;
    for (int32_t e = 0; e < job.rowsPerItem; ++e)
        block[e] = {kEmptyMin, kEmptyMax};
    ItemRaster item = {&job, view, job.views[view], block, kEmptyMin, kEmptyMax};
    if (k >= job.lightCount)
        RasterizeBox(item, job.boxes[k - job.lightCount]);
    else
        RasterizeLight(item, job.lights[k]);
    FinishBlock(item);
}

} // namespace

uint64_t RasterizeLightTilesJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const RasterizeLightTilesJobData*>(jobData);
    return ForEachWorkStealingRange(ranges, jobIndex,
                                    [&](int32_t begin, int32_t end)
                                    {
                                        if (job.itemsPerView <= 0)
                                            return;
                                        for (int32_t i = begin; i < end; ++i)
                                            RasterizeItem(job, i);
                                    });
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
