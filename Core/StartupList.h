#pragma once

#include <cstdint>

// A registration that a runtime module links from its static initialiser, so that WinMain runs
// its init first and its cleanup last in a defined order instead of the run time's.
struct StartupRecord
{
    int32_t priority; // lower runs first
    void* userData;
    void (*init)(void* userData);
    void (*cleanup)(void* userData, StartupRecord* record);
    bool done; // set by the init pass, cleared by the cleanup pass
    StartupRecord* next;
    StartupRecord* prev;
};

// Records are linked and unlinked during single-threaded static initialisation and exit, and the
// passes run on the main thread, so the list takes no lock.
struct StartupList
{
    StartupRecord* head;
};

// The process-wide list, constant-initialised to empty.
StartupList& GetStartupList();

void LinkStartupRecord(StartupList& list, StartupRecord* record);
void UnlinkStartupRecord(StartupList& list, StartupRecord* record);

// Ascending priority, ties broken by record address: a total order whatever the link order.
bool CompareStartupRecords(const StartupRecord* a, const StartupRecord* b);

// Runs every init not yet done in order and marks each record done, with or without an init.
void RunStartupInitPass(StartupList& list);
// Runs the cleanup of every done record in reverse order and clears its done flag.
void RunStartupCleanupPass(StartupList& list);

// Links a record into the process-wide list for the life of the static object that holds it.
class StartupRegistration
{
public:
    StartupRegistration(int32_t priority, void (*init)(void*), void (*cleanup)(void*, StartupRecord*),
                        void* userData = nullptr);
    ~StartupRegistration();
    StartupRegistration(const StartupRegistration&) = delete;
    StartupRegistration& operator=(const StartupRegistration&) = delete;

    StartupRecord& GetRecord() { return m_Record; }

private:
    StartupRecord m_Record;
};
