/*
 * Carries asynchronous reads from the calling threads to one worker. Enqueue fills a node from the
 * free stack, links it behind the tail of the high or normal list and releases the semaphore.
 * ThreadMain takes a node, runs its read, calls its completion and returns the node to the free
 * stack. Producers order themselves by exchanging a list's tail while the worker claims its head;
 * the delicate case is a list with one node left. Starting and stopping are serialised by
 * m_StartLock.
 */
#include "Runtime/VirtualFileSystem/ReadAsyncQueue.h"

#include "Runtime/VirtualFileSystem/FileEntry.h"

namespace
{
using Pair = unsigned __int128;

// cmpxchg16b on the 16-byte head; the compiler emits it inline for this function alone.
__attribute__((target("cx16"))) bool CompareExchange16(void* target, Pair& expected, Pair desired)
{
    // The builtin returns the value it found, which equals expected only when the swap took place.
    // Storing it in expected lets the callers' loops retry without a separate read.
    const Pair seen = __sync_val_compare_and_swap(static_cast<Pair*>(target), expected, desired);
    const bool swapped = seen == expected;
    expected = seen;
    return swapped;
}

Pair MakePair(ReadAsyncNode* node, uint64_t counter)
{
    // The node fills the low 64 bits and the counter the high 64, matching the member order of
    // Head in little-endian memory.
    return Pair(reinterpret_cast<uintptr_t>(node)) | (Pair(counter) << 64);
}

ReadAsyncNode* NodeOf(Pair pair)
{
    return reinterpret_cast<ReadAsyncNode*>(uintptr_t(uint64_t(pair)));
}

uint64_t CounterOf(Pair pair)
{
    return uint64_t(pair >> 64);
}

bool RunKernelThread(KernelThread* thread, KernelThread::EntryFunction entry, void* userData)
{
    KernelThread::Run(thread, entry, userData);
    return thread->handle != nullptr;
}

// A first read that a torn value only makes fail its compare-exchange.
Pair ReadPair(void* target)
{
    Pair seen = 0;
    // Exchanging 0 for 0 cannot change the head: a head that is not zero fails the comparison and
    // is returned whole in seen.
    CompareExchange16(target, seen, 0);
    return seen;
}
} // namespace

void AtomicNodeStack::Push(ReadAsyncNode* node)
{
    Pair head = ReadPair(&m_Head);
    for (;;)
    {
        // The link is set before the exchange publishes the node, and set again on each retry
        // because head has been refreshed.
        node->next.store(NodeOf(head), std::memory_order_relaxed);
        if (CompareExchange16(&m_Head, head, MakePair(node, CounterOf(head) + 1)))
            return;
    }
}

ReadAsyncNode* AtomicNodeStack::Pop()
{
    Pair head = ReadPair(&m_Head);
    for (;;)
    {
        ReadAsyncNode* node = NodeOf(head);
        if (node == nullptr)
            return nullptr;
        // The next link may be stale if another thread popped this node meanwhile, but then the
        // counter differs. With head {A, 5}, popping A and pushing it back gives {A, 7}, so this
        // exchange fails and the loop retries.
        if (CompareExchange16(&m_Head, head, MakePair(node->next.load(std::memory_order_relaxed), CounterOf(head) + 1)))
            return node;
    }
}

ReadAsyncQueue::ReadAsyncQueue() : m_Worker(kLabel), m_WorkerStarter(&RunKernelThread)
{
    m_Worker.priorityClass = KernelThread::kPriorityNormal;
    for (uint32_t i = 0; i < kInitialFreeNodes; ++i)
        m_FreeNodes.Push(new ReadAsyncNode());
}

ReadAsyncQueue::~ReadAsyncQueue()
{
    while (ReadAsyncNode* node = m_FreeNodes.Pop())
        delete node;
}

bool ReadAsyncQueue::StartWorker()
{
    // The acquire load pairs with the release store below and spares later requests the lock.
    if (m_Started.load(std::memory_order_acquire))
        return true;
    ReentrantLock::AutoLock hold(m_StartLock);
    // Another thread may have started the worker while this one waited for the lock.
    if (m_Started.load(std::memory_order_relaxed))
        return true;
    // A stopped worker is not started again; its queue takes no more requests.
    if (m_Worker.stop.load(std::memory_order_relaxed))
        return false;
    m_Worker.name = EngineString("ReadAsyncQueue Thread", kLabel);
    if (!m_WorkerStarter(&m_Worker, &ReadAsyncQueue::ThreadMain, this))
        return false;
    m_Started.store(true, std::memory_order_release);
    return true;
}

void ReadAsyncQueue::SetWorkerStarter(WorkerStarter starter)
{
    ReentrantLock::AutoLock hold(m_StartLock);
    m_WorkerStarter = starter != nullptr ? starter : &RunKernelThread;
}

void ReadAsyncQueue::Enqueue(LocalFileHandler* handler, FileEntry& entry, const ReadAsyncRequest& request,
                             ReadAsyncNode::ReadFunction read, ReadAsyncNode::SizeFunction getSize)
{
    if (!StartWorker())
    {
        request.completion(0, kReadAsyncNoWorker, request.userData);
        return;
    }
    ReadAsyncNode* node = m_FreeNodes.Pop();
    if (node == nullptr)
        node = new ReadAsyncNode();
    node->handler = handler;
    node->read = read;
    node->getSize = getSize;
    node->entry = &entry;
    node->offset = request.offset;
    node->size = request.size;
    node->buffer = request.buffer;
    node->completion = request.completion;
    node->userData = request.userData;
    node->flags = request.flags;
    node->priority = request.priority;
    Append(request.priority == kReadAsyncHighPriority ? m_High : m_Normal, node);
    // The wake follows the append, or the worker could use it up, find the lists empty and sleep
    // with a request queued.
    m_Wake.Release();
}

