/*
 * Drives asynchronous reads through a queue that starts one worker thread when the first readable
 * request arrives. A test builds a request with the fixture, hands it to the handler's ReadAsync
 * and waits for the completions, which record tag, byte count, status and thread. Requests that
 * cannot be queued complete on the calling thread, the others on the worker. Gates, hooks and a
 * replaceable thread starter force the orderings and failures that timing alone would seldom
 * produce.
 */
#include "Runtime/VirtualFileSystem/ReadAsyncQueue.h"

#include "Runtime/VirtualFileSystem/LocalFileHandler.h"
#include "Runtime/VirtualFileSystem/VirtualFileSystem.h"
#include "Tests/Support/FileSystemFixtures.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
LocalFileHandler& Handler()
{
    return *GetVirtualFileSystem()->GetLocalHandler();
}

// The thread id tells a request refused on the caller's thread from one the worker handled.
struct Completion
{
    int tag = 0;
    uint64_t bytes = 0;
    ReadAsyncStatus status = kReadAsyncComplete;
    DWORD threadId = 0;
};

// Collects completions from the worker; Wait gives them once count have arrived.
class Completions
{
public:
    // Static, so that it fits the plain function pointer in a request; userData is the pair made
    // by Slot and leads back to the collector. The lock is needed because both the worker and the
    // calling threads may arrive here.
    static void OnComplete(uint64_t bytes, ReadAsyncStatus status, void* userData)
    {
        auto* slot = static_cast<std::pair<Completions*, int>*>(userData);
        Completions& self = *slot->first;
        std::lock_guard<std::mutex> hold(self.m_Lock);
        self.m_Seen.push_back({slot->second, bytes, status, GetCurrentThreadId()});
        self.m_Changed.notify_all();
    }

    void* Slot(int tag)
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        // Each pair has its own allocation, so growth of the vector moves only the owning
        // pointers. The address given to a request stays valid as long as the collector lives.
        m_Slots.emplace_back(new std::pair<Completions*, int>(this, tag));
        return m_Slots.back().get();
    }

    std::vector<Completion> Wait(size_t count)
    {
        std::unique_lock<std::mutex> hold(m_Lock);
        // After 20 seconds this gives up and returns what has arrived, so a caller must check the
        // size before it indexes the result.
        m_Changed.wait_for(hold, std::chrono::seconds(20), [&] { return m_Seen.size() >= count; });
        return m_Seen;
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::vector<Completion> m_Seen;
    std::vector<std::unique_ptr<std::pair<Completions*, int>>> m_Slots;
};

// Gives each test its own file, open entry and queue, so no worker carries over from one test to
// the next.
class ReadAsyncQueueTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        WriteTestFile(m_Folder / "forty.bin", m_Content);
        // Both flags are needed: with kFileOpenPositioned alone, ReadAsync refuses the entry.
        ASSERT_TRUE(Handler().Open(m_Entry, FileOpenMode::Read, 0, kFileOpenPositioned | kFileOpenAsyncReads));
    }
    // Stops the worker while the entry, buffers and completions it uses still exist, since members
    // are destroyed only after TearDown.
    void TearDown() override { EXPECT_TRUE(m_Queue.Stop(10000)); }

    ReadAsyncRequest Request(uint64_t offset, uint64_t size, int tag, uint32_t flags = 0, uint8_t priority = 0)
    {
        // Each call adds one buffer, so m_Buffers is indexed by the order of Request calls, not by
        // the order of completion. The extra byte gives even a zero-size request a buffer with
        // room in it.
        m_Buffers.emplace_back(size + 1, '\0');
        ReadAsyncRequest request;
        request.offset = offset;
        request.size = size;
        request.buffer = m_Buffers.back().data();
        request.completion = &Completions::OnComplete;
        request.userData = m_Completions.Slot(tag);
        request.flags = flags;
        request.priority = priority;
        return request;
    }

    // Forty bytes: ten digits, 26 small letters and four capitals. The sizes and offsets in the
    // tests depend on this length.
    const std::string m_Content = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    TemporaryFolder m_Folder;
    // Built from m_Folder, which therefore has to be declared first.
    FileEntry m_Entry{StringView((m_Folder / "forty.bin").c_str())};
    ReadAsyncQueue m_Queue;
    Completions m_Completions;
    std::deque<std::string> m_Buffers; // never moves a buffer a request points into
};

