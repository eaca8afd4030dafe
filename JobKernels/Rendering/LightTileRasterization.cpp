// RasterizeLightTilesJob: per (view, item) the tile rows and, per row, the tile columns that the
// item's volume between the near and far depths may cover.
//
// Every path works the same way. Within a tile row the extremes in x of a volume's projection lie
// either on the row's two boundaries or at the outline's own extreme points. A path therefore
// marks the outline's extreme points (and, for boxes, the vertices of the projected hull), then
// for every row boundary collects the points where the boundary meets the outline and widens the
// two rows that meet there.
//
// Point lights use the sphere's exact outline. A spot light's volume is the part of its sphere
// inside its cone: its outline is made of the sphere's outline and its cuts by the near and far
// planes where they lie inside the cone, the rim circle where cone and sphere meet, the cone's
// cuts by the near and far planes, and the cone's two silhouette lines. Each of those pieces gives
// its extreme points and its crossings with the row boundaries. Probe boxes clip their twelve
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

// --- Acceptance ------------------------------------------------------------------------------

// The light being rasterized: its apex and, for a spot, its cone.
struct LightShape
{
    Float3 apex;
    float range;
    bool spot;
    Float3 axis; // unit, view space
    float cosine;
    float sine;

    // Spot lights accept only the sphere's points inside the cone; point lights every one.
    bool InsideCone(Float3 q) const
    {
        if (!spot)
            return true;
        const Float3 w = q - apex;
        return Dot(w, axis) / SqrtF(Dot(w, w)) >= cosine;
    }
};

bool WithinDepths(const ItemRaster& item, float depth)
{
    return depth >= item.job->nearDepth && depth <= item.job->farDepth;
}

// The acceptance of a candidate point of the light's sphere: between the depths, inside the cone.
bool Accept(const ItemRaster& item, const LightShape& light, Float3 q)
{
    return WithinDepths(item, -q.z) && light.InsideCone(q);
}

void MarkIfAccepted(ItemRaster& item, const LightShape& light, Float3 q)
{
    if (Accept(item, light, q))
        item.MarkPoint(q);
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

void MarkSpherePerspective(ItemRaster& item, const LightShape& light)
{
    const Float3 center = light.apex;
    const float range = light.range;
    const float d = -center.z;
    // The outline seen from the eye: tangent planes containing the view's x axis (top, bottom)
    // and its y axis (left, right). Coordinates (along the axis across, depth).
    float tangent[2][2];
    TangentPoints(center.y, d, range, tangent);
    for (const auto& p : tangent)
        MarkIfAccepted(item, light, {center.x, p[0], -p[1]});
    TangentPoints(center.x, d, range, tangent);
    for (const auto& p : tangent)
        MarkIfAccepted(item, light, {p[0], center.y, -p[1]});

    // The circles where the near and far planes cut the sphere.
    for (const float p : {item.job->nearDepth, item.job->farDepth})
    {
        const float offset = p - d;
        const float rho = SqrtF(range * range - offset * offset);
        MarkIfAccepted(item, light, {center.x, center.y - rho, -p});
        MarkIfAccepted(item, light, {center.x, center.y + rho, -p});
        MarkIfAccepted(item, light, {center.x - rho, center.y, -p});
        MarkIfAccepted(item, light, {center.x + rho, center.y, -p});
    }
}

// The sphere's crossings with the boundary plane of projected y = yr: the ends of its circle there
// seen from the eye, and the ends of the chords at the near and far depths.
void AddSphereBoundaryPerspective(const ItemRaster& item, const LightShape& light, float yr, BoundaryColumns& columns)
{
    const Float3 center = light.apex;
    const float range = light.range;
    const float d = -center.z;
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
            const Float3 q = {p[0], yr * s, -s};
            if (Accept(item, light, q))
                columns.Add(item, item.Project(q).x);
        }
    }
    for (const float p : {item.job->nearDepth, item.job->farDepth})
    {
        const float offset = p - d;
        const float across = yr * p - center.y;
        const float half = SqrtF(range * range - offset * offset - across * across);
        for (const float x : {center.x - half, center.x + half})
        {
            const Float3 q = {x, yr * p, -p};
            if (Accept(item, light, q))
                columns.Add(item, x / p);
        }
    }
}

