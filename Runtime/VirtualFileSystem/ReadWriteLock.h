#pragma once

#include <atomic>
#include <cstdint>

// A counting semaphore on the wait-on-address calls.
class Semaphore
{
public:
    explicit Semaphore(int32_t count = 0) : m_Count(count) {}

    void Acquire();
    void Release();

    int32_t GetCount() const { return m_Count.load(); }

private:
    std::atomic<int32_t> m_Tokens{0};         // wake tokens handed to waiters by Release
    alignas(64) std::atomic<int32_t> m_Count; // negative: that many threads wait
};

// Readers-writer lock state: active readers in bits 0-20, waiting readers in bits 21-41, writers
// in bits 42-63. Each field wraps inside its own bits. Only the read side is used.
class ReadWriteLock
{
public:
    void ReadLock();
    void ReadUnlock();

private:
    std::atomic<uint64_t> m_State{0};
    Semaphore m_ReaderWait;
    Semaphore m_WriterWait;
};

class ReadLockGuard
{
public:
    explicit ReadLockGuard(ReadWriteLock& lock) : m_Lock(lock) { m_Lock.ReadLock(); }
    ~ReadLockGuard() { m_Lock.ReadUnlock(); }
    ReadLockGuard(const ReadLockGuard&) = delete;
    ReadLockGuard& operator=(const ReadLockGuard&) = delete;

private:
    ReadWriteLock& m_Lock;
};
