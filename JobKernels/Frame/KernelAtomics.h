#pragma once
// The sequentially consistent 32-bit atomics that the concurrent containers and the radix sort
// share between worker threads. Compiler builtins: the library links no run time.
#include <cstdint>

#ifndef JOBKERNELS_BUILD_NAMESPACE
#error "kernel sources are compiled once per build, with JOBKERNELS_BUILD_NAMESPACE set"
#endif

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

inline int32_t AtomicLoad(const int32_t* value)
{
    return __atomic_load_n(value, __ATOMIC_SEQ_CST);
}

inline void AtomicStore(int32_t* value, int32_t desired)
{
    __atomic_store_n(value, desired, __ATOMIC_SEQ_CST);
}

inline int32_t AtomicExchange(int32_t* value, int32_t desired)
{
    return __atomic_exchange_n(value, desired, __ATOMIC_SEQ_CST);
}

// True when *value held expected and now holds desired.
inline bool AtomicCompareExchange(int32_t* value, int32_t expected, int32_t desired)
{
    return __atomic_compare_exchange_n(value, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Returns the value before the add.
inline int32_t AtomicFetchAdd(int32_t* value, int32_t addend)
{
    return __atomic_fetch_add(value, addend, __ATOMIC_SEQ_CST);
}

// For a word that only the calling thread writes: other threads that see a later change of a
// shared word by this thread (acquire, or any of the sequentially consistent operations above)
// also see this step and every one before it. A plain store on x86-64, no locked instruction.
inline void BumpOwnCounter(int32_t* value)
{
    __atomic_store_n(value, int32_t(uint32_t(__atomic_load_n(value, __ATOMIC_RELAXED)) + 1u), __ATOMIC_RELEASE);
}

inline void SpinPause()
{
    __builtin_ia32_pause();
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
