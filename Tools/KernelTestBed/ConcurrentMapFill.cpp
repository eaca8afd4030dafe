// The map operations as the SSE2 build's kernels run them.
#define JOBKERNELS_BUILD_NAMESPACE sse2
#include "Tools/KernelTestBed/ConcurrentMapFill.h"

#include <atomic>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "Tools/KernelTestBed/StartGate.h"

namespace jobkernels::testing
{

namespace
{

using Map = sse2::UnsafeConcurrentHashMapOps<sse2::U64MapKey, int32_t>;
// Resize and Release must name the same allocator, since the block goes back where it came from.
constexpr AllocatorId kScratch = {BuiltinAllocator::Scratch, 0};
constexpr std::align_val_t kRecordAlignment{64};

} // namespace

ConcurrentMapFill::ConcurrentMapFill(int64_t keys, int threads, int32_t threadIndexCount)
    : m_Keys(keys),
      m_Threads(threads),
      m_ThreadIndexCount(threadIndexCount),
      m_Data(static_cast<ConcurrentHashMapData*>(
          ::operator new(ConcurrentHashMapRecordSize(threadIndexCount), kRecordAlignment)))
{
    // Zeroing leaves values null, so Release does nothing if Prepare never ran.
    std::memset(static_cast<void*>(m_Data), 0, ConcurrentHashMapRecordSize(m_ThreadIndexCount));
}

ConcurrentMapFill::~ConcurrentMapFill()
{
    Release();
    ::operator delete(m_Data, kRecordAlignment);
}

void ConcurrentMapFill::Prepare()
{
    // Comes before the memset, which would wipe the only pointer to the old block.
    Release();
    std::memset(static_cast<void*>(m_Data), 0, ConcurrentHashMapRecordSize(m_ThreadIndexCount));
    // Covers every thread index the record has room for, not just the m_Threads in use, and must
    // follow the memset, which would overwrite the heads.
    for (int32_t t = 0; t < m_ThreadIndexCount; ++t)
        *sse2::FreeListHead(m_Data, t) = kFreeListEmpty;
    Map::Resize(m_Data, int32_t(m_Keys), 2 * m_Keys, kScratch);
}

int64_t ConcurrentMapFill::Run()
{
    std::atomic<int64_t> refused{0};
    jobkernels::testing::StartGate start(m_Threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < m_Threads; ++t)
        workers.emplace_back(
            [&, t]
            {
                start.ArriveAndWait();
                int64_t mine = 0;
                // Striding by the thread count splits the keys without overlap: with 10 keys and 4
                // threads, thread 1 takes 1, 5 and 9. Each refused insertion adds 1 to a local
                // count, so the shared atomic is touched once per thread.
                for (int64_t i = t; i < m_Keys; i += m_Threads)
                    mine += !Map::TryAddConcurrent(m_Data, KeyOf(i), int32_t(i), t);
                refused.fetch_add(mine);
            });
    // Joining first makes the total final and keeps the captured locals alive while workers use
    // them.
    for (std::thread& worker : workers)
        worker.join();
    return refused.load();
}

// Checks the value as well as the key. KeyOf multiplies by an odd number, which is one-to-one
// modulo 2^64, so distinct i never share a key.
bool ConcurrentMapFill::AllPresent() const
{
    for (int64_t i = 0; i < m_Keys; ++i)
    {
        const int32_t entry = Map::Find(m_Data, KeyOf(i));
        if (entry < 0 || Map::Values(m_Data)[entry] != int32_t(i))
            return false;
    }
    return true;
}

void ConcurrentMapFill::Release()
{
    // Reallocating to a count of 0 frees the block; clearing the pointer afterwards makes a
    // repeated call, such as the destructor's, do nothing.
    if (m_Data->values != nullptr)
        sse2::AllocatorRealloc(m_Data->values, 1, 0, kScratch, 1, 1);
    m_Data->values = nullptr;
}

void FillUnorderedMap(std::unordered_map<uint64_t, int32_t>& map, int64_t keys)
{
    // Reserving first keeps rehashing out of the fill, to match the presized concurrent map.
    map.reserve(size_t(keys));
    for (int64_t i = 0; i < keys; ++i)
        map.emplace(ConcurrentMapFill::KeyOf(i), int32_t(i));
}

} // namespace jobkernels::testing
