/*
 * Finds a dbghelp library, binds its entry points at run time and holds the module list and folder
 * set that the walker gathers. Load is the way in: it runs LoadLibraryOnce, then Bind, then
 * initialises the engine under DbgHelpLock, and it may run again on a library already held.
 * GetModuleInfo answers later lookups through the bound pointers. Errors and the initialisation
 * summary go back through the owner's callbacks, so the owner must be alive during Load.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/DbgHelpContext.h"

#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/DbgHelpLock.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/NativeStackWalker.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/SystemLibrary.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

// The larger size ends exactly where MachineType starts, so fields from there on are neither asked
// for nor filled. A header with another layout stops the build here.
static_assert(offsetof(IMAGEHLP_MODULE64, MachineType) == DbgHelpContext::kModuleInfoSize);
// The older record ends after LoadedImageName, padded to the record's 8-byte alignment.
static_assert(((offsetof(IMAGEHLP_MODULE64, LoadedPdbName) + 7) & ~size_t(7)) == DbgHelpContext::kOldModuleInfoSize);

namespace
{
constexpr DWORD kProgramPathUnits = 4096;
constexpr DWORD kDeferredLoadsLinesAndNoCriticalErrors = 0x214;
constexpr DWORD kTextSize = 1024;

bool FileExists(const wchar_t* path)
{
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// dbghelp by plain name, as the program's ".local" file asks: the loader then prefers the copy
// beside the program.
bool HasLocalOverride()
{
    // Room for a path of up to 4095 characters plus the 7 units of ".local" and its terminator.
    wchar_t path[kProgramPathUnits + 8];
    const DWORD length = GetModuleFileNameW(nullptr, path, kProgramPathUnits);
    if (length == 0 || length >= kProgramPathUnits)
        return true;
    wcscpy(path + length, L".local");
    return FileExists(path);
}

HMODULE LoadDebuggingToolsCopy()
{
    static const wchar_t* const kFolders[] = {
        L"\\Debugging Tools for Windows (x64)\\dbghelp.dll",
        L"\\Debugging Tools for Windows\\dbghelp.dll",
        L"\\Debugging Tools for Windows 64-Bit\\dbghelp.dll",
    };
    wchar_t programFiles[kProgramPathUnits];
    const DWORD length = GetEnvironmentVariableW(L"ProgramFiles", programFiles, kProgramPathUnits);
    if (length == 0 || length >= kProgramPathUnits)
        return nullptr;
    // The folder order is the order of preference. A copy that exists but does not load is passed
    // over for the next one.
    for (const wchar_t* folder : kFolders)
    {
        // The longest suffix has 47 characters, so with its terminator it fits into the 64 extra
        // units.
        wchar_t path[kProgramPathUnits + 64];
        wcscpy(path, programFiles);
        wcscat(path, folder);
        if (!FileExists(path))
            continue;
        if (HMODULE library = LoadLibraryW(path))
            return library;
    }
    return nullptr;
}

template <typename Function>
bool BindOne(HMODULE library, const char* name, Function& out)
{
    out = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
    return out != nullptr;
}
} // namespace

DbgHelpContext::DbgHelpContext(NativeStackWalker* owner, HANDLE process) : m_Owner(owner), m_Process(process) {}

DbgHelpContext::~DbgHelpContext()
{
    // SymCleanup is code inside the library, so it must run before the pointers are cleared and
    // the library is freed. It is skipped when SymInitialize never succeeded.
    if (m_SymCleanup != nullptr && m_Initialized)
    {
        ReentrantLock::AutoLock hold(DbgHelpLock());
        m_SymCleanup(m_Process);
    }
    Unbind();
    if (m_Library != nullptr)
        FreeLibrary(m_Library);
    m_Library = nullptr;
    free(m_SearchPath);
    m_SearchPath = nullptr;
}

bool DbgHelpContext::LoadLibraryOnce()
{
    if (m_Library != nullptr)
        return true;
    if (!m_LibraryPath.empty())
        m_Library = LoadLibraryExW(m_LibraryPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    else if (HasLocalOverride())
        m_Library = LoadLibraryW(L"dbghelp.dll");
    else
    {
        m_Library = LoadDebuggingToolsCopy();
        // The system's own copy, never one found on the search path.
        if (m_Library == nullptr)
            m_Library = LoadSystemLibrary(L"dbghelp.dll");
    }
    return m_Library != nullptr;
}

void DbgHelpContext::Unbind()
{
    m_SymCleanup = nullptr;
    m_SymFunctionTableAccess64 = nullptr;
    m_SymGetLineFromAddr64 = nullptr;
    m_SymGetModuleBase64 = nullptr;
    m_SymGetModuleInfo64 = nullptr;
    m_SymGetOptions = nullptr;
    m_SymGetSymFromAddr64 = nullptr;
    m_SymInitialize = nullptr;
    m_SymLoadModule64 = nullptr;
    m_SymSetOptions = nullptr;
    m_StackWalk64 = nullptr;
    m_UnDecorateSymbolName = nullptr;
    m_SymGetSearchPath = nullptr;
}

bool DbgHelpContext::Bind()
{
    // With &= every lookup runs even after one has failed. The two lookups whose result is dropped
    // are optional: their pointers may stay null, and callers test them before use.
    bool bound = BindOne(m_Library, "SymInitialize", m_SymInitialize);
    bound &= BindOne(m_Library, "SymCleanup", m_SymCleanup);
    bound &= BindOne(m_Library, "StackWalk64", m_StackWalk64);
    bound &= BindOne(m_Library, "SymGetOptions", m_SymGetOptions);
    bound &= BindOne(m_Library, "SymSetOptions", m_SymSetOptions);
    bound &= BindOne(m_Library, "SymFunctionTableAccess64", m_SymFunctionTableAccess64);
    BindOne(m_Library, "SymGetLineFromAddr64", m_SymGetLineFromAddr64);
    bound &= BindOne(m_Library, "SymGetModuleBase64", m_SymGetModuleBase64);
    bound &= BindOne(m_Library, "SymGetModuleInfo64", m_SymGetModuleInfo64);
    bound &= BindOne(m_Library, "SymGetSymFromAddr64", m_SymGetSymFromAddr64);
    bound &= BindOne(m_Library, "UnDecorateSymbolName", m_UnDecorateSymbolName);
    bound &= BindOne(m_Library, "SymLoadModule64", m_SymLoadModule64);
    BindOne(m_Library, "SymGetSearchPath", m_SymGetSearchPath);
    if (!bound)
        Unbind();
    return bound;
}

bool DbgHelpContext::Load(const char* searchPath)
{
    if (!LoadLibraryOnce())
        return false;
    if (!Bind())
    {
        // LoadLibraryOnce returns early while a library is held, so letting go of this one is what
        // makes a later Load search again.
        FreeLibrary(m_Library);
        m_Library = nullptr;
        return false;
    }
    if (searchPath != nullptr)
    {
        char* copy = static_cast<char*>(malloc(strlen(searchPath) + 1));
        if (copy != nullptr)
        {
            strcpy(copy, searchPath);
            // The old text goes only once its replacement exists. A null searchPath or a failed
            // allocation leaves m_SearchPath as it was, which is null before the first path is
            // stored.
            free(m_SearchPath);
            m_SearchPath = copy;
        }
    }

    char effectivePath[kTextSize] = {};
    DWORD options = 0;
    {
        // FALSE keeps SymInitialize from loading the process's modules itself; the walker
        // registers them afterwards. A failure here is reported but does not make Load fail,
        // because the entry points are bound by then.
        ReentrantLock::AutoLock hold(DbgHelpLock());
        // A forced reload initialises again without cleaning up first, so that the virtual modules
        // registered for generated code survive it.
        if (m_SymInitialize(m_Process, m_SearchPath, FALSE))
            m_Initialized = true;
        else
            m_Owner->OnDbgHelpError("SymInitialize", GetLastError(), 0);
        options = m_SymSetOptions(m_SymGetOptions() | kDeferredLoadsLinesAndNoCriticalErrors);
        if (m_SymGetSearchPath != nullptr && !m_SymGetSearchPath(m_Process, effectivePath, kTextSize))
            m_Owner->OnDbgHelpError("SymGetSearchPath", GetLastError(), 0);
        effectivePath[kTextSize - 1] = '\0';
    }

    char userName[kTextSize] = {};
    DWORD userNameSize = kTextSize;
    if (!GetUserNameA(userName, &userNameSize))
        userName[0] = '\0';
    m_Owner->OnSymInit(effectivePath, options, userName);
    return true;
}

void DbgHelpContext::ClearModules()
{
    m_Modules.clear();
    m_Folders.clear();
}

void DbgHelpContext::AddModule(const char* imagePath, const char* moduleName, uint64_t base, uint32_t size)
{
    ModuleRecord* added = m_Modules.emplace_back();
    if (added == nullptr)
        return;
    ModuleRecord& record = *added;
    if (imagePath != nullptr)
        record.imagePath = imagePath;
    if (moduleName != nullptr)
        record.moduleName = moduleName;
    record.base = base;
    record.size = size;
    if (imagePath == nullptr || imagePath[0] == '\0')
        return;

    // The separators are searched in UTF-16 because in some double-byte ANSI code pages the second
    // byte of a character can equal a backslash. The unit count includes the terminator, so 1
    // means empty text and 0 a failed conversion.
    wchar_t wide[kProgramPathUnits];
    int units = MultiByteToWideChar(CP_ACP, 0, imagePath, -1, wide, kProgramPathUnits);
    if (units <= 1)
        return;
    // Ends up at the last separator: "C:\app\x.dll" gives 6 and the folder "C:\app", while
    // "C:\x.dll" gives 2, raised to 3 below, and the folder "C:\". The set keeps one copy of a
    // folder that several modules share.
    int cut = -1;
    for (int i = 0; i < units - 1; ++i)
        if (wide[i] == L'\\' || wide[i] == L'/')
            cut = i;
    if (cut < 0)
        return;
    // A drive root keeps its backslash: "C:" alone would name the drive's current folder.
    if (cut == 2 && wide[1] == L':')
        cut = 3;
    wide[cut] = L'\0';
    char folder[kProgramPathUnits * 2];
    if (WideCharToMultiByte(CP_ACP, 0, wide, -1, folder, sizeof folder, nullptr, nullptr) <= 1)
        return;
    m_Folders.insert(EngineString(folder, kMemFormatScratch));
}

bool DbgHelpContext::GetModuleInfo(HANDLE process, uint64_t address, IMAGEHLP_MODULE64& record)
{
    memset(&record, 0, sizeof record);
    if (m_SymGetModuleInfo64 == nullptr)
    {
        SetLastError(ERROR_DLL_INIT_FAILED);
        return false;
    }
    // The engine writes as many bytes as the size it is told; the scratch block is larger than
    // either record, so a newer engine cannot write past it.
    void* scratch = calloc(1, 4096);
    if (scratch == nullptr)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    auto* info = static_cast<IMAGEHLP_MODULE64*>(scratch);
    bool found = false;
    info->SizeOfStruct = kModuleInfoSize;
    if (m_SymGetModuleInfo64(process, address, info))
    {
        memcpy(&record, info, kModuleInfoSize);
        found = true;
    }
    else
    {
        // Cleared again so that nothing the first call wrote can reach the record. When only the
        // older size is answered, the record's fields beyond byte 584 stay zero, so later readers
        // see empty PDB data.
        memset(scratch, 0, 4096);
        info->SizeOfStruct = kOldModuleInfoSize;
        if (m_SymGetModuleInfo64(process, address, info))
        {
            memcpy(&record, info, kOldModuleInfoSize);
            found = true;
        }
    }
    free(scratch);
    if (!found)
        SetLastError(ERROR_DLL_INIT_FAILED);
    return found;
}
