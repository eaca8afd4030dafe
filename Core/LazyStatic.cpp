/*
 * Creates one object on demand and destroys it later, with a start-up record tying it to the init
 * and cleanup passes. Construction of the holder links the record; its destructor unlinks it. The
 * init callback and direct callers meet in GetOrCreate, while the cleanup callback ends in
 * Release. Both take the same spin lock, and a null m_Instance means that no object exists.
 */
#include "Core/LazyStatic.h"

#include "Core/AlignedHeap.h"
#include "Core/TextUtility.h"

#include <cstring>
#include <immintrin.h>
#include <windows.h>

namespace
{
constexpr int64_t kSpinHeld = -15;
constexpr int kSpinsBeforeYield = 100;

void CopyName(char (&field)[32], const char* text)
{
    const uint64_t length = text == nullptr ? 0 : strlen(text);
    // A 31-byte name fits whole, with its terminator at index 31. From 32 bytes on, only the first
    // 31 are considered. Null text gives an empty field.
    const uint64_t kept = length < sizeof(field) ? length : Utf8CompleteLength(text, sizeof(field) - 1);
    if (kept != 0)
        memcpy(field, text, kept);
    field[kept] = 0;
}

class SpinGuard
{
public:
    explicit SpinGuard(std::atomic<int64_t>& spin) : m_Spin(spin)
    {
        int failures = 0;
        int64_t expected = 0;
        while (!m_Spin.compare_exchange_weak(expected, kSpinHeld, std::memory_order_acquire))
        {
            // A failed exchange writes the value it saw into expected. Without this reset the next
            // try would swap -15 for -15 and enter a lock that is still held.
            expected = 0;
            if (++failures == kSpinsBeforeYield)
            {
                // After 100 failed tries the thread gives up its time slice, so that a holder
                // waiting for this processor can run.
                SwitchToThread();
                failures = 0;
            }
            else
            {
                _mm_pause();
            }
        }
    }
    ~SpinGuard() { m_Spin.store(0, std::memory_order_release); }

private:
    std::atomic<int64_t>& m_Spin;
};
} // namespace

LazyStatic::LazyStatic(MemoryLabel label, uint64_t alignment, const char* area, const char* name, int32_t priority,
                       uint64_t size, Constructor constructor, Destructor destructor, bool createAtStartup)
    : m_Label(label),
      m_Alignment(alignment),
      m_Record{priority, this, createAtStartup ? &InitCallback : nullptr, &CleanupCallback, false, nullptr, nullptr},
      m_Size(size),
      m_Constructor(constructor),
      m_Destructor(destructor)
{
    SetNames(area, name);
    LinkStartupRecord(GetStartupList(), &m_Record);
}

LazyStatic::~LazyStatic()
{
    UnlinkStartupRecord(GetStartupList(), &m_Record);
}

void LazyStatic::SetNames(const char* area, const char* name)
{
    CopyName(m_Area, area);
    CopyName(m_Name, name);
}

void LazyStatic::GetOrCreate(uint64_t size, Constructor constructor)
{
    SpinGuard guard(m_Spin);
    // Checked again under the lock, since two threads can both have read null before calling; the
    // second finds the first one's object.
    if (m_Instance.load(std::memory_order_relaxed) != nullptr)
        return;
    void* block = AlignedMalloc(size, m_Alignment < 16 ? 16 : m_Alignment);
    // Runs with the spin lock held, so a constructor must not request this same object: the lock
    // is not re-entrant and the thread would wait for itself.
    void* instance = constructor(block, m_Label);
    m_Instance.store(instance, std::memory_order_seq_cst);
    m_Record.done = true;
}

void LazyStatic::Release()
{
    SpinGuard guard(m_Spin);
    void* instance = m_Instance.load(std::memory_order_relaxed);
    if (instance == nullptr)
        return;
    if (m_Destructor != nullptr)
        m_Destructor(instance);
    // Frees the pointer that the constructor returned, so a constructor must return the block's
    // own address.
    AlignedFree(instance);
    m_Instance.store(nullptr, std::memory_order_seq_cst);
}

void LazyStatic::InitCallback(void* userData)
{
    LazyStatic* self = static_cast<LazyStatic*>(userData);
    self->GetOrCreate(self->m_Size, self->m_Constructor);
}

void LazyStatic::CleanupCallback(void* userData, StartupRecord*)
{
    static_cast<LazyStatic*>(userData)->Release();
}