// The orthographic sphere: up to three circles (the middle one, the cuts by the near and far
// planes) with their depths.
struct SphereCircles
{
    float radius[3];
    float depth[3];
    int32_t count = 0;
};

SphereCircles CirclesOrthographic(const ItemRaster& item, const LightShape& light)
{
    SphereCircles circles;
    const float range = light.range;
    const float d = -light.apex.z;
    if (WithinDepths(item, d))
    {
        circles.radius[circles.count] = range;
        circles.depth[circles.count++] = d;
    }
    for (const float p : {item.job->nearDepth, item.job->farDepth})
    {
        const float offset = p - d;
        if (AbsF(offset) <= range)
        {
            circles.radius[circles.count] = SqrtF(range * range - offset * offset);
            circles.depth[circles.count++] = p;
        }
    }
    return circles;
}

void MarkSphereOrthographic(ItemRaster& item, const LightShape& light, const SphereCircles& circles)
{
    const Float3 center = light.apex;
    for (int32_t i = 0; i < circles.count; ++i)
    {
        const float r = circles.radius[i];
        const float z = -circles.depth[i];
        MarkIfAccepted(item, light, {center.x, center.y - r, z});
        MarkIfAccepted(item, light, {center.x, center.y + r, z});
        MarkIfAccepted(item, light, {center.x - r, center.y, z});
        MarkIfAccepted(item, light, {center.x + r, center.y, z});
    }
}

void AddSphereBoundaryOrthographic(const ItemRaster& item, const LightShape& light, const SphereCircles& circles,
                                   float yr, BoundaryColumns& columns)
{
    const Float3 center = light.apex;
    for (int32_t i = 0; i < circles.count; ++i)
    {
        const float across = yr - center.y;
        const float half = SqrtF(circles.radius[i] * circles.radius[i] - across * across);
        for (const float x : {center.x - half, center.x + half})
        {
            const Float3 q = {x, yr, -circles.depth[i]};
            if (Accept(item, light, q))
                columns.Add(item, x);
        }
    }
}

// --- Cones -------------------------------------------------------------------------------------

// A circle in view space: center, radius and two unit directions spanning its plane. The spot's
// rim is one; the unit directions of the cone's lines (around the axis times cos, radius sin)
// are another.
struct Circle
{
    Float3 center;
    Float3 u;
    Float3 v;
    float radius;

    Float3 At(float c, float s) const { return center + (u * c + v * s) * radius; }
};

// The two unit vectors (c, s) with alpha c + beta s = h; NaN when there are none. The results are
// put back onto the unit circle, so that rounding cannot move a point off its circle.
void SolveOnUnitCircle(float alpha, float beta, float h, float c[2], float s[2])
{
    const float lengthSquared = alpha * alpha + beta * beta;
    const float q = SqrtF(lengthSquared - h * h);
    for (int32_t k = 0; k < 2; ++k)
    {
        const float sign = k == 0 ? 1.0f : -1.0f;
        const float ck = (alpha * h - sign * beta * q) / lengthSquared;
        const float sk = (beta * h + sign * alpha * q) / lengthSquared;
        const float norm = SqrtF(ck * ck + sk * sk);
        c[k] = ck / norm;
        s[k] = sk / norm;
    }
}

float Component(Float3 p, int32_t k)
{
    return k == 0 ? p.x : p.y;
}

// The two points of a circle where the ratio of component k (0 x, 1 y) to z is extreme: where
// the planes through the eye containing the other view axis touch the circle. Seen along that
// axis the circle is an ellipse E(t) = C + U cos t + V sin t and the condition is
// cross(E, E') = 0: B cos t - A sin t + K = 0 with A = C x U, B = C x V, K = U x V. When the
// ellipse degenerates to a segment along a line through the eye, every point of the circle has
// the same ratio and two fixed points of it serve.
void CircleExtremes(const Circle& circle, int32_t k, Float3 out[2])
{
    const float cu = Component(circle.center, k);
    const float cz = circle.center.z;
    const float uu = Component(circle.u, k) * circle.radius;
    const float uz = circle.u.z * circle.radius;
    const float vu = Component(circle.v, k) * circle.radius;
    const float vz = circle.v.z * circle.radius;
    const float a = cu * uz - cz * uu;
    const float b = cu * vz - cz * vu;
    const float cross = uu * vz - uz * vu;
    if (!(a * a + b * b > 1e-12f * (cu * cu + cz * cz) * circle.radius * circle.radius))
    {
        out[0] = circle.At(1.0f, 0.0f);
        out[1] = circle.At(-1.0f, 0.0f);
        return;
    }
    float c[2];
    float s[2];
    SolveOnUnitCircle(b, -a, -cross, c, s);
    out[0] = circle.At(c[0], s[0]);
    out[1] = circle.At(c[1], s[1]);
}

