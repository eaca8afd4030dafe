#pragma once

#include <cstddef>
#include <cstdint>

// The crash record that the game keeps in its own memory and fills before it signals the crash
// event. The handler reads it with one ReadProcessMemory call, so the layout is fixed for x64
// and spelled out in plain types: the exception record and the thread context are the raw
// bytes of the game's EXCEPTION_RECORD and CONTEXT, which callers with <windows.h> copy in
// and out (their sizes are checked there).
constexpr uint64_t kSharedCrashDataMagic = 0x56656C746F434883ull;
constexpr uint32_t kSharedCrashDataSize = 2480;
constexpr uint32_t kExceptionRecordSize = 152;
constexpr uint32_t kThreadContextSize = 1232;
// Flags bit 0: the game will not continue after this crash.
constexpr uint8_t kSharedCrashFlagWillNotContinue = 0x01;

struct alignas(16) SharedCrashData
{
    uint64_t magic;
    uint32_t processId;
    uint32_t crashingThreadId;
    uint32_t size;
    uint8_t reserved0[12];
    uint64_t runtimeContextAddress;
    uint64_t firstFunctionTableCursor;
    uint8_t exceptionRecord[kExceptionRecordSize];
    uint8_t reserved1[8];
    uint8_t context[kThreadContextSize];
    uint8_t flags;
    uint8_t reserved2[1039];
};

static_assert(sizeof(SharedCrashData) == kSharedCrashDataSize);
static_assert(offsetof(SharedCrashData, magic) == 0x000);
static_assert(offsetof(SharedCrashData, processId) == 0x008);
static_assert(offsetof(SharedCrashData, crashingThreadId) == 0x00C);
static_assert(offsetof(SharedCrashData, size) == 0x010);
static_assert(offsetof(SharedCrashData, runtimeContextAddress) == 0x020);
static_assert(offsetof(SharedCrashData, firstFunctionTableCursor) == 0x028);
static_assert(offsetof(SharedCrashData, exceptionRecord) == 0x030);
static_assert(offsetof(SharedCrashData, context) == 0x0D0);
static_assert(offsetof(SharedCrashData, flags) == 0x5A0);
static_assert(offsetof(SharedCrashData, reserved2) == 0x5A1);

// The exception code is the first u32 of the exception record.
inline uint32_t GetSharedCrashExceptionCode(const SharedCrashData& data)
{
    return uint32_t(data.exceptionRecord[0]) | uint32_t(data.exceptionRecord[1]) << 8 |
           uint32_t(data.exceptionRecord[2]) << 16 | uint32_t(data.exceptionRecord[3]) << 24;
}
