#pragma once

#include "Core/MemoryLabel.h"
#include "Core/ReentrantLock.h"
#include "PlatformDependent/Win/Modules/NativeKernel/Source/Threads/KernelThread.h"
#include "Runtime/VirtualFileSystem/ReadWriteLock.h"

#include <atomic>
#include <cstdint>

class FileEntry;
class LocalFileHandler;

// Asynchronous file reads: LocalFileHandler::ReadAsync turns a request into a queue node, and one
// worker thread, "ReadAsyncQueue Thread", performs the positioned reads in turn and reports each
// result to the request's completion. High-priority requests overtake the normal ones; each queue
// is first in, first out. The worker starts with the first request.

// The status handed to a request's completion.
enum ReadAsyncStatus : int32_t
{
    kReadAsyncComplete = 0,      // all size bytes were read
    kReadAsyncShortAccepted = 2, // fewer bytes, and the request accepts a short read
    kReadAsyncNotOpen = 6,       // the entry is not open
    kReadAsyncNotAsyncEntry = 7, // the entry was not opened with kFileOpenAsyncReads
    kReadAsyncPastEnd = 8,       // the read failed at or beyond the end of the file
    kReadAsyncShortRefused = 9,  // fewer bytes, and the request does not accept a short read
    kReadAsyncFailedInside = 11, // the read failed at an offset inside the file
    kReadAsyncNoWorker = 12,     // the worker thread could not be started; nothing was read
};

using ReadAsyncCompletion = void (*)(uint64_t bytesRead, ReadAsyncStatus status, void* userData);

constexpr uint32_t kReadAsyncAcceptShortRead = 0x2;
constexpr uint8_t kReadAsyncHighPriority = 1;

// Copied into a node; the caller keeps the entry open and the buffer alive until the completion,
// which is called exactly once per request.
struct ReadAsyncRequest
{
    uint64_t offset = 0;
    uint64_t size = 0;
    void* buffer = nullptr;
    ReadAsyncCompletion completion = nullptr;
    void* userData = nullptr;
    uint32_t flags = 0;
    uint8_t priority = 0; // kReadAsyncHighPriority: the high-priority queue; anything else: normal
};

struct ReadAsyncNode
{
    using ReadFunction = bool (*)(LocalFileHandler* handler, FileEntry& entry, uint64_t offset, uint64_t size,
                                  void* buffer, uint64_t* read);
    using SizeFunction = uint64_t (*)(LocalFileHandler* handler, FileEntry& entry);

    std::atomic<ReadAsyncNode*> next{nullptr};
    LocalFileHandler* handler = nullptr;
    ReadFunction read = nullptr;
    SizeFunction getSize = nullptr;
    FileEntry* entry = nullptr;
    uint64_t offset = 0;
    uint64_t size = 0;
    void* buffer = nullptr;
    ReadAsyncCompletion completion = nullptr;
    void* userData = nullptr;
    uint32_t flags = 0;
    uint8_t priority = 0;
};

// A lock-free last-in-first-out list of nodes. The head pair {node, change counter} is replaced
// as a whole with a 128-bit compare-exchange, so a node popped and pushed back is never taken for
// the old head. Nodes are never freed, so a stale next link is never a dangling one.
class AtomicNodeStack
{
public:
    void Push(ReadAsyncNode* node);
    ReadAsyncNode* Pop();

private:
    struct alignas(16) Head
    {
        ReadAsyncNode* node;
        uint64_t counter;
    };
    Head m_Head{nullptr, 0};
};

class ReadAsyncQueue
{
public:
    static constexpr uint32_t kInitialFreeNodes = 32;

    ReadAsyncQueue();
    // Only a queue whose worker was stopped (Stop) may be destroyed; the file system's never is.
    ~ReadAsyncQueue();
    ReadAsyncQueue(const ReadAsyncQueue&) = delete;
    ReadAsyncQueue& operator=(const ReadAsyncQueue&) = delete;

    // Starts the worker once, whichever thread asks first. False when its thread could not be
    // created: the queue then stays not started, and the next call tries again.
    bool StartWorker();
    // Copies the request into a node (a spare one, or a new one), appends it and wakes the worker.
    // Without a worker the request completes at once, on the caller's thread, with
    // kReadAsyncNoWorker: a request never waits for a thread that does not exist.
    void Enqueue(LocalFileHandler* handler, FileEntry& entry, const ReadAsyncRequest& request,
                 ReadAsyncNode::ReadFunction read, ReadAsyncNode::SizeFunction getSize);
    // Asks the worker to end after its current round and waits for it; false on timeout.
    bool Stop(uint32_t timeoutMs);

    bool IsWorkerStarted() const { return m_Started.load(std::memory_order_acquire); }
    uint32_t GetWorkerThreadId() const { return m_Worker.threadId; }

    static uint32_t ThreadMain(void* queue);

    // Called on the worker right after it has taken the last node of a list and before it marks
    // the list empty: the moment a producer can find the list empty and store a new head. Tests
    // append there; null (the default) calls nothing.
    using EmptiedHook = void (*)(void* userData);

    // Creates the worker's thread; true when it runs. Tests put in one that fails; null puts back
    // KernelThread::Run.
    using WorkerStarter = bool (*)(KernelThread* thread, KernelThread::EntryFunction entry, void* userData);
    void SetWorkerStarter(WorkerStarter starter);
    void SetEmptiedHook(EmptiedHook hook, void* userData)
    {
        m_EmptiedHookData = userData;
        m_EmptiedHook.store(hook, std::memory_order_release);
    }

private:
    // head: a node pointer, bit 0 set while the worker holds it; kEmptyHead when empty.
    struct alignas(64) List
    {
        std::atomic<uintptr_t> head{kEmptyHead};
        alignas(64) std::atomic<ReadAsyncNode*> tail{nullptr};
    };
    static constexpr uintptr_t kEmptyHead = 2;
    static constexpr uintptr_t kClaimBit = 1;

    static void Append(List& list, ReadAsyncNode* node);
    ReadAsyncNode* Take(List& list);
    void Process(ReadAsyncNode& node);

    List m_Normal;
    List m_High;
    Semaphore m_Wake;
    KernelThread m_Worker;
    ReentrantLock m_StartLock;
    std::atomic<bool> m_Started{false};
    std::atomic<EmptiedHook> m_EmptiedHook{nullptr};
    WorkerStarter m_WorkerStarter; // under m_StartLock
    void* m_EmptiedHookData = nullptr;
    alignas(64) AtomicNodeStack m_FreeNodes;
    static constexpr MemoryLabel kLabel{62};
};
