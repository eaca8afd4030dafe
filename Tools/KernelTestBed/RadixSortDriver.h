#pragma once
// The host's side of the parallel radix sort: per digit it runs the count, prefix, add-offsets
// and scatter kernels on all workers, one pass after the other, then swaps input and output.
#include <cstdint>
#include <vector>

#include "JobKernels/Frame/KernelTable.h"
#include "JobKernels/Frame/RadixSort.h"
#include "Tools/KernelHost/KernelHost.h"
#include "Tools/KernelHost/KernelLibrary.h"

namespace jobkernels::testing
{

enum class RadixTwin
{
    A,
    B
};

struct RadixSortSettings
{
    bool is64Bit = false;
    int32_t chunkSize = 1 << 16;
    // 255 matches no pass: the keys sort as unsigned.
    uint32_t signedPass = 255;
    // Digits sorted, from the lowest byte; 0 means every byte of the key.
    int32_t passes = 0;
    RadixTwin twin = RadixTwin::A;
};

class RadixSortDriver
{
public:
    RadixSortDriver(kernelhost::KernelHost& host, const kernelhost::KernelLibrary& library);

    // Sorts keyCount keys of 4 or 8 bytes; scratch holds as many. With an even number of
    // passes the result ends in keys, otherwise in scratch. False when a kernel aborted.
    bool Sort(void* keys, void* scratch, uint32_t keyCount, const RadixSortSettings& settings);

private:
    bool Run(KernelId kernel, void* jobData, int32_t itemCount);

    kernelhost::KernelHost& m_Host;
    const kernelhost::KernelLibrary& m_Library;
    std::vector<int32_t> m_Counts;
    std::vector<int32_t> m_Offsets;
    int32_t m_Groups[kRadixGroups] = {};
    int32_t m_Finished = 0;
};

} // namespace jobkernels::testing
