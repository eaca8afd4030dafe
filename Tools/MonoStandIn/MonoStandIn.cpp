// A stand-in for the game's scripting runtime: its four out-of-process exports read the records
// of StandInRuntimeLayout.h out of the game through the crash handler's read callback. One source
// builds every variant; each STANDIN_* definition breaks one thing the way a faulty or corrupt
// runtime would (see CMakeLists.txt).

#include "Tools/MonoStandIn/StandInRuntimeLayout.h"

#include <windows.h>

#include <cstring>

struct FrameDetailsRequest
{
    char* methodName;
    uint64_t methodNameCapacity;
    char* className;
    uint64_t classNameCapacity;
    char* moduleName;
    uint64_t moduleNameCapacity;
    char* imagePath;
    uint64_t imagePathCapacity;
    int32_t reserved0;
    int32_t reserved1;
};

using ReadMemoryCallback = BOOL (*)(void* buffer, size_t* bytesRead, uint64_t address, size_t size, void* userData);
using ReadFailureCallback = void (*)(uint64_t address, size_t size, void* userData);

namespace
{
ReadMemoryCallback g_Read = nullptr;
ReadFailureCallback g_Fail = nullptr;
void* g_UserData = nullptr;
// An address no process maps: the first page is never readable.
constexpr uint64_t kUnreadable = 0x10;
// The many-table runtime names this many tables of 2^20 entries each, all copies of the game's
// one table, at the cursors that follow its first one.
[[maybe_unused]] constexpr uint64_t kManyTables = 8;
[[maybe_unused]] uint64_t g_FirstCursor = 0;

// An access violation in the runtime's own code.
[[maybe_unused]] int Fault()
{
    // Through a variable, so that the compiler cannot see the bad address and trap instead.
    volatile uint64_t nowhere = kUnreadable;
    return *reinterpret_cast<volatile int*>(uint64_t(nowhere));
}

// Reads or reports the failure; the failure callback does not return.
bool ReadOrFail(void* buffer, uint64_t address, size_t size)
{
    size_t read = 0;
    if (g_Read != nullptr && g_Read(buffer, &read, address, size, g_UserData) && read == size)
        return true;
    if (g_Fail != nullptr)
        g_Fail(address, size, g_UserData);
    return false;
}

// Copies a NUL-terminated text of the game into a buffer of capacity characters, terminated.
[[maybe_unused]] void ReadText(uint64_t address, char* out, uint64_t capacity)
{
    if (capacity == 0)
        return;
    out[0] = '\0';
    if (address == 0)
        return;
    uint64_t used = 0;
    while (used + 1 < capacity)
    {
        char c = 0;
        if (!ReadOrFail(&c, address + used, 1) || c == '\0')
            break;
        out[used++] = c;
    }
    out[used] = '\0';
}
} // namespace

extern "C"
{
#ifndef STANDIN_NO_INIT
    __declspec(dllexport) int mono_velto_oop_init(ReadMemoryCallback read, ReadFailureCallback fail, void* userData)
    {
        g_Read = read;
        g_Fail = fail;
        g_UserData = userData;
#ifdef STANDIN_INIT_FAULT
        return Fault();
#endif
        return 1;
    }
#endif

#ifndef STANDIN_NO_TABLES
    __declspec(dllexport) uint64_t mono_velto_oop_iterate_dynamic_function_access_tables64(uint64_t cursor)
    {
#if defined(STANDIN_LOOPING_CURSOR)
        return cursor;
#elif defined(STANDIN_ENDLESS_CURSOR)
        return cursor + 1;
#elif defined(STANDIN_MANY_TABLES)
        return cursor - g_FirstCursor + 1 < kManyTables ? cursor + 1 : 0;
#elif defined(STANDIN_TABLE_FAULT)
        return uint64_t(Fault()) + cursor;
#else
        StandInTableDescriptor descriptor{};
        if (!ReadOrFail(&descriptor, cursor, sizeof descriptor))
            return 0;
        return descriptor.next;
#endif
    }

    __declspec(dllexport) int mono_velto_oop_get_dynamic_function_access_table64(uint64_t cursor, uint64_t* begin,
                                                                                 uint64_t* end, uint64_t* entries,
                                                                                 uint64_t* count)
    {
#ifdef STANDIN_ENDLESS_CURSOR
        // Every cursor after the first names nothing, and there is always another.
        if (cursor & 1)
            return 0;
#endif
#ifdef STANDIN_MANY_TABLES
        if (g_FirstCursor == 0)
            g_FirstCursor = cursor;
        cursor = g_FirstCursor;
#endif
        StandInTableDescriptor descriptor{};
        if (!ReadOrFail(&descriptor, cursor, sizeof descriptor))
            return 0;
        *begin = descriptor.begin;
        *end = descriptor.end;
        *entries = descriptor.entries;
        *count = descriptor.count;
#ifdef STANDIN_UNREADABLE_ENTRIES
        *entries = kUnreadable;
#endif
#ifdef STANDIN_REVERSED_RANGE
        *begin = descriptor.end;
        *end = descriptor.begin;
#endif
#ifdef STANDIN_HUGE_COUNT
        *count = uint64_t(1) << 40;
#endif
#ifdef STANDIN_MANY_TABLES
        *count = uint64_t(1) << 20;
#endif
        return 1;
    }
#endif

#ifndef STANDIN_NO_DETAILS
    __declspec(dllexport) int mono_velto_oop_get_stack_frame_details(uint64_t runtimeContext, uint64_t address,
                                                                     FrameDetailsRequest* request)
    {
#if defined(STANDIN_FAULT)
        return Fault();
#elif defined(STANDIN_THROW)
        char byte = 0;
        ReadOrFail(&byte, kUnreadable, 1);
        return 0;
#elif defined(STANDIN_UNTERMINATED)
        memset(request->methodName, 'm', request->methodNameCapacity);
        memset(request->className, 'c', request->classNameCapacity);
        memset(request->moduleName, 'd', request->moduleNameCapacity);
        memset(request->imagePath, 'i', request->imagePathCapacity);
        return 1;
#else
        StandInRuntimeContext context{};
        if (!ReadOrFail(&context, runtimeContext, sizeof context) || context.magic != kStandInContextMagic)
            return 0;
        const uint64_t count = context.methodCount < kStandInMaxMethods ? context.methodCount : kStandInMaxMethods;
        for (uint64_t i = 0; i < count; ++i)
        {
            StandInMethod method{};
            if (!ReadOrFail(&method, context.methods + i * sizeof method, sizeof method))
                return 0;
            if (address < method.begin || address >= method.end)
                continue;
            ReadText(method.className, request->className, request->classNameCapacity);
            ReadText(method.methodName, request->methodName, request->methodNameCapacity);
            ReadText(method.imagePath, request->imagePath, request->imagePathCapacity);
            return 1;
        }
        return 0;
#endif
    }
#endif
}