TEST_F(ReadAsyncQueueTest, EntriesThatCannotBeReadCompleteAtOnceOnTheCallersThread)
{
    // One entry is open but lacks the flag for asynchronous reads; the other has the flag but was
    // never opened.
    FileEntry plain(StringView((m_Folder / "forty.bin").c_str()));
    ASSERT_TRUE(Handler().Open(plain, FileOpenMode::Read, 0, kFileOpenPositioned));
    FileEntry closed(StringView((m_Folder / "forty.bin").c_str()));
    closed.SetOpenFlags(kFileOpenAsyncReads);

    Handler().ReadAsync(plain, Request(0, 10, 1), m_Queue);
    Handler().ReadAsync(closed, Request(0, 10, 2), m_Queue);

    const std::vector<Completion> seen = m_Completions.Wait(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].status, kReadAsyncNotAsyncEntry);
    EXPECT_EQ(seen[1].status, kReadAsyncNotOpen);
    for (const Completion& completion : seen)
    {
        EXPECT_EQ(completion.bytes, 0u);
        EXPECT_EQ(completion.threadId, GetCurrentThreadId());
    }
    // Refused requests never reach the queue, so they must not cost a thread.
    EXPECT_FALSE(m_Queue.IsWorkerStarted());
}

TEST_F(ReadAsyncQueueTest, ReadsReportWhatTheyGotOnTheWorker)
{
    struct Case
    {
        uint64_t offset;
        uint64_t size;
        uint32_t flags;
        uint64_t bytes;
        ReadAsyncStatus status;
    };
    // Asking for 100 bytes from offset 0 yields the 40 there are, and the request's flag alone
    // decides whether that counts as accepted. From offset 40 on nothing is left, and the flag
    // does not help. A size of zero is reported as a failure.
    const Case cases[] = {
        {0, 40, 0, 40, kReadAsyncComplete},      {10, 20, 0, 20, kReadAsyncComplete},
        {0, 100, 0, 40, kReadAsyncShortRefused}, {0, 100, kReadAsyncAcceptShortRead, 40, kReadAsyncShortAccepted},
        {40, 10, 0, 0, kReadAsyncPastEnd},       {100, 10, kReadAsyncAcceptShortRead, 0, kReadAsyncPastEnd},
        {5, 0, 0, 0, kReadAsyncFailedInside},
    };
    int tag = 0;
    for (const Case& c : cases)
        Handler().ReadAsync(m_Entry, Request(c.offset, c.size, tag++, c.flags), m_Queue);

    const std::vector<Completion> seen = m_Completions.Wait(std::size(cases));
    ASSERT_EQ(seen.size(), std::size(cases));
    for (size_t i = 0; i < seen.size(); ++i)
    {
        const Case& c = cases[seen[i].tag];
        EXPECT_EQ(seen[i].tag, int(i)) << "first in, first out";
        EXPECT_EQ(seen[i].bytes, c.bytes) << i;
        EXPECT_EQ(seen[i].status, c.status) << i;
        EXPECT_EQ(seen[i].threadId, m_Queue.GetWorkerThreadId()) << i;
        // Offset 100 would make substr throw on a 40-byte string, so offsets past the end compare
        // zero bytes from position 0 instead.
        EXPECT_EQ(m_Buffers[i].substr(0, c.bytes), m_Content.substr(c.offset < 40 ? c.offset : 0, c.bytes)) << i;
    }
}

// Holds the worker inside a completion until released.
struct Gate
{
    // Both events are manual-reset and stay set, so it does not matter whether the wait or the
    // signal comes first.
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Gate()
    {
        CloseHandle(entered);
        CloseHandle(release);
    }
    static void OnComplete(uint64_t, ReadAsyncStatus, void* userData)
    {
        Gate& gate = *static_cast<Gate*>(userData);
        SetEvent(gate.entered);
        // Blocks the worker inside its callback, so requests made meanwhile can only queue up. The
        // time limit keeps a failed test from hanging for good.
        WaitForSingleObject(gate.release, 20000);
    }
};

