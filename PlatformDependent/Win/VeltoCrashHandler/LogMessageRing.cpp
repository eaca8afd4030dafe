/*
 * Keeps recent log messages in a fixed number of slots, overwriting the oldest. Record moves
 * m_Next on and sets m_Wrapped when it returns to slot 0; Snapshot uses the two to rebuild the
 * order, and Resize stores such a snapshot back from slot 0. SnapshotLocked takes no lock itself
 * and expects its caller to hold m_Lock.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/LogMessageRing.h"

#include <algorithm>

LogMessageRing::LogMessageRing(MemoryLabel label) : m_Label(label), m_Entries(label)
{
    m_Entries.resize(kDefaultSlots);
}

void LogMessageRing::Record(const LogMessage& entry)
{
    ReentrantLock::AutoLock lock(m_Lock);
    if (m_Entries.empty())
        return;
    m_Entries[uint64_t(m_Next)] = entry;
    ++m_Next;
    if (uint64_t(m_Next) == m_Entries.size())
    {
        m_Next = 0;
        m_Wrapped = true;
    }
}

dynamic_array<LogMessage> LogMessageRing::SnapshotLocked() const
{
    dynamic_array<LogMessage> out(m_Label);
    // Once wrapped, m_Next is the oldest slot: with 10 slots and m_Next 3, slots 3 to 9 come
    // first, then 0 to 2.
    if (m_Wrapped)
    {
        out.reserve(m_Entries.size());
        for (uint64_t i = uint64_t(m_Next); i < m_Entries.size(); ++i)
            out.push_back(m_Entries[i]);
    }
    for (uint64_t i = 0; i < uint64_t(m_Next); ++i)
        out.push_back(m_Entries[i]);
    return out;
}

dynamic_array<LogMessage> LogMessageRing::Snapshot() const
{
    ReentrantLock::AutoLock lock(m_Lock);
    return SnapshotLocked();
}

void LogMessageRing::Resize(uint32_t slotCount)
{
    ReentrantLock::AutoLock lock(m_Lock);
    if (slotCount == m_Entries.size())
        return;
    dynamic_array<LogMessage> stored = SnapshotLocked();
    uint64_t count = std::min<uint64_t>(slotCount, kMaxSlots);
    m_Entries.clear();
    m_Entries.resize(count);
    uint64_t kept = std::min<uint64_t>(stored.size(), count);
    // Skips the oldest entries: 10 stored and 4 slots give kept 4 and first 6.
    uint64_t first = stored.size() - kept;
    for (uint64_t i = 0; i < kept; ++i)
        m_Entries[i] = stored[first + i];
    // An exactly full ring counts as wrapped, so the next Record overwrites slot 0, the oldest.
    m_Wrapped = kept == count;
    m_Next = m_Wrapped ? 0 : int32_t(kept);
}

uint32_t LogMessageRing::GetSlotCount() const
{
    ReentrantLock::AutoLock lock(m_Lock);
    return uint32_t(m_Entries.size());
}

bool LogMessageRing::IsWrapped() const
{
    ReentrantLock::AutoLock lock(m_Lock);
    return m_Wrapped;
}

int32_t LogMessageRing::GetNext() const
{
    ReentrantLock::AutoLock lock(m_Lock);
    return m_Next;
}
