#pragma once
// The block stream of the host: a handle laid out as an AllocationRequest for its data record,
// chains of 4096-byte blocks, and a range table of 24-byte entries that the create jobs make.
#include "JobKernels/Frame/AllocatorRealloc.h"
#include "JobKernels/Frame/UnsafeVector.h"

namespace jobkernels
{

// The handle's pointer is the stream's BlockStreamData; its allocator fields name the
// allocator of that record.
using UnsafeBlockStream = AllocationRequest;

inline constexpr int32_t kBlockStreamBlockSize = 4096;

// Written by the host; created zero-filled by the create jobs.
struct BlockStreamRange
{
    uint8_t host[24];
};
static_assert(sizeof(BlockStreamRange) == 24);

struct BlockStreamData
{
    AllocatorId blockAllocator;
    uint32_t host0;
    void** blockLists; // heads of chains linked through each block's first 8 bytes
    uint32_t blockListCount;
    uint32_t host1;
    AllocationRequest rangeTable; // describes the BlockStreamRange table
    int32_t rangeCount;
    uint32_t host2;
};
static_assert(sizeof(BlockStreamData) == 64);
static_assert(offsetof(BlockStreamData, blockAllocator) == 0);
static_assert(offsetof(BlockStreamData, blockLists) == 8);
static_assert(offsetof(BlockStreamData, blockListCount) == 16);
static_assert(offsetof(BlockStreamData, rangeTable) == 24);
static_assert(offsetof(BlockStreamData, rangeCount) == 56);

struct DestroyBlockStreamJobData
{
    UnsafeBlockStream stream;
};

struct CreateBlockStreamFromArrayJobData
{
    UnsafeBlockStream stream;
    const int32_t* array; // its first element is the range count
    int32_t length;
    uint32_t unused;
};
static_assert(offsetof(CreateBlockStreamFromArrayJobData, array) == 32);
static_assert(offsetof(CreateBlockStreamFromArrayJobData, length) == 40);

struct CreateBlockStreamFromVectorJobData
{
    UnsafeBlockStream stream;
    const UnsafeVector* vector; // its length is the range count
};
static_assert(offsetof(CreateBlockStreamFromVectorJobData, vector) == 32);

struct CreateBlockStreamFromPointerJobData
{
    UnsafeBlockStream stream;
    const int32_t* count;
};
static_assert(offsetof(CreateBlockStreamFromPointerJobData, count) == 32);

} // namespace jobkernels

#ifdef JOBKERNELS_BUILD_NAMESPACE
namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

// Gives back every block, the range table and the data record, then clears the handle. A handle
// without data is left as it is.
void UnsafeBlockStreamDestroy(UnsafeBlockStream* handle);

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
#endif
