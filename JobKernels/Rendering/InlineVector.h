#pragma once
// A short list kept in its record: up to three entries inline, more in a heap UnsafeVector of
// BuiltinAllocator::LongLived. The record is shared with the host (renderer material lists, the
// store's per-row material lists, the submesh ranges of a mesh record), so its layout is fixed:
// u16 inline length, the inline area at the entries' natural alignment, the heap vector, the
// length, the created byte and the isInline byte. The heap vector is zero while the list is
// inline. The list owns its heap storage; whoever overwrites or drops a list releases it.
#include <cstring>

#include "JobKernels/Frame/UnsafeVector.h"

namespace jobkernels
{

template <typename T, size_t kInlineAreaBytes>
struct InlineVector
{
    static constexpr int32_t kInlineCapacity = 3;
    static_assert(kInlineAreaBytes >= kInlineCapacity * sizeof(T));

    uint16_t inlineLength; // equal to length when inline, else 0
    union
    {
        T entries[kInlineCapacity];
        uint8_t bytes[kInlineAreaBytes];
    } inlineArea;
    UnsafeVector heap;
    int32_t length;
    uint8_t created; // 1 once the list was written
    uint8_t isInline;

    const T* Data() const { return isInline ? inlineArea.entries : static_cast<const T*>(heap.pointer); }
};

// The store's and the renderers' material lists.
using MaterialIdList = InlineVector<uint64_t, 24>;
static_assert(sizeof(MaterialIdList) == 64);
static_assert(offsetof(MaterialIdList, inlineLength) == 0);
static_assert(offsetof(MaterialIdList, inlineArea) == 8);
static_assert(offsetof(MaterialIdList, heap) == 32);
static_assert(offsetof(MaterialIdList, length) == 56);
static_assert(offsetof(MaterialIdList, created) == 60);
static_assert(offsetof(MaterialIdList, isInline) == 61);

} // namespace jobkernels

#ifdef JOBKERNELS_BUILD_NAMESPACE
namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

// Gives back the heap storage of a written list when its allocator's destroy rule allows it; the
// list itself is left as it was. A custom allocator sees the element size, the heap capacity and
// log2Alignment.
template <typename T, size_t kBytes>
inline void ReleaseInlineVectorHeap(const InlineVector<T, kBytes>& list, uint8_t log2Alignment)
{
    if (list.created == 0 || list.heap.pointer == nullptr || !DestroyReleasesStorage(list.heap.allocator))
        return;
    ReleaseBlock(list.heap.pointer, list.heap.allocator, int32_t(sizeof(T)), list.heap.capacity, log2Alignment);
}

// Writes count entries into a zeroed or released list: inline below four entries, otherwise a new
// LongLived heap vector of the given capacity. Sets created.
template <typename T, size_t kBytes>
inline void AssignInlineVector(InlineVector<T, kBytes>* list, const T* entries, int32_t count, int32_t heapCapacity)
{
    std::memset(static_cast<void*>(list), 0, sizeof(*list));
    list->length = count;
    list->created = 1;
    if (count <= InlineVector<T, kBytes>::kInlineCapacity)
    {
        list->isInline = 1;
        list->inlineLength = uint16_t(count);
        if (count > 0)
            std::memcpy(list->inlineArea.entries, entries, size_t(count) * sizeof(T));
        return;
    }
    list->heap.allocator = AllocatorId{BuiltinAllocator::LongLived, 0};
    UnsafeVectorSetCapacity<T>(&list->heap, &list->heap.allocator, heapCapacity);
    list->heap.length = count;
    std::memcpy(list->heap.pointer, entries, size_t(count) * sizeof(T));
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
#endif
