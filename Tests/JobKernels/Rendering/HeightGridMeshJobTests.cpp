// The heightmap mesh kernel through its dispatcher, in both builds: positions, texture coordinates
// and Sobel normals against a reference computed here in double precision, the clamped edges, and
// the cell triangles; the two builds give the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "JobKernels/Rendering/HeightGridMesh.h"
#include "Tests/JobKernels/Support/KernelBuildTest.h"

namespace jobkernels::testing
{
namespace
{

// Builds small height grids, runs the mesh kernel over them as a parallel job with one item per
// vertex, and checks the vertex and index arrays it fills. BuildMesh is the single path to the
// kernel: it sizes the outputs from the grid, points the job at them and returns them once the job
// has run. The expected values come from formulas worked out in the tests or from short literal
// lists. A last test flattens two meshes into bytes and compares the builds exactly.
struct Grid
{
    int32_t width;
    int32_t height;
    float scale[3];
    std::vector<float> heights;
    std::vector<uint8_t> cellFlags;
};

struct Mesh
{
    std::vector<float> positions, uvs, normals;
    std::vector<int32_t> indices;
    // Joins the arrays in a fixed order, each element being 4 bytes wide. Comparing bytes is
    // stricter than comparing floats: 0.0 and -0.0 are equal as floats but differ here.
    std::vector<uint8_t> Bytes() const
    {
        std::vector<uint8_t> bytes;
        auto add = [&](const void* data, size_t size)
        { bytes.insert(bytes.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size); };
        add(positions.data(), positions.size() * 4);
        add(uvs.data(), uvs.size() * 4);
        add(normals.data(), normals.size() * 4);
        add(indices.data(), indices.size() * 4);
        return bytes;
    }
};

// Two spare index entries after the last cell show a write past it.
Mesh BuildMesh(KernelTestBed& bed, const Grid& grid)
{
    const size_t vertices = size_t(grid.width) * size_t(grid.height);
    // A grid one sample wide or high has no cells, which leaves only the two spare indices.
    const size_t cells = size_t(grid.width - 1) * size_t(grid.height - 1);
    // The outputs start at -7, a value the expected results do not contain, so an element the
    // kernel skipped stands out.
    Mesh mesh{std::vector<float>(vertices * 3, -7), std::vector<float>(vertices * 2, -7),
              std::vector<float>(vertices * 3, -7), std::vector<int32_t>(cells * 6 + 2, -7)};
    HeightGridMeshJobData job{};
    job.heights = {grid.heights.data(), 0};
    job.cellFlags = {grid.cellFlags.data(), 0};
    job.width = grid.width;
    job.height = grid.height;
    std::memcpy(job.scale, grid.scale, sizeof job.scale);
    job.positions = {mesh.positions.data(), 0};
    job.uvs = {mesh.uvs.data(), 0};
    job.normals = {mesh.normals.data(), 0};
    job.indices = {mesh.indices.data(), 0};
    kernelhost::ParallelForJob parallel;
    parallel.jobData = &job;
    parallel.itemCount = int32_t(vertices);
    // Batches of 3 do not line up with rows of 7 or 4 vertices, so batches start in mid-row and
    // cross from one row to the next.
    parallel.batchSize = 3;
    // EXPECT is used because ASSERT returns without a value, which a function returning a Mesh
    // does not allow.
    EXPECT_TRUE(bed.Host().RunParallelFor(bed.Job(KernelId::HeightGridMeshJob), parallel).errors.empty());
    return mesh;
}

Grid Hills()
{
    Grid grid{7, 5, {2.0f, 0.5f, 3.0f}, {}, {}};
    for (int32_t z = 0; z < grid.height; ++z)
        for (int32_t x = 0; x < grid.width; ++x)
            grid.heights.push_back(float(std::sin(0.9 * x) * 3.0 + std::cos(1.3 * z) * 2.0 + 0.25 * x * z));
    // Cycles through the flags 0, 1 and 0xFF over the 24 cells, so cells with and without
    // triangles alternate within a row.
    for (int32_t c = 0; c < (grid.width - 1) * (grid.height - 1); ++c)
        grid.cellFlags.push_back(uint8_t(c % 3 == 0 ? 0 : c % 3 == 1 ? 1 : 0xFF));
    return grid;
}

class HeightGridMeshJobTest : public KernelBuildTest
{
};

TEST_P(HeightGridMeshJobTest, NormalsMatchTheClampedSobelReference)
{
    const Grid grid = Hills();
    const Mesh mesh = BuildMesh(*m_Bed, grid);
    // Clamping both coordinates makes a sample outside the grid repeat the nearest edge sample.
    // The height is scaled here, so the gradients below are already in scaled units.
    auto h = [&](int32_t x, int32_t z)
    {
        x = std::clamp(x, 0, grid.width - 1);
        z = std::clamp(z, 0, grid.height - 1);
        return double(grid.heights[size_t(z * grid.width + x)]) * grid.scale[1];
    };
    for (int32_t z = 0; z < grid.height; ++z)
    {
        for (int32_t x = 0; x < grid.width; ++x)
        {
            const size_t v = size_t(z * grid.width + x);
            const double gx = h(x + 1, z - 1) + 2 * h(x + 1, z) + h(x + 1, z + 1) - h(x - 1, z - 1) - 2 * h(x - 1, z) -
                              h(x - 1, z + 1);
            const double gz = h(x - 1, z + 1) + 2 * h(x, z + 1) + h(x + 1, z + 1) - h(x - 1, z - 1) - 2 * h(x, z - 1) -
                              h(x + 1, z - 1);
            // The Sobel weights add up to 4 and the samples lie two columns apart, so a slope of 1
            // per column gives a gradient of 8. Using 8 as the y part therefore gives the true
            // surface normal once x and z are divided by their spacing.
            const double n[3] = {-gx / grid.scale[0], 8.0, -gz / grid.scale[2]};
            const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            for (int axis = 0; axis < 3; ++axis)
                EXPECT_NEAR(mesh.normals[v * 3 + size_t(axis)], n[axis] / length, 1e-6) << x << "," << z;
            EXPECT_FLOAT_EQ(mesh.positions[v * 3], float(x) * 2.0f);
            EXPECT_FLOAT_EQ(mesh.positions[v * 3 + 1], grid.heights[v] * 0.5f);
            EXPECT_FLOAT_EQ(mesh.positions[v * 3 + 2], float(z) * 3.0f);
            // The divisors are width - 1 and height - 1, so the last column and row land exactly
            // on 1.
            EXPECT_FLOAT_EQ(mesh.uvs[v * 2], float(x) / 6.0f);
            EXPECT_FLOAT_EQ(mesh.uvs[v * 2 + 1], float(z) / 4.0f);
        }
    }
}

TEST_P(HeightGridMeshJobTest, FlatGridsPointUpAndRampEdgesUseTheEdgeSampleTwice)
{
    Grid flat{4, 3, {1, 1, 1}, std::vector<float>(12, 2.5f), std::vector<uint8_t>(6, 1)};
    const Mesh flatMesh = BuildMesh(*m_Bed, flat);
    for (size_t v = 0; v < 12; ++v)
    {
        // These can be exact: both gradients are 0, which leaves (0, 8, 0) to normalise.
        EXPECT_EQ(flatMesh.normals[v * 3], 0.0f);
        EXPECT_EQ(flatMesh.normals[v * 3 + 1], 1.0f);
        EXPECT_EQ(flatMesh.normals[v * 3 + 2], 0.0f);
    }
    // Rising by 1 per column: gx is 4 on column 0 and 8 inside.
    Grid ramp{4, 3, {1, 1, 1}, {}, std::vector<uint8_t>(6, 1)};
    for (int32_t z = 0; z < 3; ++z)
        for (int32_t x = 0; x < 4; ++x)
            ramp.heights.push_back(float(x));
    const Mesh rampMesh = BuildMesh(*m_Bed, ramp);
    // Elements 0 and 3 are the x parts of vertices 0 and 1. Their lengths are sqrt(4 * 4 + 8 * 8)
    // = sqrt(80) and sqrt(8 * 8 + 8 * 8) = sqrt(128).
    EXPECT_FLOAT_EQ(rampMesh.normals[0], float(-4 / std::sqrt(80.0)));
    EXPECT_FLOAT_EQ(rampMesh.normals[3], float(-8 / std::sqrt(128.0)));
}

TEST_P(HeightGridMeshJobTest, EnabledCellsGetTwoTrianglesAndOthersSixZeros)
{
    // Flag 2 is nonzero yet its cell gets no triangles, so bit 0 decides and not the whole byte.
    Grid grid{3, 2, {1, 1, 1}, {0, 1, 2, 3, 4, 5}, {1, 2}};
    const Mesh mesh = BuildMesh(*m_Bed, grid);
    // Cell 0 has the corners 0, 1, 3 and 4 and is split along the diagonal from 0 to 4. The
    // disabled cell still writes its six entries, and the two spare ones keep -7.
    EXPECT_EQ(mesh.indices, (std::vector<int32_t>{0, 4, 1, 0, 3, 4, 0, 0, 0, 0, 0, 0, -7, -7}));
    EXPECT_EQ(mesh.positions[4 * 3], 1.0f) << "vertex 4 is column 1";
    EXPECT_EQ(mesh.positions[4 * 3 + 2], 1.0f) << "of row 1";
}

TEST_P(HeightGridMeshJobTest, OneSampleWideGridsGetTextureCoordinateZero)
{
    // With one column, dividing x by width - 1 would be 0 / 0, so u has to be 0 rather than NaN.
    // The three rows still give v = 0, 0.5 and 1.
    Grid grid{1, 3, {1, 1, 1}, {1, 2, 3}, {}};
    const Mesh mesh = BuildMesh(*m_Bed, grid);
    EXPECT_EQ(mesh.uvs, (std::vector<float>{0, 0, 0, 0.5f, 0, 1}));
    EXPECT_EQ(mesh.indices, (std::vector<int32_t>{-7, -7}));
}

INSTANTIATE_FOR_BOTH_BUILDS(HeightGridMeshJobTest);

TEST(HeightGridMeshJobBuilds, BothBuildsGiveIdenticalBytes)
{
    if (!BuildRuns(KernelBuildChoice::Avx2))
        GTEST_SKIP() << "this processor cannot run the avx2 build";
    std::vector<uint8_t> avx2, sse2;
    {
        KernelTestBed bed(KernelBuildChoice::Avx2, 4);
        // Both beds use four workers and the same grid, so only the build differs between the two
        // results.
        avx2 = BuildMesh(bed, Hills()).Bytes();
    }
    {
        KernelTestBed bed(KernelBuildChoice::Sse2, 4);
        sse2 = BuildMesh(bed, Hills()).Bytes();
    }
    EXPECT_EQ(avx2, sse2);
}

} // namespace
} // namespace jobkernels::testing
