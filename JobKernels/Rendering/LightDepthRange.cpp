// LightDepthRangeJob and ProbeDepthRangeJob: the interval of view depths each light's volume or
// probe box covers, per view.
#include "JobKernels/Rendering/LightDepthRange.h"

#include "JobKernels/Frame/KernelBuild.h"
#include "JobKernels/Rendering/ViewMath.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

using namespace lighting;

namespace
{

constexpr float kDegreesToRadians = 0.017453292f;

// The view looks along -z, so the sign change makes depths in front of the eye positive: z = -5 is
// depth 5.
float DepthOf(const float* view, Float3 p)
{
    return -TransformPoint(view, p).z;
}

// The sphere of the light's range, narrowed for a spot light to the cone's apex and end disc on
// each side where the cone's end cap cannot be the extreme point. A spot of 180 degrees or more
// keeps the sphere: its cone no longer lies on one side of the apex, and the narrowing tests
// would cut off depths it reaches.
DepthRange LightRange(const float* view, const TiledLight& light)
{
    // The near value is the largest float and the far value the lowest, so the range stays empty
    // after ClampNear too.
    if (light.type != kSpotLight && light.type != kPointLight)
        return {kEmptyRangeNear, kEmptyRangeFar};
    const Float3 position = Load3(light.position);
    const float d = DepthOf(view, position);
    DepthRange range = {d - light.range, d + light.range};
    if (light.type == kPointLight || light.spotAngle >= 180.0f)
        return range;

    const float halfAngle = light.spotAngle * kDegreesToRadians * 0.5f;
    const float cosine = CosF(halfAngle);
    const float sine = SinF(halfAngle);
    // The disc's center lies range * cosine along the axis, which relies on direction having unit
    // length.
    const Float3 discCenter = position + Load3(light.direction) * (light.range * cosine);
    const float dq = DepthOf(view, discCenter);
    // The divisor equals the cosine of the half angle, so the radius comes to range * sine. A 90
    // degree spot of range 10 has its disc about 7.07 from the apex with a radius of about 7.07.
    const float discRadius = sine * light.range * cosine / SinF(1.5707964f - halfAngle);
    Float3 axis = TransformPoint(view, discCenter) - TransformPoint(view, position);
    axis.z = -axis.z;
    const float az = dq - d;
    // This is the squared sine of the angle between the spot's axis and the depth direction. Its
    // root k scales the disc's reach in depth: 0 when the spot points straight along the view, 1
    // when it points across. The clamp stops rounding from giving SqrtF a negative value.
    float spread = 1.0f - az * az / Dot(axis, axis);
    spread = spread < 0.0f ? 0.0f : (spread > 1.0f ? 1.0f : spread);
    const float k = SqrtF(spread);
    const float reach = light.range * cosine * cosine;
    // The sphere's nearest point lies outside the cone exactly when this holds, so the apex or the
    // disc's edge is nearest instead. Take a 90 degree spot of range 10 at depth 10, pointing
    // straight away: reach is 5 and az about 7.07, so near becomes 10. The far test below fails,
    // and far stays 20.
    if (reach > -az)
        range.nearDepth = MinKeep(d, dq - discRadius * k);
    if (reach > az)
        range.farDepth = MaxKeep(d, dq + discRadius * k);
    return range;
}

// A box is convex, so its extreme depths are found at corners. The bits of the corner number pick
// the signs: corner 5 is +x, -y, +z.
DepthRange BoxRange(const float* view, const TiledProbeBox& box, const float* rotation)
{
    DepthRange range = {kEmptyRangeNear, kEmptyRangeFar};
    const Float3 center = Load3(box.center);
    for (int32_t corner = 0; corner < 8; ++corner)
    {
        const Float3 offset = {(corner & 1) ? box.extents[0] : -box.extents[0],
                               (corner & 2) ? box.extents[1] : -box.extents[1],
                               (corner & 4) ? box.extents[2] : -box.extents[2]};
        const Float3 p = center + Rotate(rotation, offset);
        // The same depth as DepthOf gives, from the matrix's z row alone.
        const float depth = -(view[2] * p.x + view[6] * p.y + view[10] * p.z + view[14]);
        // NaN depths fail both comparisons and are skipped.
        if (depth < range.nearDepth)
            range.nearDepth = depth;
        // Not an else branch: the first corner has to set both ends of the empty starting range.
        if (depth > range.farDepth)
            range.farDepth = depth;
    }
    return range;
}

DepthRange ClampNear(DepthRange range, float nearClamp)
{
    // The comparison fails only for NaN, which turns clamping off. Far is left alone, so a range
    // wholly in front of the clamp becomes empty: {-5, -1} with a clamp of 0.1 gives {0.1, -1}.
    if (nearClamp == nearClamp)
        range.nearDepth = range.nearDepth < nearClamp ? nearClamp : range.nearDepth;
    return range;
}

} // namespace

uint64_t LightDepthRangeJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const LightDepthRangeJobData*>(jobData);
    return ForEachWorkStealingRange(ranges, jobIndex,
                                    [&](int32_t begin, int32_t end)
                                    {
                                        // Keeps the division and remainder below from dividing by
                                        // zero.
                                        if (job.lightCount <= 0)
                                            return;
                                        for (int32_t i = begin; i < end; ++i)
                                        {
                                            // With 3 lights, item 4 is light 1 of view 1. There
                                            // are two view matrices, so items must stay below 2 *
                                            // lightCount.
                                            const float* view = job.views[i / job.lightCount];
                                            const TiledLight& light = job.lights[i % job.lightCount];
                                            job.output[i] = ClampNear(LightRange(view, light), job.nearClamp);
                                        }
                                    });
}

uint64_t ProbeDepthRangeJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const ProbeDepthRangeJobData*>(jobData);
    return ForEachWorkStealingRange(ranges, jobIndex,
                                    [&](int32_t begin, int32_t end)
                                    {
                                        if (job.boxCount <= 0)
                                            return;
                                        for (int32_t i = begin; i < end; ++i)
                                        {
                                            const float* view = job.views[i / job.boxCount];
                                            const TiledProbeBox& box = job.boxes[i % job.boxCount];
                                            // The identity quaternion, used as it is when the
                                            // boxes are not rotated.
                                            float rotation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
                                            if (job.rotated != 0)
                                            {
                                                float transform[16];
                                                // The engine function is given a local copy, so the
                                                // shared box stays untouched.
                                                __builtin_memcpy(transform, box.transform, sizeof(transform));
                                                rotation[3] = 0.0f;
                                                g_EngineFunctions.matrixGetRotation(transform, rotation);
                                            }
                                            job.output[i] = ClampNear(BoxRange(view, box, rotation), job.nearClamp);
                                        }
                                    });
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
