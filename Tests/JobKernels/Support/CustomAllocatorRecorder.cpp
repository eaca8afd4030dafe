/*
 * Installs a callback in one slot of the shared allocator table, logs each request that arrives
 * and then serves it from the 64-byte-aligned heap. Serve receives the recorder as its state
 * pointer and hands the request to Handle, where one path allocates, resizes or frees depending on
 * the item count and the old pointer. The request log and the map of live blocks share one mutex,
 * so readers get a copy or a count taken under the lock. The table must outlive the recorder,
 * whose destructor writes to it.
 */
#include "Tests/JobKernels/Support/CustomAllocatorRecorder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace jobkernels::testing
{

namespace
{

constexpr std::align_val_t kBlockAlignment{64};

} // namespace

AllocationRequest Request(void* pointer, int32_t items, AllocatorId allocator, int32_t bytesPerItem,
                          int32_t allocatedItems, uint8_t log2Alignment)
{
    return {pointer, items, allocator.index, allocator.version, bytesPerItem, allocatedItems, log2Alignment, {}};
}

std::string Describe(const AllocationRequest& request)
{
    char text[160];
    std::snprintf(text, sizeof text,
                  "{pointer %p, items %d, allocator %u.%u, bytesPerItem %d, allocatedItems %d, log2 %u}",
                  request.pointer, request.items, unsigned(request.allocatorIndex), unsigned(request.allocatorVersion),
                  request.bytesPerItem, request.allocatedItems, unsigned(request.log2Alignment));
    return text;
}

CustomAllocatorRecorder::CustomAllocatorRecorder(SharedAllocatorTable* table, uint16_t index)
    : m_Table(table),
      m_Index(index)
{
    m_Table->entries[m_Index] = {&Serve, this};
}

CustomAllocatorRecorder::~CustomAllocatorRecorder()
{
    // The slot is cleared before the blocks are freed, so the table no longer points at this
    // recorder while it is torn down.
    m_Table->entries[m_Index] = {};
    for (auto& [pointer, size] : m_Live)
        ::operator delete(pointer, kBlockAlignment);
}

std::vector<AllocationRequest> CustomAllocatorRecorder::Requests() const
{
    std::lock_guard lock(m_Mutex);
    return m_Requests;
}

void CustomAllocatorRecorder::ClearRequests()
{
    std::lock_guard lock(m_Mutex);
    m_Requests.clear();
}

size_t CustomAllocatorRecorder::LiveBlocks() const
{
    std::lock_guard lock(m_Mutex);
    return m_Live.size();
}

void* CustomAllocatorRecorder::Adopt(uint64_t size)
{
    void* block = ::operator new(std::max<uint64_t>(size, 1), kBlockAlignment);
    std::lock_guard lock(m_Mutex);
    m_Live[block] = size;
    return block;
}

int32_t CustomAllocatorRecorder::Serve(void* state, AllocationRequest* request)
{
    static_cast<CustomAllocatorRecorder*>(state)->Handle(request);
    return 0;
}

void CustomAllocatorRecorder::Handle(AllocationRequest* request)
{
    std::lock_guard lock(m_Mutex);
    // The copy is logged before the fields below are changed.
    m_Requests.push_back(*request);
    void* old = request->pointer;
    void* block = nullptr;
    if (request->items > 0)
    {
        // Multiplying in 64 bits keeps large requests from wrapping, and a negative bytesPerItem
        // counts as 0.
        const uint64_t size = uint64_t(request->items) * uint64_t(std::max(request->bytesPerItem, 0));
        block = ::operator new(std::max<uint64_t>(size, 1), kBlockAlignment);
        std::memset(block, 0xCD, std::max<uint64_t>(size, 1));
        if (old != nullptr && request->allocatedItems > 0)
        {
            // Growing from 4 to 10 items of 8 bytes copies 32 bytes, and so does shrinking from 10
            // to 4.
            const int32_t kept = std::min(request->items, request->allocatedItems);
            std::memcpy(block, old, uint64_t(kept) * uint64_t(request->bytesPerItem));
        }
        m_Live[block] = size;
    }
    // This follows the copy because old is its source. Pointers that the map doesn't hold are left
    // alone.
    if (old != nullptr && m_Live.erase(old) != 0)
        ::operator delete(old, kBlockAlignment);
    if (m_WritesPointer)
        request->pointer = block;
    if (m_UpdatesCounts)
        request->allocatedItems = request->items;
}

} // namespace jobkernels::testing
