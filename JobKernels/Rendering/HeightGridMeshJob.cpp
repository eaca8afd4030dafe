// The heightmap mesh kernel: vertices, texture coordinates, Sobel normals and cell triangles of a
// grid of height samples.
#include "JobKernels/Frame/IntegerMath.h"
#include "JobKernels/Frame/KernelBuild.h"
#include "JobKernels/Frame/KernelMath.h"
#include "JobKernels/Rendering/HeightGridMesh.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

namespace
{

// Heights of a 3 x 3 neighbourhood, coordinates clamped to the grid, times the height factor.
class ClampedHeights
{
public:
    explicit ClampedHeights(const HeightGridMeshJobData& job) : m_Job(job) {}

    float operator()(int32_t x, int32_t z) const
    {
        // Outside coordinates repeat the border sample, so the 3 x 3 stencil needs no special case
        // at the edges: on a grid 4 wide, x = -1 reads column 0 and x = 4 reads column 3.
        x = Min(Max(x, 0), m_Job.width - 1);
        z = Min(Max(z, 0), m_Job.height - 1);
        return m_Job.heights.pointer[int64_t(z) * m_Job.width + x] * m_Job.scale[1];
    }

private:
    const HeightGridMeshJobData& m_Job;
};

// 0 on a grid one sample wide, where every vertex sits at the start.
float TextureCoordinate(int32_t index, int32_t samples)
{
    return samples > 1 ? float(index) / float(samples - 1) : 0.0f;
}

void WriteVertex(const HeightGridMeshJobData& job, int32_t v)
{
    const int32_t width = job.width;
    const int32_t x = v % width;
    const int32_t z = v / width;
    const ClampedHeights h(job);
    float* position = job.positions.pointer + int64_t(v) * 3;
    position[0] = float(x) * job.scale[0];
    position[1] = job.heights.pointer[v] * job.scale[1];
    position[2] = float(z) * job.scale[2];
    float* uv = job.uvs.pointer + int64_t(v) * 2;
    uv[0] = TextureCoordinate(x, width);
    uv[1] = TextureCoordinate(z, job.height);

    const float gx = (h(x + 1, z - 1) + 2.0f * h(x + 1, z) + h(x + 1, z + 1)) -
                     (h(x - 1, z - 1) + 2.0f * h(x - 1, z) + h(x - 1, z + 1));
    const float gz = (h(x - 1, z + 1) + 2.0f * h(x, z + 1) + h(x + 1, z + 1)) -
                     (h(x - 1, z - 1) + 2.0f * h(x, z - 1) + h(x + 1, z - 1));
    const float nx = -gx / job.scale[0];
    // The stencil weights add up to 4 and its two sides lie two samples apart, so gx is 8 times
    // the height change per sample. With 8 as y the vector is proportional to (-slope x, 1, -slope
    // z), and level ground gives (0, 1, 0).
    const float ny = 8.0f;
    const float nz = -gz / job.scale[2];
    const float length = SqrtF(nx * nx + ny * ny + nz * nz);
    float* normal = job.normals.pointer + int64_t(v) * 3;
    normal[0] = nx / length;
    normal[1] = ny / length;
    normal[2] = nz / length;

    // The last column and row start no cell, so their vertices write no indices.
    if (x >= width - 1 || z >= job.height - 1)
        return;
    // Cells have one column less than vertices: with width 4, vertex 5 is x = 1, z = 1 and owns
    // cell 4.
    const int32_t cell = z * (width - 1) + x;
    int32_t* indices = job.indices.pointer + int64_t(cell) * 6;
    if ((job.cellFlags.pointer[cell] & 1) == 0)
    {
        // A disabled cell keeps its six places as two triangles without area, so the other cells'
        // index positions do not depend on the flags.
        for (int i = 0; i < 6; ++i)
            indices[i] = 0;
        return;
    }
    // Both triangles share the diagonal from v to v + width + 1. Vertex 5 on a grid 4 wide gives
    // 5, 10, 6 and 5, 9, 10.
    const int32_t corners[6] = {v, v + width + 1, v + 1, v, v + width, v + width + 1};
    for (int i = 0; i < 6; ++i)
        indices[i] = corners[i];
}

} // namespace

uint64_t HeightGridMeshJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const HeightGridMeshJobData*>(jobData);
    const int64_t vertexCount = int64_t(job.width) * job.height;
    return ForEachWorkStealingRange(ranges, jobIndex,
                                    [&](int32_t begin, int32_t end)
                                    {
                                        // Checked before any vertex, because WriteVertex divides
                                        // by the width.
                                        if (job.width <= 0 || job.height <= 0)
                                            return;
                                        for (int32_t v = begin; v < end && v < vertexCount; ++v)
                                            WriteVertex(job, v);
                                    });
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