TEST_F(ReadAsyncQueueTest, HighPriorityRequestsOvertakeQueuedNormalOnes)
{
    Gate gate;
    ReadAsyncRequest blocker = Request(0, 1, -1);
    // Replaces the collector's callback, so the blocker's tag -1 never shows up among the
    // completions.
    blocker.completion = &Gate::OnComplete;
    blocker.userData = &gate;
    Handler().ReadAsync(m_Entry, blocker, m_Queue);
    // The worker must be held before anything else is queued, or it could serve the normal
    // requests before the urgent ones exist.
    ASSERT_EQ(WaitForSingleObject(gate.entered, 20000), WAIT_OBJECT_0);

    Handler().ReadAsync(m_Entry, Request(0, 4, 1), m_Queue);
    Handler().ReadAsync(m_Entry, Request(4, 4, 2), m_Queue);
    Handler().ReadAsync(m_Entry, Request(8, 4, 3, 0, kReadAsyncHighPriority), m_Queue);
    Handler().ReadAsync(m_Entry, Request(12, 4, 4, 0, kReadAsyncHighPriority), m_Queue);
    Handler().ReadAsync(m_Entry, Request(16, 4, 5, 0, 7), m_Queue); // any other value is normal
    SetEvent(gate.release);

    const std::vector<Completion> seen = m_Completions.Wait(5);
    std::vector<int> order;
    for (const Completion& completion : seen)
        order.push_back(completion.tag);
    // High-priority requests pass the waiting normal ones but keep their own order: 1, 2 becomes
    // 3, 1, 2, then 3, 4, 1, 2, and the last normal request goes to the end.
    EXPECT_EQ(order, (std::vector<int>{3, 4, 1, 2, 5}));
}

TEST_F(ReadAsyncQueueTest, RequestsFromManyThreadsAtOnceStartOneWorkerAndAllComplete)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 40; // far more than the spare nodes
    // All requests are built on this thread, because Request grows m_Buffers without a lock. The
    // threads then only read their own list.
    std::vector<std::vector<ReadAsyncRequest>> requests(kThreads);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i)
            requests[t].push_back(Request(uint64_t(i % 40), 1, t * kPerThread + i, 0, uint8_t(i % 2)));
    // Manual-reset, so one signal frees all the threads and their first requests compete to start
    // the worker.
    HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                WaitForSingleObject(start, 20000);
                for (const ReadAsyncRequest& request : requests[t])
                    Handler().ReadAsync(m_Entry, request, m_Queue);
            });
    SetEvent(start);
    for (std::thread& thread : threads)
        thread.join();
    CloseHandle(start);

    const std::vector<Completion> seen = m_Completions.Wait(kThreads * kPerThread);
    ASSERT_EQ(seen.size(), size_t(kThreads * kPerThread));
    std::set<int> tags;
    std::set<DWORD> workers;
    for (const Completion& completion : seen)
    {
        tags.insert(completion.tag);
        workers.insert(completion.threadId);
        EXPECT_EQ(completion.status, kReadAsyncComplete);
        // Request was called in tag order, so the tag is also the buffer index. Tag 83 is request
        // 3 of thread 2: it reads one byte at offset 3, the character '3'.
        const int i = completion.tag % kPerThread;
        EXPECT_EQ(m_Buffers[size_t(completion.tag)][0], m_Content[size_t(i % 40)]);
    }
    // The set drops duplicates, so 320 different tags among 320 completions leave no room for a
    // lost or repeated one.
    EXPECT_EQ(tags.size(), size_t(kThreads * kPerThread)) << "each request completes exactly once";
    EXPECT_EQ(workers, std::set<DWORD>{m_Queue.GetWorkerThreadId()});
}

