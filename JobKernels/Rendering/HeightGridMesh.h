#pragma once
// The job data of HeightGridMeshJob: a width x height grid of height samples becomes one vertex
// per sample (position, texture coordinate, Sobel normal) and two triangles per enabled cell. The
// host owns every array; vertex v writes only its own outputs and the six indices of the cell it
// is the first corner of.
#include "JobKernels/Rendering/DataMovement.h"

namespace jobkernels
{

struct HeightGridMeshJobData
{
    HostPointer<const float> heights;     // width x height, row by row
    HostPointer<const uint8_t> cellFlags; // (width - 1) x (height - 1); bit 0 enables the cell
    int32_t width;
    int32_t height;
    float scale[3]; // x spacing, height factor, z spacing
    uint32_t unused;
    HostPointer<float> positions; // f32x3 per vertex
    HostPointer<float> uvs;       // f32x2 per vertex
    HostPointer<float> normals;   // f32x3 per vertex
    HostPointer<int32_t> indices; // six per cell
};
static_assert(offsetof(HeightGridMeshJobData, width) == 32);
static_assert(offsetof(HeightGridMeshJobData, height) == 36);
static_assert(offsetof(HeightGridMeshJobData, scale) == 40);
static_assert(offsetof(HeightGridMeshJobData, positions) == 56);
static_assert(offsetof(HeightGridMeshJobData, uvs) == 72);
static_assert(offsetof(HeightGridMeshJobData, normals) == 88);
static_assert(offsetof(HeightGridMeshJobData, indices) == 104);

} // namespace jobkernels
