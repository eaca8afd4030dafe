#include "Runtime/VirtualFileSystem/ReadWriteLock.h"

#include <windows.h>

namespace
{
constexpr uint64_t kFieldMask = (uint64_t(1) << 21) - 1;
constexpr int kActiveReadersShift = 0;
constexpr int kWaitingReadersShift = 21;
constexpr int kWritersShift = 42;

// Adds delta to one field, wrapping inside its bits so that it never carries into the next.
uint64_t AddToField(uint64_t state, int shift, uint64_t fieldMask, int64_t delta)
{
    const uint64_t field = (state >> shift) & fieldMask;
    const uint64_t updated = (field + uint64_t(delta)) & fieldMask;
    return (state & ~(fieldMask << shift)) | (updated << shift);
}

// No wait ends on INFINITE, so a lost wake-up costs one long timeout rather than a hang forever.
constexpr DWORD kWaitTimeoutMs = 0xFFFFFFFEu;

// Beyond this many pending releases the count is pulled back, so it can never overflow.
constexpr int32_t kMaxCount = 131070;
constexpr int32_t kClampedCount = 65535;
} // namespace

void Semaphore::Acquire()
{
    if (m_Count.fetch_sub(1) > 0)
        return;
    for (;;)
    {
        int32_t tokens = m_Tokens.load();
        while (tokens > 0)
        {
            if (m_Tokens.compare_exchange_weak(tokens, tokens - 1))
                return;
        }
        int32_t expected = 0;
        WaitOnAddress(&m_Tokens, &expected, sizeof expected, kWaitTimeoutMs);
    }
}

void Semaphore::Release()
{
    const int32_t old = m_Count.fetch_add(1);
    if (old > kMaxCount)
    {
        int32_t current = m_Count.load();
        while (current > kMaxCount && !m_Count.compare_exchange_weak(current, kClampedCount))
        {
        }
    }
    if (old < 0)
    {
        m_Tokens.fetch_add(1);
        WakeByAddressSingle(&m_Tokens);
    }
}

void ReadWriteLock::ReadLock()
{
    uint64_t state = m_State.load();
    bool writerPresent;
    for (;;)
    {
        writerPresent = state >= (uint64_t(1) << kWritersShift);
        const uint64_t next = writerPresent ? AddToField(state, kWaitingReadersShift, kFieldMask, 1)
                                            : AddToField(state, kActiveReadersShift, kFieldMask, 1);
        if (m_State.compare_exchange_weak(state, next))
            break;
    }
    if (writerPresent)
        m_ReaderWait.Acquire();
}

void ReadWriteLock::ReadUnlock()
{
    uint64_t state = m_State.load();
    for (;;)
    {
        const uint64_t next = AddToField(state, kActiveReadersShift, kFieldMask, -1);
        if (m_State.compare_exchange_weak(state, next))
            break;
    }
    const uint64_t activeBefore = (state >> kActiveReadersShift) & kFieldMask;
    if (activeBefore == 1 && (state >> kWritersShift) != 0)
        m_WriterWait.Release();
}
