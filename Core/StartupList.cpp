/*
 * Keeps an intrusive doubly linked list of start-up records and runs their callbacks in two
 * passes. Static registration objects push their embedded record at the head and take it out on
 * destruction. Each pass copies the record pointers into an array and sorts it, so link order has
 * no effect on run order. The done flag ties the passes together: cleanup is called just for
 * records that an init pass has marked.
 */
#include "Core/StartupList.h"

#include "Core/DynamicArray.h"

#include <algorithm>

// Defined beside the runtime's own records. Reading them from the passes makes the linker keep
// those records, which nothing else references, in every program that runs the passes.
extern const bool kRuntimeStaticsLinked;
extern const bool kFloatToHalfTableLinked;
extern const bool kFrameLineCacheLinked;

namespace
{
// Constant initialisation puts the null head in place before dynamic initialisers run.
// Registrations in other translation units can therefore link in whatever order they are
// constructed, without the head being reset afterwards.
constinit StartupList g_StartupList{nullptr};

bool RuntimeRecordsLinked()
{
    // Reading through volatile keeps the compiler from folding the flags into constants, which
    // would drop the symbol references the linker needs.
    return *static_cast<const volatile bool*>(&kRuntimeStaticsLinked) &&
           *static_cast<const volatile bool*>(&kFloatToHalfTableLinked) &&
           *static_cast<const volatile bool*>(&kFrameLineCacheLinked);
}

dynamic_array<StartupRecord*> SortedRecords(StartupList& list, MemoryLabel label)
{
    dynamic_array<StartupRecord*> records(label);
    // The passes walk this snapshot, so a record linked by a running init waits for a later pass.
    for (StartupRecord* record = list.head; record != nullptr; record = record->next)
        records.push_back(record);
    std::sort(records.begin(), records.end(), CompareStartupRecords);
    return records;
}
} // namespace

StartupList& GetStartupList()
{
    return g_StartupList;
}

void LinkStartupRecord(StartupList& list, StartupRecord* record)
{
    record->prev = nullptr;
    record->next = list.head;
    if (list.head != nullptr)
        list.head->prev = record;
    list.head = record;
}

void UnlinkStartupRecord(StartupList& list, StartupRecord* record)
{
    // A record with no predecessor that is not the head is already unlinked. Its links were
    // nulled, so a second unlink changes nothing.
    if (record->prev != nullptr)
        record->prev->next = record->next;
    else if (list.head == record)
        list.head = record->next;
    if (record->next != nullptr)
        record->next->prev = record->prev;
    record->next = nullptr;
    record->prev = nullptr;
}

bool CompareStartupRecords(const StartupRecord* a, const StartupRecord* b)
{
    if (a->priority != b->priority)
        return a->priority < b->priority;
    // The addresses are compared as integers because relational comparison of pointers to
    // unrelated objects has no specified result.
    return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
}

void RunStartupInitPass(StartupList& list)
{
    static_cast<void>(RuntimeRecordsLinked());
    dynamic_array<StartupRecord*> records = SortedRecords(list, kMemDefault);
    for (StartupRecord* record : records)
    {
        // A second init pass skips records already done, so an init runs again only after a
        // cleanup pass has cleared the flag.
        if (record->init != nullptr && !record->done)
            record->init(record->userData);
        record->done = true;
    }
}

void RunStartupCleanupPass(StartupList& list)
{
    dynamic_array<StartupRecord*> records = SortedRecords(list, kMemTempAlloc);
    // The test reads i before decrementing it: three records are visited as 2, 1, 0, and an empty
    // list ends at once without the unsigned index wrapping into the body.
    for (uint64_t i = records.size(); i-- > 0;)
    {
        StartupRecord* record = records[i];
        if (record->cleanup != nullptr && record->done)
            record->cleanup(record->userData, record);
        record->done = false;
    }
}

StartupRegistration::StartupRegistration(int32_t priority, void (*init)(void*), void (*cleanup)(void*, StartupRecord*),
                                         void* userData)
    : m_Record{priority, userData, init, cleanup, false, nullptr, nullptr}
{
    LinkStartupRecord(g_StartupList, &m_Record);
}

StartupRegistration::~StartupRegistration()
{
    UnlinkStartupRecord(g_StartupList, &m_Record);
}
