#pragma once

#include "Core/DynamicArray.h"
#include "Core/EngineString.h"
#include "Core/ReentrantLock.h"
#include "CrashReporting/LogMessage.h"

#include <cstdint>

constexpr MemoryLabel kMemLogMessages{113};

// The game's latest log lines for the crash report: a ring of slots that keeps the newest lines
// once it is full. The message thread records and resizes; crash processing takes snapshots.
class LogMessageRing
{
public:
    static constexpr uint32_t kDefaultSlots = 10;
    static constexpr uint32_t kMaxSlots = 50;

    explicit LogMessageRing(MemoryLabel label = kMemLogMessages);

    // With 0 slots nothing is stored.
    void Record(const LogMessage& entry);
    // Keeps the newest lines that fit, oldest first from slot 0. Counts above kMaxSlots are
    // clamped; the current count changes nothing.
    void Resize(uint32_t slotCount);
    // Copies of the stored entries, oldest first.
    dynamic_array<LogMessage> Snapshot() const;

    uint32_t GetSlotCount() const;
    bool IsWrapped() const;
    int32_t GetNext() const;

private:
    dynamic_array<LogMessage> SnapshotLocked() const;

    mutable ReentrantLock m_Lock;
    MemoryLabel m_Label;                 // fixed at construction
    bool m_Wrapped = false;              // m_Lock
    int32_t m_Next = 0;                  // m_Lock; below the slot count whenever that is not 0
    dynamic_array<LogMessage> m_Entries; // m_Lock; its size is the slot count
};
