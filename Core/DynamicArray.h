#pragma once

#include "Core/AlignedHeap.h"
#include "Core/MemoryLabel.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

// Element types whose bytes may be moved without running a constructor. Trivially copyable types
// qualify; a type that holds no pointer into itself can opt in by specialising this. Everything
// else (the standard library's strings keep a pointer into their own small buffer) is moved
// element by element on growth.
template <typename T>
struct IsBitwiseRelocatable : std::bool_constant<std::is_trivially_copyable_v<T>>
{
};

template <typename T>
void DestroyElements(T* elements, uint64_t count)
{
    if constexpr (!std::is_trivially_destructible_v<T>)
    {
        for (uint64_t i = 0; i < count; ++i)
            elements[i].~T();
    }
}

// The runtime's growable array. The capacity word holds the capacity shifted left by one, with
// bit 0 set when the storage belongs to someone else: such storage is copied on the first growth
// and never freed, and its elements are never destroyed by the array.
// Growth that cannot get its memory (or whose size in bytes would not fit) changes nothing: the
// operation returns false (emplace_back null), and the elements and their block stay as they were.
template <typename T>
class dynamic_array
{
public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    explicit dynamic_array(MemoryLabel label = kMemDefault) : m_Label(label) {}

    // Exactly count zero-filled elements, owned; count 0 gives no storage.
    dynamic_array(uint64_t count, MemoryLabel label) : m_Label(label), m_CapacityWord(0)
    {
        static_assert(std::is_trivially_copyable_v<T>, "zero-filled construction is for plain data");
        if (count == 0)
            return;
        m_Data = Allocate(count);
        if (m_Data == nullptr)
            return;
        memset(static_cast<void*>(m_Data), 0, count * sizeof(T));
        m_Size = count;
        m_CapacityWord = count << 1;
    }

    dynamic_array(const dynamic_array& other) : m_Label(other.m_Label)
    {
        if (other.m_Size == 0 || !reserve(other.m_Size))
            return;
        for (uint64_t i = 0; i < other.m_Size; ++i)
            new (m_Data + i) T(other.m_Data[i]);
        m_Size = other.m_Size;
    }

    dynamic_array(dynamic_array&& other) noexcept
        : m_Data(other.m_Data),
          m_Label(other.m_Label),
          m_Size(other.m_Size),
          m_CapacityWord(other.m_CapacityWord)
    {
        other.m_Data = nullptr;
        other.m_Size = 0;
        other.m_CapacityWord = 1;
    }

    ~dynamic_array() { ReleaseStorage(); }

    // Keeps the label, as every assignment of the runtime does.
    dynamic_array& operator=(const dynamic_array& other)
    {
        if (this == &other)
            return *this;
        clear();
        if ((capacity() < other.m_Size || !owns_data()) && !reserve(other.m_Size))
            return *this;
        for (uint64_t i = 0; i < other.m_Size; ++i)
            new (m_Data + i) T(other.m_Data[i]);
        m_Size = other.m_Size;
        return *this;
    }

    dynamic_array& operator=(dynamic_array&& other) noexcept
    {
        if (this == &other)
            return *this;
        ReleaseStorage();
        m_Data = other.m_Data;
        m_Size = other.m_Size;
        m_CapacityWord = other.m_CapacityWord;
        other.m_Data = nullptr;
        other.m_Size = 0;
        other.m_CapacityWord = 1;
        return *this;
    }

    T* data() { return m_Data; }
    const T* data() const { return m_Data; }
    uint64_t size() const { return m_Size; }
    uint64_t capacity() const { return m_CapacityWord >> 1; }
    bool empty() const { return m_Size == 0; }
    bool owns_data() const { return (m_CapacityWord & 1) == 0; }
    MemoryLabel label() const { return m_Label; }

    T* begin() { return m_Data; }
    T* end() { return m_Data + m_Size; }
    const T* begin() const { return m_Data; }
    const T* end() const { return m_Data + m_Size; }
    T& operator[](uint64_t index) { return m_Data[index]; }
    const T& operator[](uint64_t index) const { return m_Data[index]; }
    T& front() { return m_Data[0]; }
    const T& front() const { return m_Data[0]; }
    T& back() { return m_Data[m_Size - 1]; }
    const T& back() const { return m_Data[m_Size - 1]; }

    bool push_back(const T& value)
    {
        if (m_Size == capacity())
        {
            // The value may live in our own storage, which growth moves or abandons.
            T copy(value);
            if (!grow())
                return false;
            new (m_Data + m_Size) T(std::move(copy));
        }
        else
        {
            new (m_Data + m_Size) T(value);
        }
        ++m_Size;
        return true;
    }

    bool push_back(T&& value)
    {
        if (m_Size == capacity())
        {
            T moved(std::move(value));
            if (!grow())
                return false;
            new (m_Data + m_Size) T(std::move(moved));
        }
        else
        {
            new (m_Data + m_Size) T(std::move(value));
        }
        ++m_Size;
        return true;
    }

