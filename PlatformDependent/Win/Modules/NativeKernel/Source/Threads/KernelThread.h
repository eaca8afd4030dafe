#pragma once

#include "Core/EngineString.h"

#include <atomic>
#include <cstdint>

// The runtime's thread object. Priority classes: 0 lowest, 1 below normal, 2 normal, 4 and 5
// highest; others are treated as normal.
class KernelThread
{
public:
    using EntryFunction = uint32_t (*)(void* userData);

    static constexpr int32_t kPriorityLowest = 0;
    static constexpr int32_t kPriorityBelowNormal = 1;
    static constexpr int32_t kPriorityNormal = 2;
    static constexpr int32_t kPriorityHighest = 4;

    explicit KernelThread(MemoryLabel label = kMemKernel) : name(label) {}
    // Does not wait for the thread; a thread still running must not outlive this object.
    ~KernelThread();
    KernelThread(const KernelThread&) = delete;
    KernelThread& operator=(const KernelThread&) = delete;

    static void Run(KernelThread* thread, EntryFunction entry, void* userData);
    static unsigned long __stdcall ThreadEntry(void* parameter);

    // Precise sleep on the calling thread's high-resolution timer, 0.5 ms early; SleepEx when the
    // thread has no timer. Alertable throughout.
    static void Sleep(double seconds);

    // Waits for the entry function to return; false on timeout.
    bool WaitForExit(uint32_t timeoutMs);

    bool IsRunning() const { return running.load(std::memory_order_acquire); }

    void* handle = nullptr;
    uint32_t threadId = 0;
    void* userData = nullptr;
    EntryFunction entry = nullptr;
    std::atomic<bool> running{false};        // written by the thread itself, with a fence after it
    std::atomic<bool> stop{false};           // the entry function's stop request
    int32_t priorityClass = kPriorityNormal; // set by the owner before Run, then by the thread
    EngineString name;                       // set by the owner before Run
};