// The two points of a circle in the plane dot(normal, X) = h.
void CircleCrossings(const Circle& circle, Float3 normal, float h, Float3 out[2])
{
    float c[2];
    float s[2];
    SolveOnUnitCircle(Dot(normal, circle.u) * circle.radius, Dot(normal, circle.v) * circle.radius,
                      h - Dot(normal, circle.center), c, s);
    out[0] = circle.At(c[0], s[0]);
    out[1] = circle.At(c[1], s[1]);
}

struct Spot
{
    LightShape shape;
    Circle rim;        // where the cone meets the sphere
    Circle directions; // the unit directions of the cone's lines
    float depthLow;    // the cone's depth extent
    float depthHigh;
    float epsilon;        // of the widened cone test
    bool silhouettes;     // the eye lies outside the cone
    Float3 silhouette[2]; // the silhouette lines' directions, apex to rim (length range)
};

Spot MakeSpot(const LightShape& light, bool orthographic)
{
    Spot spot;
    spot.shape = light;
    const Float3 a = light.axis;
    // Two directions across the axis.
    const Float3 helper = AbsF(a.x) < 0.7f ? Float3{1.0f, 0.0f, 0.0f} : Float3{0.0f, 1.0f, 0.0f};
    Float3 u = Cross(a, helper);
    u = u * (1.0f / SqrtF(Dot(u, u)));
    const Float3 v = Cross(a, u);
    spot.rim = {light.apex + a * (light.range * light.cosine), u, v, light.range * light.sine};
    spot.directions = {a * light.cosine, u, v, light.sine};

    const float d = -light.apex.z;
    const float rimDepth = -spot.rim.center.z;
    const float spread = SqrtF(1.0f - a.z * a.z) * spot.rim.radius;
    // A NaN bound keeps the extent NaN: such a cone offers no points at a depth.
    const float low = rimDepth - spread;
    const float high = rimDepth + spread;
    spot.depthLow = d < low ? d : low;
    spot.depthHigh = d > high ? d : high;
    spot.epsilon = 0.00001f * (light.range + SqrtF(Dot(light.apex, light.apex)));

    // The silhouette lines: the cone's lines whose tangent plane holds the eye (the viewing
    // direction, orthographic). Along the line of direction g(t) = a cos + (u cos t + v sin t) sin
    // the tangent plane's normal is sin a - cos (u cos t + v sin t).
    Float3 toEye;
    if (orthographic)
        toEye = {0.0f, 0.0f, 1.0f};
    else
        toEye = light.apex * (-1.0f / SqrtF(Dot(light.apex, light.apex)));
    spot.silhouettes = !(Dot(toEye, a) >= light.cosine);
    const Float3 reference = orthographic ? Float3{0.0f, 0.0f, 1.0f} : light.apex;
    float c[2];
    float s[2];
    SolveOnUnitCircle(light.cosine * Dot(reference, u), light.cosine * Dot(reference, v),
                      light.sine * Dot(reference, a), c, s);
    for (int32_t k = 0; k < 2; ++k)
        spot.silhouette[k] = spot.directions.At(c[k], s[k]) * light.range;
    return spot;
}

bool WithinConeDepths(const Spot& spot, float p)
{
    return p >= spot.depthLow && p <= spot.depthHigh;
}

