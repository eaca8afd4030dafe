#pragma once

#include "Core/MemoryLabel.h"
#include "Core/StartupList.h"

#include <atomic>
#include <cstdint>
#include <new>

// A process-wide object created on first use (or by its record's init), under a small spin
// lock, and released by the start-up list's cleanup pass.
class LazyStatic
{
public:
    using Constructor = void* (*)(void* block, MemoryLabel label);
    using Destructor = void (*)(void* instance);

    // With createAtStartup, the record's init creates the instance during the init pass.
    LazyStatic(MemoryLabel label, uint64_t alignment, const char* area, const char* name, int32_t priority,
               uint64_t size, Constructor constructor, Destructor destructor, bool createAtStartup);
    ~LazyStatic();
    LazyStatic(const LazyStatic&) = delete;
    LazyStatic& operator=(const LazyStatic&) = delete;

    void GetOrCreate(uint64_t size, Constructor constructor);
    void* GetInstance() const { return m_Instance.load(std::memory_order_acquire); }
    // Destroys and frees the instance; a later GetOrCreate makes a new one.
    void Release();
    // Names longer than their 31-byte fields are cut at a code point boundary.
    void SetNames(const char* area, const char* name);

    const char* GetArea() const { return m_Area; }
    const char* GetName() const { return m_Name; }
    StartupRecord& GetRecord() { return m_Record; }
    MemoryLabel GetLabel() const { return m_Label; }

private:
    static void InitCallback(void* userData);
    static void CleanupCallback(void* userData, StartupRecord* record);

    std::atomic<void*> m_Instance{nullptr}; // published by a sequentially consistent store
    MemoryLabel m_Label;
    uint64_t m_Alignment;
    char m_Area[32];
    char m_Name[32];
    StartupRecord m_Record;
    uint64_t m_Size;
    Constructor m_Constructor;
    Destructor m_Destructor;
    // 0 free, -15 held; serialises creation and release. Alone on its cache line.
    alignas(64) std::atomic<int64_t> m_Spin{0};
};

// A LazyStatic of one type.
template <typename T>
class TypedLazyStatic : public LazyStatic
{
public:
    TypedLazyStatic(MemoryLabel label, const char* area, const char* name, int32_t priority, bool createAtStartup)
        : LazyStatic(label, alignof(T) < 16 ? 16 : alignof(T), area, name, priority, sizeof(T), &Construct, &Destroy,
                     createAtStartup)
    {
    }

    T& Get()
    {
        void* instance = GetInstance();
        if (instance == nullptr)
        {
            GetOrCreate(sizeof(T), &Construct);
            instance = GetInstance();
        }
        return *static_cast<T*>(instance);
    }

private:
    static void* Construct(void* block, MemoryLabel label)
    {
        if constexpr (std::is_constructible_v<T, MemoryLabel>)
            return new (block) T(label);
        else
            return new (block) T();
    }
    static void Destroy(void* instance) { static_cast<T*>(instance)->~T(); }
};