    // The new element, or null when the array could not grow.
    template <typename... Args>
    T* emplace_back(Args&&... args)
    {
        if (m_Size == capacity() && !grow())
            return nullptr;
        T* element = new (m_Data + m_Size) T(std::forward<Args>(args)...);
        ++m_Size;
        return element;
    }

    void pop_back()
    {
        --m_Size;
        DestroyElements(m_Data + m_Size, 1);
    }

    // Capacity doubles, starting at 1.
    bool grow()
    {
        const uint64_t current = capacity();
        return SetCapacity(current == 0 ? 1 : current * 2);
    }

    // Sets the capacity to exactly count, never below the size.
    bool reserve(uint64_t count)
    {
        if (count < m_Size)
            count = m_Size;
        if (count == capacity() && owns_data())
            return true;
        return SetCapacity(count);
    }

    // Without exact, a smaller request is raised to twice the current capacity.
    bool reallocate(uint64_t count, bool exact)
    {
        if (!exact && count < 2 * capacity())
            count = 2 * capacity();
        return reserve(count);
    }

    // New elements are value-initialised (zero for plain data).
    bool resize(uint64_t count)
    {
        if ((count > capacity() || (!owns_data() && count > m_Size)) && !reserve(count))
            return false;
        if (count < m_Size)
            DestroyElements(m_Data + count, m_Size - count);
        for (uint64_t i = m_Size; i < count; ++i)
            new (m_Data + i) T();
        m_Size = count;
        return true;
    }

    // New elements are left uninitialised; for plain data only.
    bool resize_uninitialized(uint64_t count)
    {
        static_assert(std::is_trivially_copyable_v<T>, "uninitialised elements are for plain data");
        if ((count > capacity() || (!owns_data() && count > m_Size)) && !reserve(count))
            return false;
        m_Size = count;
        return true;
    }

    void clear()
    {
        if (owns_data())
            DestroyElements(m_Data, m_Size);
        m_Size = 0;
    }

    T* erase(T* position)
    {
        const uint64_t index = uint64_t(position - m_Data);
        for (uint64_t i = index; i + 1 < m_Size; ++i)
            m_Data[i] = std::move(m_Data[i + 1]);
        pop_back();
        return m_Data + index;
    }

    // False when the array could not grow; the values before the failure stay appended.
    bool append(const T* values, uint64_t count)
    {
        for (uint64_t i = 0; i < count; ++i)
        {
            if (!push_back(values[i]))
                return false;
        }
        return true;
    }

    // Uses storage that the caller owns and keeps alive: the array reads and writes it in place
    // and copies it away on the first growth.
    void assign_external(T* data, uint64_t size, uint64_t capacity)
    {
        ReleaseStorage();
        m_Data = data;
        m_Size = size;
        m_CapacityWord = (capacity << 1) | 1;
    }

private:
    // Null when the block cannot be had, its byte size past 64 bits included.
    static T* Allocate(uint64_t count)
    {
        if (count > SIZE_MAX / sizeof(T))
            return nullptr;
        return static_cast<T*>(AlignedMalloc(count * sizeof(T)));
    }

    // False, with nothing changed, when the new block cannot be had.
    bool SetCapacity(uint64_t count)
    {
        // The capacity word keeps one bit for ownership.
        if (count > (UINT64_MAX >> 1))
            return false;
        if (!owns_data() || m_Data == nullptr)
        {
            T* block = Allocate(count);
            if (block == nullptr)
                return false;
            if constexpr (IsBitwiseRelocatable<T>::value)
            {
                if (m_Size != 0)
                    memcpy(static_cast<void*>(block), m_Data, m_Size * sizeof(T));
            }
            else
            {
                for (uint64_t i = 0; i < m_Size; ++i)
                    new (block + i) T(m_Data[i]);
            }
            m_Data = block;
        }
        else if constexpr (IsBitwiseRelocatable<T>::value)
        {
            // A failed reallocation leaves the old block as it was.
            if (count > SIZE_MAX / sizeof(T))
                return false;
            T* block = static_cast<T*>(AlignedRealloc(m_Data, count * sizeof(T)));
            if (block == nullptr)
                return false;
            m_Data = block;
        }
        else
        {
            T* block = Allocate(count);
            if (block == nullptr)
                return false;
            for (uint64_t i = 0; i < m_Size; ++i)
            {
                new (block + i) T(std::move(m_Data[i]));
                m_Data[i].~T();
            }
            AlignedFree(m_Data);
            m_Data = block;
        }
        m_CapacityWord = count << 1;
        return true;
    }

    void ReleaseStorage()
    {
        if (m_Data == nullptr || !owns_data())
            return;
        DestroyElements(m_Data, m_Size);
        AlignedFree(m_Data);
        m_Data = nullptr;
    }

    T* m_Data = nullptr;
    MemoryLabel m_Label;
    uint64_t m_Size = 0;
    uint64_t m_CapacityWord = 1;
};