// A request that arrives just as the worker takes the last queued one finds the list empty and
// becomes its new head: it is read, never overwritten by the worker's empty mark.
struct LateArrival
{
    ReadAsyncQueueTest* test;
    ReadAsyncQueue* queue;
    FileEntry* entry;
    ReadAsyncRequest request;
    std::atomic<int> calls{0};

    static void Append(void* userData)
    {
        LateArrival& late = *static_cast<LateArrival*>(userData);
        // The list becomes empty again once the late request is taken. Without the count, each
        // emptying would queue the same request anew and the worker would never run dry.
        if (late.calls++ == 0)
            Handler().ReadAsync(*late.entry, late.request, *late.queue);
    }
};

TEST_F(ReadAsyncQueueTest, RequestQueuedWhileTheWorkerEmptiesTheListIsNotLost)
{
    // Request runs here first, so the late request owns buffer 0 and the one queued below owns
    // buffer 1.
    LateArrival late{this, &m_Queue, &m_Entry, Request(4, 4, 2)};
    // Set before the first request, because the worker may empty the list as soon as that request
    // arrives.
    m_Queue.SetEmptiedHook(&LateArrival::Append, &late);

    Handler().ReadAsync(m_Entry, Request(0, 4, 1), m_Queue);

    const std::vector<Completion> seen = m_Completions.Wait(2);
    // The hook points to a local that is gone before TearDown stops the worker, so the queue has
    // to let go of it here.
    m_Queue.SetEmptiedHook(nullptr, nullptr);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].tag, 1);
    EXPECT_EQ(seen[1].tag, 2);
    EXPECT_EQ(m_Buffers[0].substr(0, 4), "4567"); // the late request was made first
}

// Stands in for a thread start that fails: it sets a system error and creates nothing.
bool FailToStart(KernelThread*, KernelThread::EntryFunction, void*)
{
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
}

TEST_F(ReadAsyncQueueTest, WorkerThatCannotStartFailsTheRequestAndTheNextRequestTriesAgain)
{
    m_Queue.SetWorkerStarter(&FailToStart);

    Handler().ReadAsync(m_Entry, Request(0, 10, 1), m_Queue);
    // The second request meets the same failure, which shows that a high priority does not bypass
    // the start of the worker.
    Handler().ReadAsync(m_Entry, Request(10, 10, 2, 0, kReadAsyncHighPriority), m_Queue);

    std::vector<Completion> seen = m_Completions.Wait(2);
    ASSERT_EQ(seen.size(), 2u);
    for (const Completion& completion : seen)
    {
        EXPECT_EQ(completion.status, kReadAsyncNoWorker);
        EXPECT_EQ(completion.bytes, 0u);
        // With no worker to run the callback, the failure is reported from inside the ReadAsync
        // call.
        EXPECT_EQ(completion.threadId, GetCurrentThreadId());
    }
    EXPECT_FALSE(m_Queue.IsWorkerStarted());

    // Null brings back the normal starter. The failed attempts must not have marked the queue as
    // started, or this request would wait for a worker that does not exist.
    m_Queue.SetWorkerStarter(nullptr);
    Handler().ReadAsync(m_Entry, Request(20, 10, 3), m_Queue);

    seen = m_Completions.Wait(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].tag, 3);
    EXPECT_EQ(seen[2].status, kReadAsyncComplete);
    EXPECT_EQ(seen[2].threadId, m_Queue.GetWorkerThreadId());
    // The third Request call owns buffer 2; ten bytes from offset 20 are klmnopqrst.
    EXPECT_EQ(m_Buffers[2].substr(0, 10), m_Content.substr(20, 10));
    EXPECT_TRUE(m_Queue.IsWorkerStarted());
}

// The fixture's tests pass their own queue to the handler, so they leave the file system's queue
// untouched.
TEST(ReadAsyncQueueFileSystem, TheFileSystemsQueueWaitsForItsFirstRead)
{
    // Nothing in this program reads asynchronously before this test.
    EXPECT_FALSE(GetVirtualFileSystem()->GetReadAsyncQueue().IsWorkerStarted());
}
} // namespace
