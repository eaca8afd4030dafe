/*
 * Drives the kernels of a multi-pass radix sort over two key buffers that trade roles. Sort splits
 * the keys into chunks, points each stage's job data at the driver's count, group and offset
 * tables, and hands the stage to Run, which finds the kernel by its hash and reports success. The
 * stages pass results through these shared tables, so their order matters and one driver can serve
 * only one sort at a time.
 */
#include "Tools/KernelTestBed/RadixSortDriver.h"

#include <utility>

namespace jobkernels::testing
{

RadixSortDriver::RadixSortDriver(kernelhost::KernelHost& host, const kernelhost::KernelLibrary& library)
    : m_Host(host),
      m_Library(library)
{
}

bool RadixSortDriver::Run(KernelId kernel, void* jobData, int32_t itemCount)
{
    kernelhost::ParallelForJob job;
    job.jobData = jobData;
    job.itemCount = itemCount;
    job.batchSize = 1;
    const auto entry = m_Library.Dispatcher<JobEntryFunction>(kKernels[static_cast<int>(kernel)].hash);
    const kernelhost::ParallelForOutcome outcome = m_Host.RunParallelFor(entry, job);
    for (const kernelhost::JobOutcome& result : outcome.jobs)
        if (result.aborted)
            return false;
    return outcome.errors.empty();
}

bool RadixSortDriver::Sort(void* keys, void* scratch, uint32_t keyCount, const RadixSortSettings& settings)
{
    // Rounds up in 64 bits, so a key count near the 32-bit limit cannot wrap: 65537 keys in chunks
    // of 65536 give 131072 / 65536 = 2 chunks.
    const int32_t chunkCount = int32_t((uint64_t(keyCount) + settings.chunkSize - 1) / settings.chunkSize);
    m_Counts.assign(size_t(chunkCount) * kRadixBins, 0);
    m_Offsets.assign(size_t(chunkCount) * kRadixBins, 0);
    // Like both tables, this is reset once per sort and not between passes.
    m_Finished = 0;
    const bool b = settings.twin == RadixTwin::B;
    const int32_t passes = settings.passes > 0 ? settings.passes : (settings.is64Bit ? 8 : 4);
    void* input = keys;
    void* output = scratch;
    for (int32_t pass = 0; pass < passes; ++pass)
    {
        RadixSortJobData count = {};
        count.pass = pass;
        count.chunkSize = settings.chunkSize;
        count.is64Bit = settings.is64Bit;
        count.keys = input;
        count.keyCount = keyCount;
        count.countsOrOffsets = m_Counts.data();
        RadixPrefixJobData prefix = {};
        prefix.pass = uint32_t(pass);
        prefix.chunkCount = chunkCount;
        prefix.signedPass = settings.signedPass;
        prefix.finished = &m_Finished;
        prefix.groups = m_Groups;
        prefix.counts = m_Counts.data();
        prefix.offsets = m_Offsets.data();
        RadixAddOffsetsJobData add = {};
        add.chunkCount = chunkCount;
        add.groups = m_Groups;
        add.offsets = m_Offsets.data();
        // The copy keeps the pass, chunk size and input equal to the count stage's; only the table
        // changes, from counts to offsets, and the output is added.
        RadixSortJobData scatter = count;
        scatter.countsOrOffsets = m_Offsets.data();
        scatter.output = output;
        // The || chain stops at the first stage that fails, which leaves the keys wherever the
        // passes so far have put them.
        if (!Run(b ? KernelId::RadixCountJobB : KernelId::RadixCountJobA, &count, chunkCount) ||
            !Run(b ? KernelId::RadixPrefixJobB : KernelId::RadixPrefixJobA, &prefix, kRadixGroups) ||
            !Run(KernelId::RadixAddOffsetsJob, &add, kRadixGroups) ||
            !Run(b ? KernelId::RadixScatterJobB : KernelId::RadixScatterJobA, &scatter, chunkCount))
            return false;
        std::swap(input, output);
    }
    return true;
}

} // namespace jobkernels::testing
