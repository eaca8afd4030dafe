#pragma once
// Runs job kernels the way the engine does: a parallel-for job starts on all workers at once,
// each with its own job index, and the workers take their items in ranges from per-job shares,
// stealing from the others once their own share is used up.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "JobKernels/Frame/JobEntry.h"

namespace kernelhost
{

struct ParallelForJob
{
    void* jobData = nullptr;
    void* additionalData = nullptr;
    int32_t itemCount = 0;
    // Items per range at most. Kernels that gather a range into one 64-bit word need <= 64.
    int32_t batchSize = 64;
    // Every range starts at a multiple of this (and the shares too); the batch size is rounded up
    // to a multiple of it.
    int32_t alignment = 1;
    // Job indices to start; 0 means one per worker.
    int32_t jobCount = 0;
    // With threadIndexOffset >= 0, each job index gets its own copy of jobDataSize bytes of job
    // data with its thread index written as an i32 at that offset, as the engine does for kernels
    // that keep per-thread state.
    size_t jobDataSize = 0;
    int32_t threadIndexOffset = -1;
    // What GetWorkStealingRange answers once a job's work is used up; its low byte must be 0.
    uint64_t exhaustedResult = 0;
    // Keep every range handed out, per job index, for inspection.
    bool recordRanges = false;
};

struct JobOutcome
{
    uint64_t result = 0;
    bool aborted = false; // torvo_abort ended the call
};

struct ParallelForOutcome
{
    std::vector<JobOutcome> jobs;                          // per job index
    std::vector<std::vector<jobkernels::JobRange>> ranges; // per job index, with recordRanges
    std::vector<std::string> errors;                       // protocol misuse by the kernel
};

// Runs one call, returning false when torvo_abort ended it. The call must hold no state that
// needs unwinding: the abort jumps straight back here.
bool CallGuarded(const std::function<void()>& call);
// Ends the guarded call running on this thread; returns only when there is none.
void EndGuardedCall();

class JobScheduler
{
public:
    explicit JobScheduler(int workerCount);
    ~JobScheduler();
    JobScheduler(const JobScheduler&) = delete;
    JobScheduler& operator=(const JobScheduler&) = delete;

    int WorkerCount() const { return static_cast<int>(m_Workers.size()); }
    // Thread indices in use: one per worker, and the calling thread's, which comes last.
    int ThreadIndexCount() const { return WorkerCount() + 1; }
    int CallerThreadIndex() const { return WorkerCount(); }

    // A job whose exhaustedResult has a non-zero low byte, or whose thread index would not fit
    // in its job data, runs no job index: the outcome holds no jobs and one error.
    ParallelForOutcome RunParallelFor(jobkernels::JobEntry entry, const ParallelForJob& job);
    // A single job: one call on the calling thread, no ranges.
    JobOutcome RunSingle(jobkernels::JobEntry entry, void* jobData, void* additionalData = nullptr);

    // The host function behind GetWorkStealingRange.
    static uint64_t GetWorkStealingRange(jobkernels::WorkStealingRanges* ranges, int32_t jobIndex, int32_t* begin,
                                         int32_t* end);

private:
    void WorkerLoop(int workerIndex);

    std::vector<std::thread> m_Workers;
    // Held by RunParallelFor for the whole job: the workers serve one job at a time, so a job
    // submitted from another thread waits for the running one to end.
    std::mutex m_SubmitMutex;
    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    std::condition_variable m_Done;
    uint64_t m_Generation = 0;       // guarded by m_Mutex: bumped per job
    int m_Running = 0;               // guarded by m_Mutex: workers still on the job
    bool m_Stopping = false;         // guarded by m_Mutex
    std::function<void(int)> m_Work; // guarded by m_Mutex: the job each worker runs
};

} // namespace kernelhost
