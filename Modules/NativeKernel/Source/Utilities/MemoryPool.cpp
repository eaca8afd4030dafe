/*
 * Hands out elements of one fixed size from larger blocks called bubbles. Free elements form a
 * list threaded through their own first bytes: Allocate pops the head, asking for a new bubble
 * when the list is empty, and Deallocate pushes an element back. Bubbles are freed only all
 * together, in DeallocateAll.
 */
#include "Modules/NativeKernel/Source/Utilities/MemoryPool.h"

#include "Core/AlignedHeap.h"
#include "Core/LogRecord.h"

namespace
{
constexpr int32_t kMinimumElementSize = int32_t(sizeof(void*));
}

MemoryPool::MemoryPool(bool allowGrowth, int32_t elementSize, int32_t bubbleSize, MemoryLabel label, int32_t alignment)
    : m_ElementSize(elementSize < kMinimumElementSize ? kMinimumElementSize : elementSize),
      m_BubbleSize(bubbleSize),
      m_ElementsPerBubble(0),
      m_Bubbles(label),
      m_AllowGrowth(allowGrowth),
      m_Alignment(alignment < 16 ? 16 : alignment),
      m_Label(label)
{
    if (m_BubbleSize < m_ElementSize)
        m_BubbleSize = m_ElementSize;
    // At least 1, because the bubble was raised to one element; 100 bytes of 24-byte elements give
    // 4, and 4 bytes stay unused.
    m_ElementsPerBubble = m_BubbleSize / m_ElementSize;
}

MemoryPool::~MemoryPool()
{
    DeallocateAll();
}

void MemoryPool::AllocNewBubble()
{
    if (!m_AllowGrowth)
        return;
    char* bubble = static_cast<char*>(AlignedMalloc(size_t(m_BubbleSize), size_t(m_Alignment)));
    if (bubble == nullptr)
    {
        // Chaining the elements of a failed allocation would write through a null pointer.
        RaiseLogRecord("out of memory!");
        return;
    }
    m_Bubbles.push_back(bubble);
    for (int32_t i = 0; i + 1 < m_ElementsPerBubble; ++i)
        *reinterpret_cast<void**>(bubble + i * m_ElementSize) = bubble + (i + 1) * m_ElementSize;
    *reinterpret_cast<void**>(bubble + (m_ElementsPerBubble - 1) * m_ElementSize) = m_FreeList;
    m_FreeList = bubble;
}

void* MemoryPool::Allocate(uint64_t size)
{
    if (size > uint64_t(m_ElementSize))
        return nullptr;
    if (m_FreeList == nullptr)
        AllocNewBubble();
    if (m_FreeList == nullptr)
        return nullptr;
    void* element = m_FreeList;
    // The link must be read before the caller gets the element and overwrites it.
    m_FreeList = *static_cast<void**>(element);
    return element;
}

// The element must come from this pool and be freed once; a second time would corrupt the list.
void MemoryPool::Deallocate(void* element)
{
    if (element == nullptr)
        return;
    *static_cast<void**>(element) = m_FreeList;
    m_FreeList = element;
}

void MemoryPool::DeallocateAll()
{
    for (void* bubble : m_Bubbles)
        AlignedFree(bubble);
    m_Bubbles = dynamic_array<void*>(m_Label);
    // The old list points into freed bubbles and must not be used again.
    m_FreeList = nullptr;
}
