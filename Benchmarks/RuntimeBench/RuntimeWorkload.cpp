// One side of AllocatorBench: runs the runtime's string and hash-map workload a few times and
// prints one line per round, "allocator <0|1> ms <milliseconds>". Built twice: RuntimeWorkload
// without mimalloc in the process, RuntimeWorkloadWithAllocator with it set up as in the crash
// handler.
//
//     RuntimeWorkload[WithAllocator] <key count> <rounds>
#include "Benchmarks/RuntimeBench/StringMapWorkload.h"

#ifdef VELTO_WORKLOAD_WITH_ALLOCATOR
#include "PlatformDependent/Win/Modules/NativeKernel/Source/Allocator/MimallocSetup.h"
#endif

#include <cstdio>
#include <cstdlib>

namespace
{
int AllocatorInPlace()
{
#ifdef VELTO_WORKLOAD_WITH_ALLOCATOR
    return IsMimallocSetUp() ? 1 : 0;
#else
    return 0;
#endif
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        fprintf(stderr, "Usage: %s <key count> <rounds>\n", argv[0]);
        return 2;
    }
    const long keyCount = strtol(argv[1], nullptr, 10);
    const long rounds = strtol(argv[2], nullptr, 10);
    if (keyCount <= 0 || keyCount > 100000000 || rounds <= 0 || rounds > 1000)
    {
        fprintf(stderr, "%s: key count 1 to 100000000 and rounds 1 to 1000\n", argv[0]);
        return 2;
    }
    for (long round = 0; round < rounds; ++round)
        printf("allocator %d ms %.3f\n", AllocatorInPlace(), RunStringMapWorkload(uint32_t(keyCount)));
    return 0;
}
