// The map operations as the SSE2 build's kernels run them.
#define JOBKERNELS_BUILD_NAMESPACE sse2
#include "Tests/JobKernels/Support/ConcurrentMapFill.h"

#include <atomic>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "Tests/JobKernels/Support/StartGate.h"

namespace jobkernels::testing
{

namespace
{

using Map = sse2::UnsafeConcurrentHashMapOps<sse2::U64MapKey, int32_t>;
// Resize and Release must name the same allocator, since the block is given back to the one it
// came from.
constexpr AllocatorId kScratch = {BuiltinAllocator::Scratch, 0};
// Memory from the aligned operator new must go back through the matching aligned delete, so both
// use this constant.
constexpr std::align_val_t kRecordAlignment{64};

} // namespace

// Zeroing the record makes values null, so the first Release, from Prepare or the destructor,
// finds nothing to free.
ConcurrentMapFill::ConcurrentMapFill(int64_t keys, int threads, int32_t threadIndexCount)
    : keys_(keys),
      threads_(threads),
      threadIndexCount_(threadIndexCount),
      data_(static_cast<ConcurrentHashMapData*>(
          ::operator new(ConcurrentHashMapRecordSize(threadIndexCount), kRecordAlignment)))
{
    std::memset(static_cast<void*>(data_), 0, ConcurrentHashMapRecordSize(threadIndexCount_));
}

ConcurrentMapFill::~ConcurrentMapFill()
{
    Release();
    ::operator delete(data_, kRecordAlignment);
}

void ConcurrentMapFill::Prepare()
{
    // Must come before the memset, which would wipe the pointer to the old block.
    Release();
    std::memset(static_cast<void*>(data_), 0, ConcurrentHashMapRecordSize(threadIndexCount_));
    // Each thread index has its own free list, and its head needs the explicit empty mark after
    // the zeroing.
    for (int32_t t = 0; t < threadIndexCount_; ++t)
        *sse2::FreeListHead(data_, t) = kFreeListEmpty;
    Map::Resize(data_, int32_t(keys_), 2 * keys_, kScratch);
}

int64_t ConcurrentMapFill::Run()
{
    std::atomic<int64_t> refused{0};
    jobkernels::testing::StartGate start(threads_);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads_; ++t)
        workers.emplace_back(
            [&, t]
            {
                start.ArriveAndWait();
                int64_t mine = 0;
                // Threads take interleaved keys: with three threads, thread 1 adds 1, 4, 7 and so
                // on, so no key is tried twice. t is also the map's thread index and must stay
                // below threadIndexCount_.
                for (int64_t i = t; i < keys_; i += threads_)
                    mine += !Map::TryAddConcurrent(data_, KeyOf(i), int32_t(i), t);
                refused.fetch_add(mine);
            });
    for (std::thread& worker : workers)
        worker.join();
    // Read after the joins, so every worker's share is in.
    return refused.load();
}

bool ConcurrentMapFill::AllPresent() const
{
    for (int64_t i = 0; i < keys_; ++i)
    {
        const int32_t entry = Map::Find(data_, KeyOf(i));
        if (entry < 0 || Map::Values(data_)[entry] != int32_t(i))
            return false;
    }
    return true;
}

void ConcurrentMapFill::Release()
{
    // Resizing to zero elements gives the block back; the null below makes a repeated call
    // harmless.
    if (data_->values != nullptr)
        sse2::AllocatorRealloc(data_->values, 1, 0, kScratch, 1, 1);
    data_->values = nullptr;
}

void FillUnorderedMap(std::unordered_map<uint64_t, int32_t>& map, int64_t keys)
{
    // Reserving first keeps rehashing out of the fill.
    map.reserve(size_t(keys));
    for (int64_t i = 0; i < keys; ++i)
        map.emplace(ConcurrentMapFill::KeyOf(i), int32_t(i));
}

} // namespace jobkernels::testing