// The widened cone test of the points found on the cone's surface: rounding may put them a hair
// outside the plain test.
bool OnWidenedCone(const Spot& spot, Float3 q)
{
    const Float3 w = q - spot.shape.apex;
    const float length = SqrtF(Dot(w, w));
    const float along = Dot(w, spot.shape.axis);
    return spot.shape.cosine * length - (0.0001f * length + spot.epsilon) * spot.shape.sine <= along &&
           along <= spot.shape.range * spot.shape.cosine;
}

// The point at depth p on the cone's line of direction g, exactly at that depth.
Float3 ConeAtDepth(const Spot& spot, Float3 g, float p)
{
    const float d = -spot.shape.apex.z;
    Float3 q = spot.shape.apex + g * ((p - d) / -g.z);
    q.z = -p;
    return q;
}

// Where the silhouette line k crosses the plane dot(normal, X) = h, when between apex and rim.
bool SilhouetteCrossing(const Spot& spot, int32_t k, Float3 normal, float h, Float3* out)
{
    const float t = (h - Dot(normal, spot.shape.apex)) / Dot(normal, spot.silhouette[k]);
    if (!(t >= 0.0f && t <= 1.0f))
        return false;
    *out = spot.shape.apex + spot.silhouette[k] * t;
    return true;
}

// Outline points of the cone's part: the rim's crossings with the near and far planes, and the
// points of the cone's cuts at those depths that are extreme in x and in y.
void MarkConeAtDepths(ItemRaster& item, const Spot& spot)
{
    for (const float p : {item.job->nearDepth, item.job->farDepth})
    {
        Float3 points[2];
        CircleCrossings(spot.rim, {0.0f, 0.0f, -1.0f}, p, points);
        for (Float3 q : points)
        {
            q.z = -p;
            if (WithinDepths(item, p))
                item.MarkPoint(q);
        }
        if (!WithinConeDepths(spot, p))
            continue;
        for (int32_t k = 0; k < 2; ++k)
        {
            Float3 directions[2];
            CircleExtremes(spot.directions, k, directions);
            for (const Float3 g : directions)
            {
                const Float3 q = ConeAtDepth(spot, g, p);
                if (OnWidenedCone(spot, q))
                    item.MarkPoint(q);
            }
        }
    }
}

// The cone's crossings with one row boundary, the plane dot(normal, X) = h (normal (0, 1, yr)
// and h = 0 through the eye, or (0, 1, 0) and h = yr orthographic): the silhouette lines', the
// rim's, and those of its cuts at the near and far depths.
void AddConeBoundary(const ItemRaster& item, const Spot& spot, Float3 normal, float h, BoundaryColumns& columns)
{
    if (spot.silhouettes)
        for (int32_t k = 0; k < 2; ++k)
        {
            Float3 q;
            if (SilhouetteCrossing(spot, k, normal, h, &q) && WithinDepths(item, -q.z))
                columns.Add(item, item.Project(q).x);
        }
    Float3 points[2];
    CircleCrossings(spot.rim, normal, h, points);
    for (const Float3 q : points)
        if (WithinDepths(item, -q.z))
            columns.Add(item, item.Project(q).x);
    const float d = -spot.shape.apex.z;
    for (const float p : {item.job->nearDepth, item.job->farDepth})
    {
        if (!WithinConeDepths(spot, p))
            continue;
        // The cone's lines g that reach the plane at depth p: apex + g (p - d) / -g.z lies on it
        // when (p - d) normal.y g.y + k g.z = 0, with k = h + normal.z p - normal.y apex.y.
        const float k = h + normal.z * p - normal.y * spot.shape.apex.y;
        const Float3 lineNormal = {0.0f, (p - d) * normal.y, k};
        Float3 directions[2];
        CircleCrossings(spot.directions, lineNormal, 0.0f, directions);
        for (const Float3 g : directions)
        {
            Float3 q = ConeAtDepth(spot, g, p);
            if (OnWidenedCone(spot, q))
                columns.Add(item, item.Project(q).x);
        }
    }
}

