#pragma once

#include "Core/DynamicArray.h"
#include "Core/MemoryLabel.h"

#include <cstdint>

// Fixed-size elements carved from large blocks ("bubbles"). Memory goes back to the heap only in
// DeallocateAll. The pool takes no lock; its user serialises access.
class MemoryPool
{
public:
    // Elements are at least 8 bytes, since a free element holds the next free one.
    MemoryPool(bool allowGrowth, int32_t elementSize, int32_t bubbleSize, MemoryLabel label, int32_t alignment = 16);
    ~MemoryPool();
    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;

    // Null when size exceeds the element size or no memory is left.
    void* Allocate(uint64_t size);
    void Deallocate(void* element);

    void AllocNewBubble();
    void DeallocateAll();

    int32_t GetElementSize() const { return m_ElementSize; }
    int32_t GetElementsPerBubble() const { return m_ElementsPerBubble; }
    uint64_t GetBubbleCount() const { return m_Bubbles.size(); }
    const dynamic_array<void*>& GetBubbles() const { return m_Bubbles; }

private:
    int32_t m_ElementSize;
    int32_t m_BubbleSize;
    int32_t m_ElementsPerBubble;
    dynamic_array<void*> m_Bubbles;
    void* m_FreeList = nullptr;
    bool m_AllowGrowth;
    int32_t m_Alignment;
    MemoryLabel m_Label;
};
