#pragma once
// A custom allocator as another library of the process would register it in the shared
// allocator table: it serves requests from the heap and keeps a copy of every request as it
// arrived, so tests can check exactly what the kernels asked.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "JobKernels/Frame/AllocatorRealloc.h"

namespace jobkernels::testing
{

// A request as a kernel fills it, and its fields as text so that a mismatch shows them all.
AllocationRequest Request(void* pointer, int32_t items, AllocatorId allocator, int32_t bytesPerItem,
                          int32_t allocatedItems, uint8_t log2Alignment);
std::string Describe(const AllocationRequest& request);

class CustomAllocatorRecorder
{
public:
    // Registers the recorder as entry index of the table.
    CustomAllocatorRecorder(SharedAllocatorTable* table, uint16_t index);
    ~CustomAllocatorRecorder();
    CustomAllocatorRecorder(const CustomAllocatorRecorder&) = delete;
    CustomAllocatorRecorder& operator=(const CustomAllocatorRecorder&) = delete;

    // Off: the pointer field is left as the caller passed it.
    void SetWritesPointer(bool writes) { m_WritesPointer = writes; }
    // On: allocatedItems is set to the items served; off, the counts are left alone.
    void SetUpdatesCounts(bool updates) { m_UpdatesCounts = updates; }

    std::vector<AllocationRequest> Requests() const;
    void ClearRequests();
    size_t LiveBlocks() const;
    // Gives a block to the recorder as if it had served it (a host-made container).
    void* Adopt(uint64_t size);

private:
    static int32_t Serve(void* state, AllocationRequest* request);
    void Handle(AllocationRequest* request);

    SharedAllocatorTable* m_Table;
    uint16_t m_Index;
    bool m_WritesPointer = true;
    bool m_UpdatesCounts = false;
    mutable std::mutex m_Mutex;
    std::vector<AllocationRequest> m_Requests; // guarded by m_Mutex
    std::map<void*, uint64_t> m_Live;          // guarded by m_Mutex
};

} // namespace jobkernels::testing