void RasterizeSpotPerspective(ItemRaster& item, const Spot& spot)
{
    const LightShape& light = spot.shape;
    MarkSpherePerspective(item, light);
    // The rim's top, bottom, left and right on screen.
    for (int32_t k = 0; k < 2; ++k)
    {
        Float3 points[2];
        CircleExtremes(spot.rim, 1 - k, points);
        for (const Float3 q : points)
            if (WithinDepths(item, -q.z))
                item.MarkPoint(q);
    }
    MarkConeAtDepths(item, spot);
    // The silhouette lines where they leave the first and the last tile row.
    if (spot.silhouettes)
        for (const float yb : {item.job->firstRowY[item.view], item.job->lastRowY[item.view]})
            for (int32_t k = 0; k < 2; ++k)
            {
                Float3 q;
                if (SilhouetteCrossing(spot, k, {0.0f, 1.0f, yb}, 0.0f, &q) && WithinDepths(item, -q.z))
                    item.MarkPoint(q);
            }
    SweepRows(item,
              [&](int32_t, float yr, BoundaryColumns& columns)
              {
                  AddConeBoundary(item, spot, {0.0f, 1.0f, yr}, 0.0f, columns);
                  AddSphereBoundaryPerspective(item, light, yr, columns);
              });
}

void RasterizeSpotOrthographic(ItemRaster& item, const Spot& spot)
{
    const LightShape& light = spot.shape;
    const SphereCircles circles = CirclesOrthographic(item, light);
    MarkSphereOrthographic(item, light, circles);
    // The rim's extremes in y and x: along the view's axes projected onto the rim's plane.
    for (const Float3 axis : {Float3{0.0f, 1.0f, 0.0f}, Float3{1.0f, 0.0f, 0.0f}})
    {
        Float3 along = axis - light.axis * Dot(axis, light.axis);
        const float lengthSquared = Dot(along, along);
        along = lengthSquared > 1e-12f ? along * (1.0f / SqrtF(lengthSquared)) : spot.rim.u;
        for (const Float3 q : {spot.rim.center + along * spot.rim.radius, spot.rim.center - along * spot.rim.radius})
            if (WithinDepths(item, -q.z))
                item.MarkPoint(q);
    }
    MarkConeAtDepths(item, spot);
    SweepRows(item,
              [&](int32_t, float yr, BoundaryColumns& columns)
              {
                  AddConeBoundary(item, spot, {0.0f, 1.0f, 0.0f}, yr, columns);
                  AddSphereBoundaryOrthographic(item, light, circles, yr, columns);
              });
}

void RasterizePointLight(ItemRaster& item, const LightShape& light)
{
    if (item.Orthographic())
    {
        const SphereCircles circles = CirclesOrthographic(item, light);
        MarkSphereOrthographic(item, light, circles);
        SweepRows(item, [&](int32_t, float yr, BoundaryColumns& columns)
                  { AddSphereBoundaryOrthographic(item, light, circles, yr, columns); });
    }
    else
    {
        MarkSpherePerspective(item, light);
        SweepRows(item, [&](int32_t, float yr, BoundaryColumns& columns)
                  { AddSphereBoundaryPerspective(item, light, yr, columns); });
    }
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

void RasterizeLight(ItemRaster& item, const TiledLight& light)
{
    if (light.type != kSpotLight && light.type != kPointLight)
        return;
    LightShape shape = {};
    shape.apex = TransformPoint(item.matrix, Load3(light.position));
    shape.range = light.range;
    if (WithinDepths(item, -shape.apex.z))
        item.MarkPoint(shape.apex);
    // A cone of 180 degrees or more no longer lies on one side of its apex: the cone test of its
    // surface points would then keep only points beyond the rim. Such a spot is bounded by its
    // sphere, as its depth range is.
    const bool wide = light.spotAngle >= 180.0f && light.spotAngle <= 3.4028235e38f;
    if (light.type == kPointLight || wide)
        return RasterizePointLight(item, shape);
    shape.spot = true;
    const Float3 axis = TransformDirection(item.matrix, Load3(light.direction));
    shape.axis = axis * (1.0f / SqrtF(Dot(axis, axis)));
    const float halfAngle = light.spotAngle * kDegreesToRadians * 0.5f;
    shape.cosine = CosF(halfAngle);
    shape.sine = SinF(halfAngle);
    const Spot spot = MakeSpot(shape, item.Orthographic());
    if (item.Orthographic())
        RasterizeSpotOrthographic(item, spot);
    else
        RasterizeSpotPerspective(item, spot);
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
