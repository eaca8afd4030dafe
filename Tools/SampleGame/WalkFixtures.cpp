/*
 * Builds threads whose stacks have known shapes and leaves them blocked, so that a walk of this
 * process can be checked frame by frame. StartWalkFixtures creates the semaphore and the event
 * first, because every fixture thread ends in Park, then builds the generated code, starts the
 * threads and collects one semaphore release per thread. The addresses and thread ids gathered on
 * the way land in the WalkFixtureInfo, which PrintWalkFixtures turns into the ready line. The
 * records whose addresses are published there have static storage, so they outlast the calls that
 * fill them.
 */
#include "Tools/SampleGame/WalkFixtures.h"

#include "Tools/MonoStandIn/StandInRuntimeLayout.h"

#include <cstdio>
#include <cstring>
#include <string>

// The frames have plain names so that a walk can be checked against them.
extern "C"
{
    void SampleDeepFrame(int depth);
    void SampleRecursiveFrame(int depth);
    void SamplePingFrame(int depth);
    void SamplePongFrame(int depth);
    void SampleGeneratedCallee();
}

namespace
{
// Stores after each call keep the compiler from turning the recursion into a loop or a tail call.
volatile int g_Sink = 0;
HANDLE g_Parked = nullptr; // a semaphore released once by each parked thread
HANDLE g_NeverSignalled = nullptr;

// Generated code: two functions at kFirstOffset and kSecondOffset of one page, sharing one unwind
// description: push rbx; sub rsp, 32; mov rax, <target>; call rax; add rsp, 32; pop rbx; ret.
constexpr uint32_t kFirstOffset = 0x0;
constexpr uint32_t kSecondOffset = 0x40;
// Covers the 23 bytes EmitFunction writes (7 + 8 + 8) and stays below the 0x40 spacing, so the two
// functions cannot overlap.
constexpr uint32_t kFunctionSize = 0x20;
constexpr uint32_t kUnwindOffset = 0x100;
constexpr uint32_t kCodeSize = 0x1000;

// Two entries are used; the rest (zero pages, never touched by the game) is room for a stand-in
// runtime that names the largest table the crash handler accepts, 2^20 entries.
RUNTIME_FUNCTION g_Entries[1 << 20];
StandInTableDescriptor g_Table;
StandInMethod g_Methods[1];
StandInRuntimeContext g_Context;
char g_ManagedImage[1024];

// The release has to come first, since the wait does not return. By then all the caller's frames
// are on the stack, though the thread may still be on its way into the wait.
void Park()
{
    ReleaseSemaphore(g_Parked, 1, nullptr);
    WaitForSingleObject(g_NeverSignalled, INFINITE);
}

// The push and the 32-byte allocation bring rsp back to a 16-byte boundary for the call, and those
// 32 bytes are the home space the x64 convention gives a callee. The target is stored as a full
// 64-bit address, so it may lie anywhere in the process.
void EmitFunction(uint8_t* at, uint64_t target)
{
    const uint8_t prologue[] = {0x53, 0x48, 0x83, 0xEC, 0x20, 0x48, 0xB8};
    const uint8_t epilogue[] = {0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x20, 0x5B, 0xC3};
    memcpy(at, prologue, sizeof prologue);
    memcpy(at + sizeof prologue, &target, sizeof target);
    memcpy(at + sizeof prologue + sizeof target, epilogue, sizeof epilogue);
}

// Version 1, no handler, a 5-byte prologue, two codes: at 5 a small allocation of 32 bytes, at
// 1 the push of rbx.
void EmitUnwindInfo(uint8_t* at)
{
    // Must stay in step with EmitFunction: 5 is the 1-byte push plus the 4-byte sub. If they
    // disagree, the unwinder looks for the return address in the wrong place.
    const uint8_t info[] = {0x01, 0x05, 0x02, 0x00, 0x05, 0x32, 0x01, 0x30};
    memcpy(at, info, sizeof info);
}

bool BuildGeneratedCode(const WalkFixtureOptions& options, WalkFixtureInfo& info, void*& entry)
{
    auto* code = static_cast<uint8_t*>(VirtualAlloc(nullptr, kCodeSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (code == nullptr)
        return false;
    const uint64_t base = reinterpret_cast<uint64_t>(code);
    // Fill first, emit after: bytes not overwritten below stay breakpoint instructions, so running
    // past a function traps.
    memset(code, 0xCC, kCodeSize);
    // The resulting call chain is GeneratedThread, first function, second function,
    // SampleGeneratedCallee, Park.
    EmitFunction(code + kSecondOffset, reinterpret_cast<uint64_t>(&SampleGeneratedCallee));
    EmitFunction(code + kFirstOffset, base + kSecondOffset);
    EmitUnwindInfo(code + kUnwindOffset);
    DWORD previous = 0;
    // All writes to the page must be done by now, as it becomes read-only and executable here.
    if (!VirtualProtect(code, kCodeSize, PAGE_EXECUTE_READ, &previous))
        return false;
    FlushInstructionCache(GetCurrentProcess(), code, kCodeSize);

    // Offsets are relative to the base passed to RtlAddFunctionTable, and entries must be in
    // ascending order. The system keeps using this array after registration, so it must not be a
    // local.
    g_Entries[0] = RUNTIME_FUNCTION{kFirstOffset, kFirstOffset + kFunctionSize, kUnwindOffset};
    g_Entries[1] = RUNTIME_FUNCTION{kSecondOffset, kSecondOffset + kFunctionSize, kUnwindOffset};
    if (!RtlAddFunctionTable(g_Entries, 2, base))
        return false;

    g_Table = StandInTableDescriptor{0, base, base + kCodeSize, reinterpret_cast<uint64_t>(g_Entries), 2};
    // A path longer than 1023 bytes is cut off; an empty one makes the method record below carry 0
    // instead of an image pointer.
    snprintf(g_ManagedImage, sizeof g_ManagedImage, "%ls", options.managedImage.c_str());
    // Only the first function gets a record. The second lies inside the table's code range but has
    // no method, which is the unnamed case reported in info.
    g_Methods[0] = StandInMethod{base + kFirstOffset, base + kFirstOffset + kFunctionSize,
                                 reinterpret_cast<uint64_t>("Enemy"), reinterpret_cast<uint64_t>("Update"),
                                 g_ManagedImage[0] != '\0' ? reinterpret_cast<uint64_t>(g_ManagedImage) : 0};
    g_Context = StandInRuntimeContext{kStandInContextMagic, reinterpret_cast<uint64_t>(g_Methods), 1};

    info.runtimeContext = reinterpret_cast<uint64_t>(&g_Context);
    info.firstTableCursor = reinterpret_cast<uint64_t>(&g_Table);
    info.codeBegin = base;
    info.codeEnd = base + kCodeSize;
    info.namedBegin = base + kFirstOffset;
    info.namedEnd = base + kFirstOffset + kFunctionSize;
    info.unnamedBegin = base + kSecondOffset;
    info.unnamedEnd = base + kSecondOffset + kFunctionSize;
    entry = code + kFirstOffset;
    return true;
}

struct WorkerStart
{
    int depth;
};

DWORD WINAPI WorkerThread(void* parameter)
{
    SampleDeepFrame(static_cast<WorkerStart*>(parameter)->depth);
    return 0;
}

DWORD WINAPI EndlessThread(void*)
{
    SampleRecursiveFrame(kWalkFixtureRecursion);
    return 0;
}

DWORD WINAPI DeepThread(void*)
{
    SamplePingFrame(kWalkFixtureRecursion);
    return 0;
}

DWORD WINAPI GeneratedThread(void* entry)
{
    reinterpret_cast<void (*)()>(entry)();
    return 0;
}

bool Start(LPTHREAD_START_ROUTINE routine, void* parameter, DWORD& id)
{
    // Deep recursion needs more than the default reservation.
    HANDLE thread = CreateThread(nullptr, 4 << 20, routine, parameter, STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
    if (thread == nullptr)
        return false;
    // Closing the handle does not end the thread; it is found again by its id.
    CloseHandle(thread);
    return true;
}
} // namespace

// A depth of 3 gives frames with 3, 2 and 1, the last of which parks, so the frame count equals
// the depth.
extern "C" __attribute__((noinline)) void SampleDeepFrame(int depth)
{
    if (depth > 1)
        SampleDeepFrame(depth - 1);
    else
        Park();
    g_Sink = depth;
}

extern "C" __attribute__((noinline)) void SampleRecursiveFrame(int depth)
{
    if (depth > 1)
        SampleRecursiveFrame(depth - 1);
    else
        Park();
    g_Sink = depth;
}

extern "C" __attribute__((noinline)) void SamplePingFrame(int depth)
{
    if (depth > 1)
        SamplePongFrame(depth - 1);
    else
        Park();
    g_Sink = depth;
}

extern "C" __attribute__((noinline)) void SamplePongFrame(int depth)
{
    if (depth > 1)
        SamplePingFrame(depth - 1);
    else
        Park();
    // The stored value differs from SamplePingFrame's, so the two bodies are not identical and
    // cannot be folded into one address.
    g_Sink = depth + 1;
}

extern "C" __attribute__((noinline)) void SampleGeneratedCallee()
{
    Park();
    g_Sink = 0;
}

bool StartWalkFixtures(const WalkFixtureOptions& options, WalkFixtureInfo& info)
{
    g_Parked = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
    g_NeverSignalled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    void* generated = nullptr;
    if (g_Parked == nullptr || g_NeverSignalled == nullptr || !BuildGeneratedCode(options, info, generated))
        return false;

    // Shared by all workers and read at some point after Start returns, hence static and set
    // before the first thread exists.
    static WorkerStart start;
    start.depth = options.depth < 1 ? 1 : options.depth;
    int started = 0;
    for (int i = 0; i < options.workers; ++i, ++started)
    {
        DWORD id = 0;
        if (!Start(&WorkerThread, &start, id))
            return false;
        info.workerIds.push_back(id);
    }
    // The generated code is built and described in info even when these threads are skipped; their
    // ids then keep the values the caller passed in.
    if (!options.workersOnly)
    {
        if (!Start(&EndlessThread, nullptr, info.endlessId) || !Start(&DeepThread, nullptr, info.deepId) ||
            !Start(&GeneratedThread, generated, info.generatedId))
            return false;
        started += 3;
    }
    // The semaphore counts, so threads may park in any order, even before this loop begins. With 4
    // workers and the 3 others it takes 7 releases, each with its own 20-second limit.
    for (int i = 0; i < started; ++i)
        if (WaitForSingleObject(g_Parked, 20000) != WAIT_OBJECT_0)
            return false;
    return true;
}

void PrintWalkFixtures(const WalkFixtureInfo& info)
{
    std::string workers;
    for (DWORD id : info.workerIds)
        workers += (workers.empty() ? "" : ",") + std::to_string(id);
    printf("stacks ready context=0x%llx cursor=0x%llx code=0x%llx-0x%llx named=0x%llx-0x%llx "
           "unnamed=0x%llx-0x%llx endless=%lu deep=%lu generated=%lu workers=%s\n",
           static_cast<unsigned long long>(info.runtimeContext), static_cast<unsigned long long>(info.firstTableCursor),
           static_cast<unsigned long long>(info.codeBegin), static_cast<unsigned long long>(info.codeEnd),
           static_cast<unsigned long long>(info.namedBegin), static_cast<unsigned long long>(info.namedEnd),
           static_cast<unsigned long long>(info.unnamedBegin), static_cast<unsigned long long>(info.unnamedEnd),
           info.endlessId, info.deepId, info.generatedId, workers.c_str());
    // Output to a pipe is buffered, so without the flush a reader could wait for the ready line
    // indefinitely.
    fflush(stdout);
}
