/*
 * Runs kernels on a fixed pool of threads and deals out their items. RunParallelFor cuts the items
 * into one share per job index, publishes the work by raising m_Generation and sleeps until
 * m_Running is back at zero. Meanwhile the kernels call GetWorkStealingRange, which finds the
 * shares through the header pointer they were given. Kernel calls go through CallGuarded, so that
 * EndGuardedCall on the same thread can jump out of them. The state of a run lives in
 * RunParallelFor's locals, so it must not return before the last worker is done.
 */
#include "Tools/KernelHost/JobScheduler.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#ifdef _WIN32
// The compiler's own register-restoring jump: it needs no unwind tables from the frames it
// jumps over, which here belong to the kernel library.
using JumpBuffer = void* [5];
#define KERNELHOST_SETJMP(buffer) __builtin_setjmp(buffer)
#define KERNELHOST_LONGJMP(buffer) __builtin_longjmp(buffer, 1)
#else
// The C library's, which the sanitizers know how to follow.
#include <csetjmp>
using JumpBuffer = std::jmp_buf;
#define KERNELHOST_SETJMP(buffer) setjmp(buffer)
#define KERNELHOST_LONGJMP(buffer) std::longjmp(buffer, 1)
#endif

namespace kernelhost
{

namespace
{

struct AbortTarget
{
    JumpBuffer buffer;
};
// The innermost guarded call of this thread, null outside one. Being per thread, it lets an abort
// end one kernel call while the other workers carry on.
thread_local AbortTarget* tAbortTarget = nullptr;

// One job index's share of the items. Owned by one job index, stolen from by the others.
struct alignas(64) JobShare
{
    // Can run past end, since late takers still add a batch; 64 bits keep that from overflowing
    // near INT32_MAX.
    std::atomic<int64_t> next;
    int64_t end;
};

// What the kernels receive as WorkStealingRanges: the header first, the stealing state after it.
struct RangeState
{
    jobkernels::WorkStealingRanges header;
    JobShare* shares;
    int32_t batchSize;
    uint64_t exhaustedResult;
    std::mutex* mutex;                                        // guards recorded and errors
    std::vector<std::vector<jobkernels::JobRange>>* recorded; // null unless recording
    std::vector<std::string>* errors;
};
// GetWorkStealingRange casts the header pointer back to RangeState, which is valid only while the
// header is the first member of a standard-layout type.
static_assert(std::is_standard_layout_v<RangeState>);
static_assert(offsetof(RangeState, header) == 0);

bool TakeFrom(JobShare& share, int32_t batch, int32_t* begin, int32_t* end)
{
    // Checked first so that drained shares are not pushed ever further past their end.
    if (share.next.load(std::memory_order_relaxed) >= share.end)
        return false;
    // The atomic add gives each taker its own start, so ranges cannot overlap. Another thread may
    // drain the share after the check above, hence the second test. With next 96, end 100 and
    // batch 64, the taker gets 96..100 and next becomes 160.
    const int64_t start = share.next.fetch_add(batch, std::memory_order_relaxed);
    if (start >= share.end)
        return false;
    *begin = static_cast<int32_t>(start);
    *end = static_cast<int32_t>(std::min<int64_t>(start + batch, share.end));
    return true;
}

const char* RefusedJob(const ParallelForJob& job)
{
    // A kernel keeps asking for ranges while the low byte is non-zero.
    if ((job.exhaustedResult & 0xFF) != 0)
        return "exhaustedResult has a non-zero low byte";
    // An offset of 12 needs at least 16 bytes of job data. A negative offset means that no thread
    // index is written.
    if (job.threadIndexOffset >= 0 && job.jobDataSize < size_t(job.threadIndexOffset) + sizeof(int32_t))
        return "threadIndexOffset does not leave room for an i32 inside jobDataSize";
    return nullptr;
}

void NoteError(RangeState& state, std::string text)
{
    std::lock_guard lock(*state.mutex);
    state.errors->push_back(std::move(text));
}

} // namespace

bool CallGuarded(const std::function<void()>& call)
{
    AbortTarget target;
    AbortTarget* const previous = tAbortTarget;
    tAbortTarget = &target;
    // Yields 0 when the target is set and non-zero when EndGuardedCall jumps back here. Both paths
    // restore the previous target, so guarded calls can nest.
    if (KERNELHOST_SETJMP(target.buffer) == 0)
    {
        call();
        tAbortTarget = previous;
        return true;
    }
    tAbortTarget = previous;
    return false;
}

void EndGuardedCall()
{
    if (AbortTarget* target = tAbortTarget)
        KERNELHOST_LONGJMP(target->buffer);
}

JobScheduler::JobScheduler(int workerCount)
{
    // With no workers, RunParallelFor would find m_Running at zero and return without calling the
    // kernel.
    workerCount = std::max(workerCount, 1);
    for (int i = 0; i < workerCount; ++i)
        m_Workers.emplace_back([this, i] { WorkerLoop(i); });
}

JobScheduler::~JobScheduler()
{
    {
        // Set under the mutex, so that a worker between testing the condition and falling asleep
        // cannot miss the wake-up.
        std::lock_guard lock(m_Mutex);
        m_Stopping = true;
    }
    m_Wake.notify_all();
    for (std::thread& worker : m_Workers)
        worker.join();
}

void JobScheduler::WorkerLoop(int workerIndex)
{
    // The last generation this worker took; it keeps a worker that finishes early from running the
    // same job twice.
    uint64_t seen = 0;
    for (;;)
    {
        std::function<void(int)> work;
        {
            std::unique_lock lock(m_Mutex);
            m_Wake.wait(lock, [&] { return m_Stopping || m_Generation != seen; });
            if (m_Stopping)
                return;
            seen = m_Generation;
            work = m_Work;
        }
        // Runs a copy of the work with m_Mutex released, so that the workers can run side by side.
        work(workerIndex);
        std::lock_guard lock(m_Mutex);
        if (--m_Running == 0)
            m_Done.notify_all();
    }
}

ParallelForOutcome JobScheduler::RunParallelFor(jobkernels::JobEntry entry, const ParallelForJob& job)
{
    // Refused before any job index starts: either would leave the kernels spinning or sharing
    // one thread index between workers.
    if (const char* misuse = RefusedJob(job))
    {
        std::fprintf(stderr, "kernel host: parallel-for refused: %s\n", misuse);
        ParallelForOutcome refused;
        refused.errors.emplace_back(misuse);
        return refused;
    }
    const int jobCount = job.jobCount > 0 ? job.jobCount : WorkerCount();
    const int32_t alignment = std::max(job.alignment, 1);
    // Rounded up to the alignment in 64 bits: a batch near INT32_MAX must not wrap negative.
    const int64_t wanted = (int64_t(std::max(job.batchSize, 1)) + alignment - 1) / alignment * alignment;
    const int32_t batch = static_cast<int32_t>(std::min<int64_t>(wanted, INT32_MAX / alignment * alignment));
    const int64_t items = std::max(job.itemCount, 0);

    std::vector<jobkernels::JobRange> initial(jobCount);
    std::unique_ptr<JobShare[]> shares(new JobShare[jobCount]);
    for (int j = 0; j < jobCount; ++j)
    {
        // Inner boundaries round down to the alignment and the last is the exact item count: 100
        // items, 3 jobs and alignment 8 give 0..32, 32..64 and 64..100.
        auto boundary = [&](int64_t index)
        { return index == jobCount ? items : items * index / jobCount / alignment * alignment; };
        initial[j] = {static_cast<int32_t>(boundary(j)), static_cast<int32_t>(boundary(j + 1))};
        shares[j].next.store(initial[j].begin, std::memory_order_relaxed);
        shares[j].end = initial[j].end;
    }

    ParallelForOutcome outcome;
    outcome.jobs.resize(jobCount);
    if (job.recordRanges)
        outcome.ranges.resize(jobCount);
    std::mutex outcomeMutex;
    RangeState state{{initial.data(), jobCount, 0},
                     shares.get(),
                     batch,
                     job.exhaustedResult,
                     &outcomeMutex,
                     job.recordRanges ? &outcome.ranges : nullptr,
                     &outcome.errors};

    // Per-job copies of the job data, when the kernel reads its thread index from it.
    const bool perJobData = job.threadIndexOffset >= 0;
    std::vector<std::unique_ptr<unsigned char[]>> copies;
    if (perJobData)
    {
        for (int j = 0; j < jobCount; ++j)
        {
            copies.emplace_back(new (std::align_val_t(64)) unsigned char[job.jobDataSize]);
            std::memcpy(copies.back().get(), job.jobData, job.jobDataSize);
            // Must match the stride in m_Work below: with 4 workers, jobs 1, 5 and 9 run one after
            // another on worker 1, so they can share thread index 1.
            const int32_t threadIndex = j % WorkerCount();
            std::memcpy(copies.back().get() + job.threadIndexOffset, &threadIndex, sizeof threadIndex);
        }
    }

    auto runJob = [&](int jobIndex)
    {
        void* data = perJobData ? copies[jobIndex].get() : job.jobData;
        JobOutcome& result = outcome.jobs[jobIndex];
        // Stays 0 when the call aborts, because the jump skips the assignment.
        uint64_t value = 0;
        result.aborted =
            !CallGuarded([&] { value = entry(data, job.additionalData, nullptr, &state.header, jobIndex); });
        result.result = value;
    };

    std::lock_guard submit(m_SubmitMutex);
    {
        std::unique_lock lock(m_Mutex);
        m_Work = [&](int workerIndex)
        {
            for (int j = workerIndex; j < jobCount; j += WorkerCount())
                runJob(j);
        };
        // Counts workers that have no job index to run as well. They too must take this generation
        // and report back before the next job can start.
        m_Running = WorkerCount();
        ++m_Generation;
        m_Wake.notify_all();
        m_Done.wait(lock, [&] { return m_Running == 0; });
        m_Work = nullptr;
    }
    if (perJobData)
    {
        // The copies came from the aligned new, which the unique_ptr's own delete[] does not
        // match, so they are released and freed by hand.
        for (auto& copy : copies)
            ::operator delete[](copy.release(), std::align_val_t(64));
    }
    return outcome;
}

JobOutcome JobScheduler::RunSingle(jobkernels::JobEntry entry, void* jobData, void* additionalData)
{
    JobOutcome outcome;
    uint64_t value = 0;
    // The ranges are null, so a kernel run this way must not call GetWorkStealingRange, which
    // reads through them.
    outcome.aborted = !CallGuarded([&] { value = entry(jobData, additionalData, nullptr, nullptr, 0); });
    outcome.result = value;
    return outcome;
}

uint64_t JobScheduler::GetWorkStealingRange(jobkernels::WorkStealingRanges* ranges, int32_t jobIndex, int32_t* begin,
                                            int32_t* end)
{
    auto& state = *reinterpret_cast<RangeState*>(ranges);
    const int jobCount = state.header.jobCount;
    if (jobIndex < 0 || jobIndex >= jobCount)
    {
        char text[96];
        std::snprintf(text, sizeof text, "GetWorkStealingRange: job index %d outside 0..%d", jobIndex, jobCount - 1);
        NoteError(state, text);
        return state.exhaustedResult;
    }
    for (int step = 0; step < jobCount; ++step)
    {
        // Own share first, then the following ones with wrap-around: job 2 of 4 tries 2, 3, 0, 1.
        const int from = (jobIndex + step) % jobCount;
        if (TakeFrom(state.shares[from], state.batchSize, begin, end))
        {
            if (state.recorded)
            {
                std::lock_guard lock(*state.mutex);
                (*state.recorded)[jobIndex].push_back({*begin, *end});
            }
            return 1;
        }
    }
    return state.exhaustedResult;
}

} // namespace kernelhost
