#pragma once
// Input sizes of the benchmarks: the full size, or a small one for the smoke run that the test
// suite makes (VELTO_BENCHMARK_SMOKE set), which only shows that the benchmark still runs.
#include <cstdint>
#include <cstdlib>

namespace jobkernels::testing
{

inline bool IsBenchmarkSmokeRun()
{
    const char* smoke = std::getenv("VELTO_BENCHMARK_SMOKE");
    return smoke != nullptr && *smoke != '\0' && *smoke != '0';
}

inline int64_t BenchmarkSize(int64_t full)
{
    return IsBenchmarkSmokeRun() ? full / 256 : full;
}

} // namespace jobkernels::testing
