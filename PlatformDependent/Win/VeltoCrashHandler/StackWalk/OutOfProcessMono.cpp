/*
 * Loads the Mono runtime library used by another process into this one, hands it callbacks that
 * read that process's memory, and copies the function tables it reports, so that an address in
 * generated code can be matched to its unwind entry. LoadRuntime drives the sequence inside a
 * structured exception guard: check and load the library, initialise it, then let a RuntimeReader
 * follow the table cursors. A failed read travels as a ReadException and ends as a status code.
 * Later lookups search only the copied tables and read nothing more from the process.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/OutOfProcessMono.h"

#include "Core/HashSet.h"
#include "Core/LogOutput.h"
#include "Core/Win32Utility.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/StructuredExceptionGuard.h"

#include <psapi.h>

#include <cwchar>

namespace OutOfProcessMono
{
namespace
{
constexpr uint64_t kEntrySize = sizeof(RUNTIME_FUNCTION);
// Entries are copied as raw bytes from the other process into RUNTIME_FUNCTION arrays, so a target
// with another entry layout must not compile.
static_assert(kEntrySize == 12);

template <typename Function>
Function Bind(HMODULE library, const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

// A separator must follow the drive colon, so "C:mono.dll", which depends on the drive's current
// directory, is refused. Short-circuiting stops at the terminator of a short string.
bool IsAbsolutePath(const wchar_t* path)
{
    const bool drive = ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
                       path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
    const bool unc = (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/');
    return drive || unc;
}

// The volume and index that name a file whatever path spelling reaches it.
bool GetFileIdentity(const wchar_t* path, BY_HANDLE_FILE_INFORMATION& identity)
{
    // Access 0 asks for metadata only, and sharing everything lets the open succeed while others
    // have the file in use.
    ScopedHandle file(CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return file.IsValid() && GetFileInformationByHandle(file.Get(), &identity);
}

// Compares file identities, not path text, so another spelling of the same file still matches. Any
// failure to open the file or list the modules counts as no match.
bool IsModuleOfProcess(HANDLE process, const wchar_t* path)
{
    BY_HANDLE_FILE_INFORMATION wanted{};
    if (!GetFileIdentity(path, wanted))
        return false;
    HMODULE modules[1024];
    DWORD needed = 0;
    if (!EnumProcessModules(process, modules, sizeof modules, &needed))
        return false;
    // The needed size covers all modules and can exceed the array: with 8-byte handles, 1500
    // modules need 12000 bytes, which is cut to 8192 and gives 1024 handles.
    const DWORD count = (needed < sizeof modules ? needed : DWORD(sizeof modules)) / sizeof(HMODULE);
    for (DWORD i = 0; i < count; ++i)
    {
        wchar_t name[MAX_PATH * 4];
        const DWORD length = GetModuleFileNameExW(process, modules[i], name, MAX_PATH * 4);
        // A length that fills the buffer means the name was cut, and a cut name could identify the
        // wrong file.
        if (length == 0 || length >= MAX_PATH * 4)
            continue;
        BY_HANDLE_FILE_INFORMATION identity{};
        if (GetFileIdentity(name, identity) && identity.dwVolumeSerialNumber == wanted.dwVolumeSerialNumber &&
            identity.nFileIndexHigh == wanted.nFileIndexHigh && identity.nFileIndexLow == wanted.nFileIndexLow)
            return true;
    }
    return false;
}
} // namespace

BOOL ReadTargetMemory(void* buffer, size_t* bytesRead, uint64_t address, size_t size, void* userData)
{
    SIZE_T read = 0;
    const BOOL ok =
        ReadProcessMemory(static_cast<HANDLE>(userData), reinterpret_cast<const void*>(address), buffer, size, &read);
    if (bytesRead != nullptr)
        *bytesRead = read;
    return ok;
}

// Leaves the runtime's own code by exception. During table reading it ends in
// ReadMonoFunctionTables, during initialisation in the catch of LoadInsideGuard.
void ThrowReadException(uint64_t address, size_t size, void* userData)
{
    throw ReadException{static_cast<HANDLE>(userData), address, uint64_t(size)};
}

RuntimeReader::RuntimeReader(HMODULE library, HANDLE process, uint64_t runtimeContext)
    : m_Library(library),
      m_Process(process),
      m_RuntimeContext(runtimeContext)
{
}

void RuntimeReader::ReadTable(uint64_t begin, uint64_t end, uint64_t entries, uint64_t count)
{
    // The size in the exception saturates at UINT64_MAX, because a count this large could wrap
    // when multiplied by the entry size.
    if (count > kMaxTableEntries)
        throw ReadException{m_Process, entries, count > UINT64_MAX / kEntrySize ? UINT64_MAX : count * kEntrySize};
    // Each table is capped, and so are all of them together: thousands of tables at the cap
    // would ask for tens of gigabytes.
    if (count > kMaxTotalTableEntries - m_EntryCount)
    {
        LogPrintf("Scripting runtime: function tables hold more than %llu entries\n",
                  static_cast<unsigned long long>(kMaxTotalTableEntries));
        throw ReadException{m_Process, entries, count * kEntrySize};
    }
    // The table joins m_Tables before its entries are read, so a throw below leaves a partial one
    // behind; ReadFunctionTables clears the list when that happens.
    FunctionTable* table = m_Tables.emplace_back();
    if (table == nullptr || !table->entries.resize(count))
    {
        LogPrintf("Scripting runtime: no memory for a function table of %llu entries\n",
                  static_cast<unsigned long long>(count));
        throw ReadException{m_Process, entries, count * kEntrySize};
    }
    // Added only after the check against the total, so the subtraction in that check cannot wrap.
    m_EntryCount += count;
    table->begin = begin;
    table->end = end;
    // An empty table keeps its range: FindTableBase still answers for it, while FindEntry returns
    // null.
    if (count == 0)
        return;
    SIZE_T read = 0;
    if (!ReadProcessMemory(m_Process, reinterpret_cast<const void*>(entries), table->entries.data(), count * kEntrySize,
                           &read) ||
        read != count * kEntrySize)
        throw ReadException{m_Process, entries, count * kEntrySize};
}

// All or nothing: a missing export, a refused list or an exception leaves no tables. A cursor of 0
// at the start succeeds with none.
bool RuntimeReader::ReadFunctionTables(uint64_t cursor)
{
    auto iterate = Bind<IterateTablesFunction>(m_Library, "mono_velto_oop_iterate_dynamic_function_access_tables64");
    auto getTable = Bind<GetTableFunction>(m_Library, "mono_velto_oop_get_dynamic_function_access_table64");
    m_Tables.clear();
    m_EntryCount = 0;
    if (iterate == nullptr || getTable == nullptr)
        return false;
    // A list that links back to itself would never reach cursor 0. With A, B, A the third insert
    // fails and the walk stops.
    HashSet<uint64_t> visited(kMemTempAlloc);
    try
    {
        uint32_t cursors = 0;
        while (cursor != 0)
        {
            if (!visited.insert(cursor).second)
            {
                LogPrintf("Scripting runtime: function-table cursor 0x%llx repeats\n",
                          static_cast<unsigned long long>(cursor));
                m_Tables.clear();
                return false;
            }
            // Every cursor counts, including those whose table is skipped. Exactly
            // kMaxFunctionTables are accepted; the next one discards everything.
            if (++cursors > kMaxFunctionTables)
            {
                LogPrintf("Scripting runtime: more than %u function tables\n", kMaxFunctionTables);
                m_Tables.clear();
                return false;
            }
            uint64_t begin = 0;
            uint64_t end = 0;
            uint64_t entries = 0;
            uint64_t count = 0;
            if (getTable(cursor, &begin, &end, &entries, &count) != 0)
            {
                // A range that is empty, reversed or too large to register describes nothing.
                if (begin < end && end - begin <= kMaxTableRange)
                    ReadTable(begin, end, entries, count);
                else
                    LogPrintf("Scripting runtime: skipped function table 0x%llx-0x%llx\n",
                              static_cast<unsigned long long>(begin), static_cast<unsigned long long>(end));
            }
            cursor = iterate(cursor);
        }
    }
    catch (...)
    {
        m_Tables.clear();
        throw;
    }
    return true;
}

// Ranges are half-open, so an address equal to end belongs to the next table. Where ranges
// overlap, the first table read wins.
const FunctionTable* RuntimeReader::FindTable(uint64_t address) const
{
    for (const FunctionTable& table : m_Tables)
        if (table.begin <= address && address < table.end)
            return &table;
    return nullptr;
}

const RUNTIME_FUNCTION* RuntimeReader::FindEntry(uint64_t address) const
{
    const FunctionTable* table = FindTable(address);
    if (table == nullptr)
        return nullptr;
    // Entry addresses are relative to the table's begin. With begin 0x10000, address 0x10450 gives
    // offset 0x450, which an entry covering 0x400 to 0x480 matches. The returned pointer refers to
    // the reader's own copy and lasts only as long as its tables.
    const uint64_t offset = address - table->begin;
    for (const RUNTIME_FUNCTION& entry : table->entries)
        if (entry.BeginAddress <= offset && offset < entry.EndAddress)
            return &entry;
    return nullptr;
}

uint64_t RuntimeReader::FindTableBase(uint64_t address) const
{
    const FunctionTable* table = FindTable(address);
    return table != nullptr ? table->begin : 0;
}

// The user context must be the RuntimeReader's address, or 0 for no lookup. The cast drops const
// only because the callback type returns a plain pointer.
PVOID CALLBACK LookupFunctionEntry(HANDLE, ULONG64 address, ULONG64 userContext)
{
    const auto* reader = reinterpret_cast<const RuntimeReader*>(userContext);
    return reader != nullptr ? const_cast<RUNTIME_FUNCTION*>(reader->FindEntry(address)) : nullptr;
}

// Every check on the path comes before the load, since loading runs the library's entry code in
// this process. The library is non-null only with kStatusLoaded.
int32_t LoadRuntimeLibrary(HANDLE process, const wchar_t* path, HMODULE& library)
{
    library = nullptr;
    if (path == nullptr || path[0] == L'\0')
        return kStatusNoPath;
    // A relative name would be searched for; only the file the game names is ever considered.
    if (!IsAbsolutePath(path))
    {
        LogPrintf("Scripting runtime: refused the relative path %ls\n", path);
        return kStatusNoFile;
    }
    const DWORD attributes = GetFileAttributesW(path);
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    if (!exists)
        return kStatusNoFile;
    if (!IsModuleOfProcess(process, path))
    {
        LogPrintf("Scripting runtime: %ls is not loaded by the game; not loading it\n", path);
        return kStatusNotLoadable;
    }
    // With this flag the library's dependencies are searched for from its own directory, which
    // requires the absolute path established above.
    library = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (library == nullptr)
        return kStatusNotLoadable;
    if (Bind<InitFunction>(library, "mono_velto_oop_init") == nullptr)
    {
        FreeLibrary(library);
        library = nullptr;
        return kStatusNotLoadable;
    }
    return kStatusLoaded;
}

void InitializeRuntime(HMODULE library, HANDLE process)
{
    if (auto init = Bind<InitFunction>(library, "mono_velto_oop_init"))
        init(&ReadTargetMemory, &ThrowReadException, process);
}

// Translates only ReadException; anything else, such as an allocation failure, passes to the
// caller.
int32_t ReadMonoFunctionTables(RuntimeReader& reader, uint64_t cursor)
{
    try
    {
        return reader.ReadFunctionTables(cursor) ? kStatusLoaded : kStatusNoTableExports;
    }
    catch (const ReadException&)
    {
        return kStatusReadFailed;
    }
}

namespace
{
// Carries arguments and results through the guard's single pointer. It lives in LoadRuntime's
// frame, so the status and reader survive a fault.
struct LoadContext
{
    HANDLE process;
    const wchar_t* path;
    uint64_t runtimeContext;
    uint64_t firstTableCursor;
    std::unique_ptr<RuntimeReader> reader;
    // The status the loading ends with if the runtime faults from here on.
    int32_t status = kStatusNotDetermined;
};

// The returned value carries no verdict; the outcome is in the status.
bool LoadInsideGuard(void* argument)
{
    LoadContext& load = *static_cast<LoadContext*>(argument);
    // No C++ exception may leave the guarded frame.
    try
    {
        HMODULE library = nullptr;
        load.status = LoadRuntimeLibrary(load.process, load.path, library);
        if (load.status != kStatusLoaded)
            return true;
        // The status is set ahead of each risky step because a fault skips the rest: one during
        // initialisation reports kStatusNotLoadable, one during table reading kStatusReadFailed.
        load.status = kStatusNotLoadable;
        InitializeRuntime(library, load.process);
        load.reader = std::make_unique<RuntimeReader>(library, load.process, load.runtimeContext);
        load.status = kStatusReadFailed;
        load.status = ReadMonoFunctionTables(*load.reader, load.firstTableCursor);
    }
    catch (...)
    {
        load.status = kStatusReadFailed;
    }
    return true;
}
} // namespace

// Replaces the caller's reader on every path, with null if loading stopped before one was made or
// a fault occurred. A reader can also come back without tables alongside a failure status, so
// check the status as well as the pointer.
int32_t LoadRuntime(HANDLE process, const wchar_t* path, uint64_t runtimeContext, uint64_t firstTableCursor,
                    std::unique_ptr<RuntimeReader>& reader)
{
    LoadContext load{process, path, runtimeContext, firstTableCursor, nullptr};
    bool result = false;
    uint32_t code = 0;
    if (!CallWithStructuredExceptionGuard(&LoadInsideGuard, &load, 0, result, code))
    {
        LogPrintf("Exception 0x%08X while loading the scripting runtime\n", code);
        // A reader the runtime faulted under is not used for the walk.
        load.reader.reset();
    }
    reader = std::move(load.reader);
    return load.status;
}
} // namespace OutOfProcessMono