void ReadAsyncQueue::Append(List& list, ReadAsyncNode* node)
{
    // A reused node still carries its link from the free stack, which Take would follow as a
    // successor.
    node->next.store(nullptr, std::memory_order_relaxed);
    // The exchange fixes the order among producers. Until the store below, the new tail is not yet
    // reachable from the node before it, a gap that Take has to allow for.
    ReadAsyncNode* previous = list.tail.exchange(node, std::memory_order_acq_rel);
    if (previous != nullptr)
        previous->next.store(node, std::memory_order_release);
    else
        list.head.store(reinterpret_cast<uintptr_t>(node), std::memory_order_release);
}

ReadAsyncNode* ReadAsyncQueue::Take(List& list)
{
    uintptr_t head = list.head.load(std::memory_order_acquire);
    // An empty head goes from 2 to 3 here and stays so until Append stores a node, so either low
    // bit means there is nothing to take.
    while (!list.head.compare_exchange_weak(head, head | kClaimBit, std::memory_order_acq_rel))
    {
    }
    if ((head & (kClaimBit | kEmptyHead)) != 0)
        return nullptr;
    ReadAsyncNode* node = reinterpret_cast<ReadAsyncNode*>(head);
    const uintptr_t claimed = head | kClaimBit;
    if (ReadAsyncNode* next = node->next.load(std::memory_order_acquire))
    {
        // With a successor linked, the tail is not this node, so no producer is writing the head
        // and a plain store is enough.
        list.head.store(reinterpret_cast<uintptr_t>(next), std::memory_order_release);
        return node;
    }
    ReadAsyncNode* expectedTail = node;
    // This succeeds only if no producer has exchanged the tail since; the next Append then sees a
    // null tail and stores the head itself.
    if (list.tail.compare_exchange_strong(expectedTail, nullptr, std::memory_order_acq_rel))
    {
        if (EmptiedHook hook = m_EmptiedHook.load(std::memory_order_acquire))
            hook(m_EmptiedHookData);
        // A producer that found the tail empty meanwhile has stored its node as the new head:
        // that head is kept, never overwritten with the empty mark.
        uintptr_t expectedHead = claimed;
        list.head.compare_exchange_strong(expectedHead, kEmptyHead, std::memory_order_acq_rel);
        return node;
    }
    // A producer is appending behind this node.
    if (ReadAsyncNode* next = node->next.load(std::memory_order_acquire))
    {
        list.head.store(reinterpret_cast<uintptr_t>(next), std::memory_order_release);
        return node;
    }
    // The successor is not linked yet, so the node is put back unclaimed. The producer's release
    // after its append makes the worker look again.
    list.head.store(head, std::memory_order_release);
    return nullptr;
}

void ReadAsyncQueue::Process(ReadAsyncNode& node)
{
    uint64_t bytesRead = 0;
    ReadAsyncStatus status;
    // A successful read may still be short: 1000 of 4096 bytes is accepted or refused by the
    // request's flag. The file size is asked for only after a failed read, and an offset equal to
    // the size counts as past the end.
    if (node.read(node.handler, *node.entry, node.offset, node.size, node.buffer, &bytesRead))
    {
        if (bytesRead == node.size)
            status = kReadAsyncComplete;
        else
            status = (node.flags & kReadAsyncAcceptShortRead) != 0 ? kReadAsyncShortAccepted : kReadAsyncShortRefused;
    }
    else
        status = node.offset >= node.getSize(node.handler, *node.entry) ? kReadAsyncPastEnd : kReadAsyncFailedInside;
    // The completion runs on the worker, so a slow one delays the requests behind it.
    node.completion(bytesRead, status, node.userData);
}

uint32_t ReadAsyncQueue::ThreadMain(void* userData)
{
    ReadAsyncQueue& queue = *static_cast<ReadAsyncQueue*>(userData);
    while (!queue.m_Worker.stop.load(std::memory_order_acquire))
    {
        // The high list is tried first in every round, so normal requests wait as long as it
        // yields nodes.
        ReadAsyncNode* node = queue.Take(queue.m_High);
        if (node == nullptr)
            node = queue.Take(queue.m_Normal);
        if (node == nullptr)
        {
            // Nodes are taken without consuming a count, so leftover releases can return at once
            // and cause another look at empty lists.
            queue.m_Wake.Acquire();
            continue;
        }
        queue.Process(*node);
        // The node goes back last, since a producer may refill it at once.
        queue.m_FreeNodes.Push(node);
    }
    return 0;
}

bool ReadAsyncQueue::Stop(uint32_t timeoutMs)
{
    ReentrantLock::AutoLock hold(m_StartLock);
    m_Worker.stop.store(true, std::memory_order_release);
    if (!m_Started.load(std::memory_order_acquire))
        return true;
    // A worker asleep in Acquire would otherwise not see the stop flag.
    m_Wake.Release();
    return m_Worker.WaitForExit(timeoutMs);
}
