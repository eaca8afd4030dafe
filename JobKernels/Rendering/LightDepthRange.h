#pragma once
// The records of tiled lighting shared by the host and the depth-range kernels, and the job
// records of LightDepthRangeJob and ProbeDepthRangeJob. A pass has one or two views sharing one
// light list; the jobs' items are all (view, light) or (view, box) pairs, view-major, and item i
// writes output[i] only. Depth is -z of a view-space point; matrices are 4x4 f32 in four columns.
#include <cstddef>
#include <cstdint>

namespace jobkernels
{

inline constexpr int32_t kSpotLight = 0;
inline constexpr int32_t kPointLight = 2;

// A light as the host keeps it; the kernels read the leading fields, the rest is the host's.
struct TiledLight
{
    int32_t type;       // kSpotLight or kPointLight; any other type covers nothing
    float direction[3]; // the spot's axis, unit length
    float position[3];
    float range;
    float spotAngle; // full cone angle in degrees
    uint8_t hostData[108];
};
static_assert(sizeof(TiledLight) == 144);
static_assert(offsetof(TiledLight, type) == 0 && offsetof(TiledLight, direction) == 4);
static_assert(offsetof(TiledLight, position) == 16 && offsetof(TiledLight, range) == 28);
static_assert(offsetof(TiledLight, spotAngle) == 32);

// A probe box: center and half sizes, and a transform of which only the rotation is used.
struct TiledProbeBox
{
    float center[3];
    float extents[3];
    float transform[16];
    uint8_t hostData[56];
};
static_assert(sizeof(TiledProbeBox) == 144);
static_assert(offsetof(TiledProbeBox, center) == 0 && offsetof(TiledProbeBox, extents) == 12);
static_assert(offsetof(TiledProbeBox, transform) == 24);

// The view depths an item covers; near > far is the empty range.
struct DepthRange
{
    float nearDepth;
    float farDepth;
};
static_assert(sizeof(DepthRange) == 8);

inline constexpr float kEmptyRangeNear = 3.4028235e38f;
inline constexpr float kEmptyRangeFar = -3.4028235e38f;

struct LightDepthRangeJobData
{
    float views[2][16]; // view 1 only in two-view passes
    const TiledLight* lights;
    int32_t lightCount;
    DepthRange* output; // view count x lightCount entries
    float nearClamp;    // NaN leaves the near depths unclamped
};
static_assert(sizeof(LightDepthRangeJobData) == 160);
static_assert(offsetof(LightDepthRangeJobData, lights) == 128);
static_assert(offsetof(LightDepthRangeJobData, lightCount) == 136);
static_assert(offsetof(LightDepthRangeJobData, output) == 144);
static_assert(offsetof(LightDepthRangeJobData, nearClamp) == 152);

struct ProbeDepthRangeJobData
{
    float views[2][16];
    const TiledProbeBox* boxes;
    int32_t boxCount;
    uint8_t rotated; // non-zero: the boxes' transforms rotate them
    DepthRange* output;
    float nearClamp;
};
static_assert(sizeof(ProbeDepthRangeJobData) == 160);
static_assert(offsetof(ProbeDepthRangeJobData, boxes) == 128);
static_assert(offsetof(ProbeDepthRangeJobData, boxCount) == 136);
static_assert(offsetof(ProbeDepthRangeJobData, rotated) == 140);
static_assert(offsetof(ProbeDepthRangeJobData, output) == 144);
static_assert(offsetof(ProbeDepthRangeJobData, nearClamp) == 152);

} // namespace jobkernels
