#pragma once
// The calling shape of the job kernels and the host's record of a parallel job's ranges.
#include <cstddef>
#include <cstdint>

namespace jobkernels
{

// One job index's own share of a parallel job, [begin, end), as the host laid it out before
// any stealing.
struct JobRange
{
    int32_t begin;
    int32_t end;
};
static_assert(sizeof(JobRange) == 8);

// The host's record of how a parallel job's index range is split. Kernels hand it unchanged to
// GetWorkStealingRange; the per-job table is the only part a kernel may read. The host keeps
// its stealing state after this header.
struct WorkStealingRanges
{
    const JobRange* jobRanges; // one pair per job index, jobCount of them
    int32_t jobCount;
    int32_t reserved;
};
static_assert(sizeof(WorkStealingRanges) == 16);
static_assert(offsetof(WorkStealingRanges, jobRanges) == 0);
static_assert(offsetof(WorkStealingRanges, jobCount) == 8);

// Job data, additional data (transform access only), a reserved pointer nobody reads, the
// ranges and the job index. The 64-bit result of a parallel-for kernel is the range request
// that ended it; single jobs return nothing meaningful.
using JobEntryFunction = uint64_t(void* jobData, void* additionalData, void* reserved, WorkStealingRanges* ranges,
                                  int32_t jobIndex);
using JobEntry = JobEntryFunction*;

// The host's name lookup handed to torvo.initialize: a fully qualified name in, an address out.
using FunctionResolver = void* (*)(const char* name);

} // namespace jobkernels
