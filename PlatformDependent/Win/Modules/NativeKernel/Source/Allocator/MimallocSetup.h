#pragma once

// The mimalloc allocator in the crash handler's process. mimalloc initialises itself when the
// process starts; when it reads the system's memory configuration, CompleteMimallocSetup runs
// once, on the only thread there is:
// - its output goes to MimallocOutputHook, with what it buffered so far;
// - its errors go to MimallocErrorHook;
// - kFixedMimallocOptions are set and marked as initialised, so the environment cannot change
//   them; every other option follows mimalloc's usual MIMALLOC_* environment handling.
// The crash handler's own code never allocates from mimalloc (see Core/AlignedHeap.h); a program
// has mimalloc in place as soon as it refers to anything declared here.

struct FixedMimallocOption
{
    int option; // a mi_option_t
    long value;
    const char* name; // as in MIMALLOC_<NAME>
};

// Large OS pages off, segments committed on demand, no memory reserved at start, and freed
// pages and segments decommitted after 100 ms.
extern const FixedMimallocOption kFixedMimallocOptions[5];

void CompleteMimallocSetup();
bool IsMimallocSetUp();

// mimalloc's output: to LogPrintf once the log stream exists; dropped before.
extern "C" void MimallocOutputHook(const char* text, void* argument);
// mimalloc's error report: logs "Mimalloc fatal error (%d): %s" and breaks into the debugger when
// one is attached. One report at a time; a report that comes while another runs is dropped.
extern "C" void MimallocErrorHook(int code, void* argument);
const char* MimallocErrorText(int code);
