#include "PlatformDependent/Win/Modules/NativeKernel/Source/Allocator/MimallocSetup.h"

#include "Core/LogOutput.h"

#include <atomic>
#include <cstdio>
#include <mimalloc.h>
#include <windows.h>

// This mimalloc decommits after two delays, one for pages and one for whole segments; both are
// the one 100 ms purge delay.
const FixedMimallocOption kFixedMimallocOptions[5] = {
    {mi_option_eager_commit, 0, "EAGER_COMMIT"},
    {mi_option_large_os_pages, 0, "LARGE_OS_PAGES"},
    {mi_option_reserve_os_memory, 0, "RESERVE_OS_MEMORY"},
    {mi_option_decommit_delay, 100, "DECOMMIT_DELAY"},
    {mi_option_segment_decommit_delay, 100, "SEGMENT_DECOMMIT_DELAY"},
};

namespace
{
std::atomic<bool> g_SetUp{false};
std::atomic<bool> g_ErrorReportRunning{false}; // one error report at a time

// mimalloc's error codes are errno values.
constexpr int kDoubleFree = 11;
constexpr int kOutOfMemory = 12;
constexpr int kCorruption = 14;
constexpr int kInvalidPointer = 22;
constexpr int kTooLarge = 132;
} // namespace

void CompleteMimallocSetup()
{
    if (g_SetUp.exchange(true))
        return;
    mi_register_output(&MimallocOutputHook, nullptr);
    mi_register_error(&MimallocErrorHook, nullptr);
    for (const FixedMimallocOption& fixed : kFixedMimallocOptions)
        mi_option_set(mi_option_t(fixed.option), fixed.value);
}

bool IsMimallocSetUp()
{
    return g_SetUp.load();
}

extern "C" void MimallocOutputHook(const char* text, void*)
{
    if (text == nullptr || GetLogStream() == nullptr)
        return;
    LogPrintf("%s", text);
}

const char* MimallocErrorText(int code)
{
    switch (code)
    {
    case kDoubleFree:
        return "Double free was detected";
    case kOutOfMemory:
        return "Not enough memory available to satisfy the request.";
    case kCorruption:
        return "Corrupted free list or meta-data was detected";
    case kInvalidPointer:
        return "Trying to free or re-allocate an invalid pointer.";
    case kTooLarge:
        return "Too large a request. The count and size parameters are too large.";
    default:
        return "Internal error";
    }
}

extern "C" void MimallocErrorHook(int code, void*)
{
    if (g_ErrorReportRunning.exchange(true))
        return;
    // On the stack: the report may be about the heap itself.
    char text[256];
    snprintf(text, sizeof(text), "Mimalloc fatal error (%d): %s", code, MimallocErrorText(code));
    LogPrintf("%s\n", text);
    // Without a debugger a breakpoint would end the crash handler, and with it the crash it may be
    // handling; mimalloc goes on after the report either way.
    if (IsDebuggerPresent())
        DebugBreak();
    g_ErrorReportRunning.store(false);
}
