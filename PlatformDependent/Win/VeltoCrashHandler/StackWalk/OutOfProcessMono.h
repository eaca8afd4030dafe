#pragma once

#include "Core/DynamicArray.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// The game's scripting runtime, read from outside the game. Its library, loaded into the crash
// handler, reads the runtime's structures in the game's memory through the read callback given
// to mono_velto_oop_init; what it answers is data from a crashed process and is trusted no
// further than its shape: every range, count and cursor is checked before it is used.
namespace OutOfProcessMono
{
// mono_load_status values of the crash metrics.
enum LoadStatus : int32_t
{
    kStatusNotDetermined = -1,
    kStatusLoaded = 0,
    kStatusNoPath = 1,
    kStatusNotLoadable = 2,
    kStatusNoFile = 3,
    kStatusNoTableExports = 4,
    kStatusReadFailed = 5,
};

// Limits on what the runtime may describe: more tables or entries than these cannot come from a
// sound runtime, and copying them would let a corrupt count exhaust the crash handler's memory.
constexpr uint32_t kMaxFunctionTables = 4096;
constexpr uint64_t kMaxTableEntries = 1u << 20;
// All tables together: 48 MiB of unwind entries, far more than a runtime's generated code needs.
constexpr uint64_t kMaxTotalTableEntries = 1u << 22;
// A code range is registered as a module whose size is 32 bits.
constexpr uint64_t kMaxTableRange = UINT32_MAX;

// The one exception type the crash handler's own code throws: a read of the game's memory failed
// inside the runtime's code or while a table was copied.
struct ReadException
{
    HANDLE process;
    uint64_t address;
    uint64_t size;
};

// One code range of generated code with its unwind entries, whose offsets are relative to begin.
struct FunctionTable
{
    uint64_t begin = 0;
    uint64_t end = 0; // one past the last byte; above begin
    dynamic_array<RUNTIME_FUNCTION> entries{kMemTempAlloc};
};

// Handed to mono_velto_oop_get_stack_frame_details; the runtime fills the four texts.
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
    int32_t reserved0; // -1 before the call, not read after it
    int32_t reserved1; // 0 before the call, not read after it
};
static_assert(offsetof(FrameDetailsRequest, className) == 16);
static_assert(offsetof(FrameDetailsRequest, moduleName) == 32);
static_assert(offsetof(FrameDetailsRequest, imagePath) == 48);
static_assert(offsetof(FrameDetailsRequest, reserved0) == 64);
static_assert(sizeof(FrameDetailsRequest) == 72);

using ReadMemoryCallback = BOOL (*)(void* buffer, size_t* bytesRead, uint64_t address, size_t size, void* userData);
using ReadFailureCallback = void (*)(uint64_t address, size_t size, void* userData);
using InitFunction = int (*)(ReadMemoryCallback read, ReadFailureCallback fail, void* userData);
using IterateTablesFunction = uint64_t (*)(uint64_t cursor);
using GetTableFunction = int (*)(uint64_t cursor, uint64_t* begin, uint64_t* end, uint64_t* entries, uint64_t* count);
using GetFrameDetailsFunction = int (*)(uint64_t runtimeContext, uint64_t address, FrameDetailsRequest* request);

// The callbacks handed to mono_velto_oop_init; user data is the game's process handle.
BOOL ReadTargetMemory(void* buffer, size_t* bytesRead, uint64_t address, size_t size, void* userData);
[[noreturn]] void ThrowReadException(uint64_t address, size_t size, void* userData);

// The runtime library, the game and the runtime's code ranges. Lives from the runtime's
// initialisation to the end of the run; its tables are read once per crash and only read after.
class RuntimeReader
{
public:
    // The library stays loaded; the process handle is not owned.
    RuntimeReader(HMODULE library, HANDLE process, uint64_t runtimeContext);

    // Copies the runtime's function tables out of the game, starting at cursor. False when the
    // table exports are missing, the cursor repeats or more than kMaxFunctionTables are named;
    // throws ReadException when a read of the game fails, a table has more than kMaxTableEntries
    // entries, the tables together more than kMaxTotalTableEntries, or a table's entries cannot
    // be allocated. On every failure no table is kept.
    bool ReadFunctionTables(uint64_t cursor);

    // The unwind entry for an address: searched only in the first table holding the address.
    const RUNTIME_FUNCTION* FindEntry(uint64_t address) const;
    // The begin of the first table holding the address, or 0.
    uint64_t FindTableBase(uint64_t address) const;

    HMODULE GetLibrary() const { return m_Library; }
    HANDLE GetProcess() const { return m_Process; }
    uint64_t GetRuntimeContext() const { return m_RuntimeContext; }
    const dynamic_array<FunctionTable>& GetTables() const { return m_Tables; }

private:
    const FunctionTable* FindTable(uint64_t address) const;
    void ReadTable(uint64_t begin, uint64_t end, uint64_t entries, uint64_t count);

    HMODULE m_Library;
    HANDLE m_Process;          // not owned
    uint64_t m_RuntimeContext; // 0: none
    dynamic_array<FunctionTable> m_Tables{kMemTempAlloc};
    uint64_t m_EntryCount = 0; // entries of all tables read so far
};

// The function-entry callback for the symbol engine; the user context is the RuntimeReader.
PVOID CALLBACK LookupFunctionEntry(HANDLE process, ULONG64 address, ULONG64 userContext);

// Loads the runtime library that the game names. Only an absolute path to a file that is one of
// the game's own loaded modules is loaded, so a path sent over the pipe cannot make the crash
// handler run a library the game itself does not run. Returns kStatusLoaded with the library
// (whose mono_velto_oop_init exists), or kStatusNoPath, kStatusNotLoadable or kStatusNoFile.
int32_t LoadRuntimeLibrary(HANDLE process, const wchar_t* path, HMODULE& library);

// Calls mono_velto_oop_init with the callbacks above.
void InitializeRuntime(HMODULE library, HANDLE process);

// The load status of the table read: kStatusLoaded, kStatusNoTableExports or kStatusReadFailed.
int32_t ReadMonoFunctionTables(RuntimeReader& reader, uint64_t cursor);

// The whole loading as crash processing does it: LoadRuntimeLibrary, InitializeRuntime and
// ReadMonoFunctionTables, inside the structured-exception guard, since all three run the
// runtime's code on data from a crashed process. A fault in the runtime's initialisation gives
// kStatusNotLoadable, one while its tables are read kStatusReadFailed; either is logged and
// leaves no reader. Otherwise the status of the step that ended it, with the reader once the
// runtime was initialised.
int32_t LoadRuntime(HANDLE process, const wchar_t* path, uint64_t runtimeContext, uint64_t firstTableCursor,
                    std::unique_ptr<RuntimeReader>& reader);
} // namespace OutOfProcessMono
