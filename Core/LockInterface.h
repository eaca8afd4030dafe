#pragma once

#include <mutex>

// The runtime's abstract lock. The crash handler's own code locks through ReentrantLock instead.
class LockInterface
{
public:
    virtual ~LockInterface() = default;
    virtual void lock() = 0;
    virtual bool try_lock() = 0;
    virtual void unlock() = 0;
};

class StdMutexLock final : public LockInterface
{
public:
    StdMutexLock() = default;
    // Reports failure as the standard library's system error.
    void lock() override { m_Mutex.lock(); }
    bool try_lock() override { return m_Mutex.try_lock(); }
    void unlock() override { m_Mutex.unlock(); }

private:
    std::mutex m_Mutex;
};

// Created on first use, so it is usable from any static initialiser.
StdMutexLock& GetProcessStdMutexLock();
