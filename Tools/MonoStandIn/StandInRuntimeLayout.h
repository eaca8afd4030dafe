#pragma once

#include <cstddef>
#include <cstdint>

// What the stand-in scripting runtime keeps in the game's memory and reads back from outside it.
// The sample game builds these records; the runtime's out-of-process exports read them through
// the crash handler's read callback. Every pointer is an address in the game.

// One code range of generated code: the function-table cursor is the address of one of these,
// and next is the cursor that follows it (0 at the end).
struct StandInTableDescriptor
{
    uint64_t next;
    uint64_t begin;
    uint64_t end;
    uint64_t entries; // RUNTIME_FUNCTION[count]
    uint64_t count;
};
static_assert(sizeof(StandInTableDescriptor) == 40);

// One named method of generated code.
struct StandInMethod
{
    uint64_t begin;
    uint64_t end;
    uint64_t className;  // NUL-terminated text
    uint64_t methodName; // NUL-terminated text
    uint64_t imagePath;  // NUL-terminated text, or 0
};
static_assert(sizeof(StandInMethod) == 40);

constexpr uint64_t kStandInContextMagic = 0x4E49444E41545353ull;
constexpr uint64_t kStandInMaxMethods = 64;

// The runtime context address of the crash record points at this.
struct StandInRuntimeContext
{
    uint64_t magic;
    uint64_t methods; // StandInMethod[methodCount]
    uint64_t methodCount;
};
static_assert(offsetof(StandInRuntimeContext, methodCount) == 16);
