#pragma once
// The container headers that the dispose jobs read, and those jobs' records. Every header lives
// in a block of its own allocator; fields not listed belong to the host.
#include "JobKernels/Frame/AllocatorRealloc.h"
#include "JobKernels/Frame/UnsafeHashContainer.h"
#include "JobKernels/Frame/UnsafeVector.h"

namespace jobkernels
{

// Text is a vector of bytes; its header belongs to the same allocator as the bytes.
using UnsafeText = UnsafeVector;

// The blocks of a queue form a chain through their first 8 bytes, 0 ending it.
struct UnsafeQueueState
{
    void* firstBlock;
    uint8_t host[24];
};
static_assert(sizeof(UnsafeQueueState) == 32);

struct UnsafeQueue
{
    UnsafeQueueState* state;
    AllocatorId allocator; // of the state, its blocks and the header
    uint32_t host;
};
static_assert(sizeof(UnsafeQueue) == 16);
static_assert(offsetof(UnsafeQueue, state) == 0 && offsetof(UnsafeQueue, allocator) == 8);

struct UnsafeRingQueue
{
    void* buffer;
    AllocatorId allocator; // of the buffer and the header
    uint8_t host[20];
};
static_assert(sizeof(UnsafeRingQueue) == 32);
static_assert(offsetof(UnsafeRingQueue, buffer) == 0 && offsetof(UnsafeRingQueue, allocator) == 8);

// The header's own allocator comes with the dispose job.
struct UnsafeBitArray
{
    uint64_t* words;
    int32_t length;
    uint32_t host0;
    AllocatorId allocator; // of the words
    uint32_t host1;
};
static_assert(sizeof(UnsafeBitArray) == 24);
static_assert(offsetof(UnsafeBitArray, words) == 0 && offsetof(UnsafeBitArray, length) == 8);
static_assert(offsetof(UnsafeBitArray, allocator) == 16);

struct BufferWithHeader
{
    void* buffer; // belongs to the record's allocator
    uint8_t host[40];
};
static_assert(sizeof(BufferWithHeader) == 48);

// Job records of the dispose and free jobs.
template <typename Container>
struct DestroyContainerJobData
{
    Container* header;
};
static_assert(sizeof(DestroyContainerJobData<UnsafeQueue>) == 8);

template <typename Target>
struct PointerAndAllocatorJobData
{
    Target* pointer;
    AllocatorId allocator;
    uint32_t unused;
};
static_assert(sizeof(PointerAndAllocatorJobData<void>) == 16);
static_assert(offsetof(PointerAndAllocatorJobData<void>, allocator) == 8);

using DestroyUnsafeBitArrayJobData = PointerAndAllocatorJobData<UnsafeBitArray>;
using DestroyQueueDataJobData = PointerAndAllocatorJobData<UnsafeQueueState>;
using DestroyBufferAndHeaderJobData = PointerAndAllocatorJobData<BufferWithHeader>;
using FreeAllocationJobData = PointerAndAllocatorJobData<void>;

inline constexpr const char* kInvalidOperationException = "System.InvalidOperationException";

} // namespace jobkernels
