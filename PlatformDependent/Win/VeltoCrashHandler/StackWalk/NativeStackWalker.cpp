/*
 * Walks the stack of a thread in this or another process and hands each code address, with its
 * names, to overridable callbacks. WalkThread first gathers raw addresses in CollectFrames and
 * then names them in ResolveFrames, so the target is suspended for the gathering only. The
 * walker's own process is unwound with the Rtl functions; another process goes through
 * StackWalk64, whose helper routines find their walker in t_CollectingWalker. LoadModules prepares
 * the symbol engine on first need and on a forced reload. Suspension and counted lock holds live
 * in the walker so that AbandonWalk can undo them.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/NativeStackWalker.h"

#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/DbgHelpContext.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/DbgHelpLock.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/StructuredExceptionGuard.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/SymbolTypeText.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/SystemLibrary.h"

#include <psapi.h>
#include <tlhelp32.h>
#include <winver.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
constexpr DWORD kContextFlags = 0x10000B; // control, integer and floating-point registers
constexpr uint32_t kTextSize = 1024;
// The 32-byte symbol record followed by kTextSize name bytes: 32 + 1024 = 1056. Raising the name
// length means raising this too.
constexpr uint32_t kSymbolBufferSize = 1056;
constexpr uint32_t kSymbolStructSize = 32;
constexpr uint32_t kLineStructSize = 40;
constexpr DWORD kUndecorateComplete = 0;
constexpr DWORD kUndecorateNameOnly = 0x1000;
constexpr DWORD kPsapiBufferBytes = 8096;
constexpr DWORD kToolHelpModuleEntrySize = 568;

// The engine is told these sizes in SizeOfStruct, so a header with another layout has to fail the
// build.
static_assert(sizeof(IMAGEHLP_SYMBOL64) == kSymbolStructSize);
static_assert(sizeof(IMAGEHLP_LINE64) == kLineStructSize);

// The walker whose StackWalk64 loop runs on this thread, for the engine's routines, which carry
// no context of their own.
thread_local NativeStackWalker* t_CollectingWalker = nullptr;

// The ANSI tool-help record, whatever the character set of the build.
using ModuleEntryAnsi = tagMODULEENTRY32;
static_assert(sizeof(ModuleEntryAnsi) == kToolHelpModuleEntrySize);

// Empties each text by its first character instead of clearing the whole entry, which holds
// several large buffers. Bytes behind a terminator can therefore be left over from an earlier
// frame. A new field of CallstackEntry must be reset here, or it keeps the previous frame's value.
void ClearEntryForFrame(CallstackEntry& entry, uint64_t address)
{
    entry.address = address;
    entry.symbolName[0] = '\0';
    entry.undecoratedName[0] = '\0';
    entry.lineNumber = 0;
    entry.lineFileName[0] = '\0';
    entry.symbolTypeText = nullptr;
    entry.moduleName[0] = '\0';
    entry.baseOfImage = 0;
    entry.loadedImageName[0] = '\0';
    entry.managed = 0;
    entry.debugId[0] = '\0';
    entry.pdbPath[0] = '\0';
    entry.managedImagePath[0] = '\0';
}

void FillModuleFields(const IMAGEHLP_MODULE64& module, CallstackEntry& entry)
{
    entry.symbolTypeText = GetSymbolTypeText(uint32_t(module.SymType));
    // The engine's narrow names are in the ANSI code page; the entry carries UTF-8.
    CopyCallstackTextFromAnsi(entry.moduleName, module.ModuleName);
    entry.baseOfImage = module.BaseOfImage;
    CopyCallstackTextFromAnsi(entry.loadedImageName, module.LoadedImageName);
    CopyCallstackTextFromAnsi(entry.pdbPath, module.CVData);
    PdbGuid guid{};
    guid.data1 = module.PdbSig70.Data1;
    guid.data2 = module.PdbSig70.Data2;
    guid.data3 = module.PdbSig70.Data3;
    memcpy(guid.data4, module.PdbSig70.Data4, sizeof guid.data4);
    FormatDebugId(guid, module.PdbAge, entry.debugId, sizeof entry.debugId);
}

// The file version of an image, 0 when it has no readable version resource.
uint64_t ReadFileVersion(const char* imagePath)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(imagePath, &ignored);
    if (size == 0)
        return 0;
    void* block = malloc(size);
    if (block == nullptr)
        return 0;
    uint64_t version = 0;
    VS_FIXEDFILEINFO* info = nullptr;
    UINT infoSize = 0;
    if (GetFileVersionInfoA(imagePath, 0, size, block) &&
        VerQueryValueW(block, L"\\", reinterpret_cast<void**>(&info), &infoSize) && info != nullptr &&
        infoSize >= sizeof(VS_FIXEDFILEINFO))
        version = (uint64_t(info->dwFileVersionMS) << 32) | info->dwFileVersionLS;
    free(block);
    return version;
}

char* CopyToHeap(const EngineString& text)
{
    char* copy = static_cast<char*>(malloc(text.size() + 1));
    if (copy != nullptr)
        memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}
} // namespace

// One hold on DbgHelpLock, counted by the walker so that AbandonWalk can release what an
// interrupted walk still holds.
class WalkLockHold
{
public:
    // The lock is taken before the count goes up, so the count never claims a hold that is still
    // being waited for.
    explicit WalkLockHold(NativeStackWalker& walker) : m_Walker(walker)
    {
        DbgHelpLock().Lock();
        ++m_Walker.m_LockHolds;
    }
    ~WalkLockHold()
    {
        // An interrupted walk may already have been released by AbandonWalk.
        if (m_Walker.m_LockHolds <= 0)
            return;
        --m_Walker.m_LockHolds;
        DbgHelpLock().Unlock();
    }
    WalkLockHold(const WalkLockHold&) = delete;
    WalkLockHold& operator=(const WalkLockHold&) = delete;

private:
    NativeStackWalker& m_Walker;
};

// A thread suspended for the length of a frame collection. A thread whose suspension failed is
// never resumed: that would release a suspension that someone else holds.
class WalkSuspension
{
public:
    // The handle is kept in the walker, not in this object, so that AbandonWalk can resume the
    // thread when this destructor never runs. A null thread, which CollectFrames passes for the
    // calling thread, suspends nothing.
    WalkSuspension(NativeStackWalker& walker, HANDLE thread) : m_Walker(walker)
    {
        if (thread != nullptr && SuspendThread(thread) != DWORD(-1))
            m_Walker.m_SuspendedThread = thread;
    }
    ~WalkSuspension() { Resume(); }
    void Resume()
    {
        if (m_Walker.m_SuspendedThread == nullptr)
            return;
        ResumeThread(m_Walker.m_SuspendedThread);
        m_Walker.m_SuspendedThread = nullptr;
    }
    WalkSuspension(const WalkSuspension&) = delete;
    WalkSuspension& operator=(const WalkSuspension&) = delete;

private:
    NativeStackWalker& m_Walker;
};

BOOL WINAPI StackWalkReadMemory(HANDLE process, DWORD64 address, PVOID buffer, DWORD size, LPDWORD bytesRead)
{
    // ReadProcessMemory counts in SIZE_T while the engine expects a DWORD. The count cannot exceed
    // size, itself a DWORD, so the narrowing loses nothing.
    SIZE_T read = 0;
    const BOOL ok = ReadProcessMemory(process, reinterpret_cast<const void*>(address), buffer, size, &read);
    if (bytesRead != nullptr)
        *bytesRead = DWORD(read);
    return ok;
}

NativeStackWalker::NativeStackWalker(HANDLE process, uint32_t options, int32_t maxRecursion)
    : m_Process(process),
      m_ProcessId(::GetProcessId(process)),
      m_Options(options),
      m_MaxRecursion(maxRecursion),
      m_SymbolCacheIndex(kMemFormatScratch),
      m_SymbolCache(kMemFormatScratch),
      m_MissingAfterReload(kMemFormatScratch),
      m_ImagePageIndex(kMemFormatScratch),
      m_ImagePages(kMemFormatScratch),
      m_StackPageIndex(kMemFormatScratch),
      m_StackPages(kMemFormatScratch)
{
    // When the allocation fails the pointer stays null. LoadModules, EnsureSymbolEngine and
    // ResolveFrames test for that and report failure.
    m_DbgHelp.reset(new (std::nothrow) DbgHelpContext(this, process));
}

NativeStackWalker::~NativeStackWalker()
{
    // Resumes a thread and releases lock holds that an interrupted walk left behind, before the
    // symbol engine is shut down.
    AbandonWalk();
    m_DbgHelp.reset();
}

void NativeStackWalker::OutputFormatted(const char* format, ...)
{
    char text[kTextSize];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    OnOutput(text);
}

void NativeStackWalker::OnSymInit(const char* searchPath, uint32_t options, const char* userName)
{
    OutputFormatted("SymInit: Symbol-SearchPath: '%s', symOptions: %d, UserName: '%s'\n", searchPath, int(options),
                    userName);
    // Worked out once per process; only the main thread walks.
    static int s_Major = -1;
    static int s_Minor = 0;
    if (s_Major == -1)
    {
        static const int kVersions[][2] = {{10, 0}, {6, 3}, {6, 2}, {6, 1}, {6, 0}, {5, 1}};
        // Set before the search, so a search without a match is not repeated on later calls; the
        // version line is then left out.
        s_Major = 0;
        // The table runs from newest to oldest and the test is "at least", so the first match is
        // the highest listed version. A system that reports 6.1 fails for 10.0, 6.3 and 6.2 and
        // stops at 6.1.
        for (const auto& version : kVersions)
        {
            OSVERSIONINFOEXW info{};
            info.dwOSVersionInfoSize = sizeof info;
            info.dwMajorVersion = DWORD(version[0]);
            info.dwMinorVersion = DWORD(version[1]);
            info.wServicePackMajor = 0;
            DWORDLONG mask = 0;
            mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
            mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
            mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
            if (VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask))
            {
                s_Major = version[0];
                s_Minor = version[1];
                break;
            }
        }
    }
    if (s_Major > 0)
        OutputFormatted("OS-Version: %d.%d.%d\n", s_Major, s_Minor, 0);
}

void NativeStackWalker::OnLoadModule(const char* image, const char* module, uint64_t base, uint32_t size,
                                     uint32_t result, const char* symbolTypeText, const char* pdbText,
                                     uint64_t fileVersion)
{
    // Zero means that no version was read, either because the option is off or because the image
    // has none. Otherwise the four 16-bit parts are printed from the top down: 0x000A000000010002
    // gives 10.0.1.2.
    if (fileVersion != 0)
        OutputFormatted("%s:%s (%p), size: %d (result: %d), SymType: '%s', PDB: '%s', fileVersion: %d.%d.%d.%d\n",
                        image, module, reinterpret_cast<void*>(base), int(size), int(result), symbolTypeText, pdbText,
                        int((fileVersion >> 48) & 0xFFFF), int((fileVersion >> 32) & 0xFFFF),
                        int((fileVersion >> 16) & 0xFFFF), int(fileVersion & 0xFFFF));
    else
        OutputFormatted("%s:%s (%p), size: %d (result: %d), SymType: '%s', PDB: '%s'\n", image, module,
                        reinterpret_cast<void*>(base), int(size), int(result), symbolTypeText, pdbText);
}

bool NativeStackWalker::DefaultTrue()
{
    return true;
}

void NativeStackWalker::DefaultForwardToOutput(const char* text)
{
    OnOutput(text);
}

void NativeStackWalker::OnCallstackEntry(FrameEventKind kind, CallstackEntry& entry)
{
    if (kind == FrameEventKind::Last || entry.address == 0)
        return;
    // The readable name replaces the raw one inside the entry itself, so code that runs after this
    // default sees the changed text. The symbol cache is not affected, since
    // ResolveWithSymbolEngine stores its copy before this call.
    if (entry.undecoratedName[0] != '\0')
        CopyCallstackText(entry.symbolName, entry.undecoratedName);
    else if (entry.symbolName[0] == '\0')
        CopyCallstackText(entry.symbolName, "(function-name not available)");
    if (entry.moduleName[0] == '\0')
        CopyCallstackText(entry.moduleName, "(<unknown>)");
    if (entry.lineFileName[0] != '\0')
        OutputFormatted("0x%p (%s) [%s:%d] %s \n", reinterpret_cast<void*>(entry.address), entry.moduleName,
                        entry.lineFileName, int(entry.lineNumber), entry.symbolName);
    else
        OutputFormatted("0x%p (%s) %s\n", reinterpret_cast<void*>(entry.address), entry.moduleName, entry.symbolName);
}

void NativeStackWalker::OnDbgHelpError(const char* function, uint32_t win32Error, uint64_t address)
{
    OutputFormatted("ERROR: %s, GetLastError: %d (Address: %p)\n", function, int(win32Error),
                    reinterpret_cast<void*>(address));
}

void NativeStackWalker::OnOutput(const char* text)
{
    OutputDebugStringA(text);
}

int32_t NativeStackWalker::TryResolveFrame(uint64_t, CallstackEntry&)
{
    // Zero means "not resolved here" and sends the frame on to the symbol cache and the engine. An
    // override that returns anything else must have filled the entry itself.
    return 0;
}

bool NativeStackWalker::EnumerateWithToolHelp()
{
    using SnapshotFunction = HANDLE(WINAPI*)(DWORD, DWORD);
    using ModuleFunction = BOOL(WINAPI*)(HANDLE, ModuleEntryAnsi*);
    static const wchar_t* const kLibraries[] = {L"kernel32.dll", L"tlhelp32.dll"};
    // The second library is tried only when the first cannot be loaded or lacks one of the three
    // functions. Once all three are found, the result is final, even if the snapshot fails or
    // lists nothing.
    for (const wchar_t* name : kLibraries)
    {
        HMODULE library = LoadSystemLibrary(name);
        if (library == nullptr)
            continue;
        auto snapshotOf = reinterpret_cast<SnapshotFunction>(
            reinterpret_cast<void*>(GetProcAddress(library, "CreateToolhelp32Snapshot")));
        auto first =
            reinterpret_cast<ModuleFunction>(reinterpret_cast<void*>(GetProcAddress(library, "Module32First")));
        auto next = reinterpret_cast<ModuleFunction>(reinterpret_cast<void*>(GetProcAddress(library, "Module32Next")));
        if (snapshotOf == nullptr || first == nullptr || next == nullptr)
        {
            FreeLibrary(library);
            continue;
        }
        uint32_t added = 0;
        HANDLE snapshot = snapshotOf(TH32CS_SNAPMODULE, m_ProcessId);
        if (snapshot != INVALID_HANDLE_VALUE)
        {
            ModuleEntryAnsi module{};
            // Module32First refuses a record whose dwSize is not set.
            module.dwSize = kToolHelpModuleEntrySize;
            for (BOOL more = first(snapshot, &module); more; more = next(snapshot, &module))
            {
                module.szExePath[sizeof module.szExePath - 1] = '\0';
                module.szModule[sizeof module.szModule - 1] = '\0';
                m_DbgHelp->AddModule(module.szExePath, module.szModule, reinterpret_cast<uint64_t>(module.modBaseAddr),
                                     module.modBaseSize);
                ++added;
            }
            CloseHandle(snapshot);
        }
        FreeLibrary(library);
        return added > 0;
    }
    return false;
}

bool NativeStackWalker::EnumerateWithPsapi()
{
    using EnumFunction = BOOL(WINAPI*)(HANDLE, HMODULE*, DWORD, LPDWORD);
    using NameFunction = DWORD(WINAPI*)(HANDLE, HMODULE, LPSTR, DWORD);
    using InfoFunction = BOOL(WINAPI*)(HANDLE, HMODULE, LPMODULEINFO, DWORD);
    HMODULE library = LoadSystemLibrary(L"psapi.dll");
    if (library == nullptr)
        return false;
    auto enumModules =
        reinterpret_cast<EnumFunction>(reinterpret_cast<void*>(GetProcAddress(library, "EnumProcessModules")));
    auto fileName =
        reinterpret_cast<NameFunction>(reinterpret_cast<void*>(GetProcAddress(library, "GetModuleFileNameExA")));
    auto baseName =
        reinterpret_cast<NameFunction>(reinterpret_cast<void*>(GetProcAddress(library, "GetModuleBaseNameA")));
    auto moduleInfo =
        reinterpret_cast<InfoFunction>(reinterpret_cast<void*>(GetProcAddress(library, "GetModuleInformation")));
    uint32_t added = 0;
    // The three buffers are tested together below, and free accepts null, so one clean-up path
    // serves every outcome.
    auto* handles = static_cast<HMODULE*>(malloc(kPsapiBufferBytes));
    auto* file = static_cast<char*>(malloc(kPsapiBufferBytes));
    auto* base = static_cast<char*>(malloc(kPsapiBufferBytes));
    DWORD needed = 0;
    // needed is the byte count for all module handles, which may exceed the buffer. 8096 bytes
    // hold 1012 handles; 1200 modules would need 9600, and then nothing is added and the result is
    // false, rather than a partial list.
    if (enumModules != nullptr && fileName != nullptr && baseName != nullptr && moduleInfo != nullptr &&
        handles != nullptr && file != nullptr && base != nullptr &&
        enumModules(m_Process, handles, kPsapiBufferBytes, &needed) && needed >= 8 && needed <= kPsapiBufferBytes)
    {
        for (DWORD i = 0; i < needed / sizeof(HMODULE); ++i)
        {
            MODULEINFO info{};
            moduleInfo(m_Process, handles[i], &info, sizeof info);
            // Emptied for each module, so a failed name query leaves an empty name and not the one
            // of the module before. The module is added either way.
            file[0] = '\0';
            base[0] = '\0';
            fileName(m_Process, handles[i], file, kPsapiBufferBytes);
            baseName(m_Process, handles[i], base, kPsapiBufferBytes);
            file[kPsapiBufferBytes - 1] = '\0';
            base[kPsapiBufferBytes - 1] = '\0';
            m_DbgHelp->AddModule(file, base, reinterpret_cast<uint64_t>(info.lpBaseOfDll), info.SizeOfImage);
            ++added;
        }
    }
    free(handles);
    free(file);
    free(base);
    FreeLibrary(library);
    return added > 0;
}

void NativeStackWalker::BuildSearchPath(char* path, size_t size)
{
    path[0] = '\0';
    // Cuts the text off when the buffer is full. used is at most size - 1, so the space passed on
    // is at least one byte and the path stays terminated.
    auto append = [&](const char* text)
    {
        const size_t used = strlen(path);
        snprintf(path + used, size - used, "%s", text);
    };
    // The order is the order of the search: the current folder as ".", its full path, the system
    // root, its system32 and then the module folders. A typical result is
    // ".;D:\work;C:\Windows;C:\Windows\system32;C:\app".
    append(".;");
    char buffer[kTextSize];
    DWORD length = GetCurrentDirectoryA(kTextSize, buffer);
    // With a buffer that is too small the call returns the size it needs, so a length of kTextSize
    // or more means the buffer holds no usable text. The same test follows for SYSTEMROOT.
    if (length > 0 && length < kTextSize)
    {
        append(buffer);
        append(";");
    }
    length = GetEnvironmentVariableA("SYSTEMROOT", buffer, kTextSize);
    if (length > 0 && length < kTextSize)
    {
        append(buffer);
        append(";");
        append(buffer);
        append("\\system32;");
    }
    for (auto& folder : m_DbgHelp->GetFolders())
    {
        const size_t used = strlen(path);
        if (used > 0 && path[used - 1] != ';')
            append(";");
        append(folder.key().c_str());
    }
}

void NativeStackWalker::LoadEveryModule()
{
    for (const ModuleRecord& record : m_DbgHelp->GetModules())
    {
        char* image = CopyToHeap(record.imagePath);
        char* module = CopyToHeap(record.moduleName);
        // Stands if either copy could not be allocated; otherwise it is overwritten with 0 or the
        // engine's error. A module that fails to load is reported, and the loop goes on with the
        // next.
        uint32_t result = ERROR_NOT_ENOUGH_MEMORY;
        if (image != nullptr && module != nullptr)
        {
            ReentrantLock::AutoLock hold(DbgHelpLock());
            result = m_DbgHelp->m_SymLoadModule64(m_Process, nullptr, image, module, record.base, record.size) != 0
                         ? 0
                         : GetLastError();
        }
        if (image != nullptr)
        {
            const uint64_t version = (m_Options & kOptionFileVersions) != 0 ? ReadFileVersion(image) : 0;
            IMAGEHLP_MODULE64 info;
            bool haveInfo = false;
            {
                ReentrantLock::AutoLock hold(DbgHelpLock());
                haveInfo = m_DbgHelp->GetModuleInfo(m_Process, record.base, info);
            }
            const char* typeText = haveInfo ? GetSymbolTypeText(uint32_t(info.SymType)) : nullptr;
            if (typeText == nullptr)
                typeText = "-unknown-";
            // Reading info is valid even when haveInfo is false, because GetModuleInfo clears the
            // record before anything else. An empty PDB name, as after an answer in the older
            // record size, falls back to the image name.
            const char* pdbText = info.LoadedPdbName[0] != '\0' ? info.LoadedPdbName : info.LoadedImageName;
            OnLoadModule(image, module != nullptr ? module : "", record.base, record.size, result, typeText, pdbText,
                         version);
        }
        if (result != 0)
            OnDbgHelpError("LoadModule", result, 0);
        free(image);
        free(module);
    }
}

bool NativeStackWalker::LoadModules(bool force)
{
    if (m_DbgHelp == nullptr)
    {
        SetLastError(ERROR_DLL_INIT_FAILED);
        return false;
    }
    if (!force && m_ModulesLoaded != 0)
        return true;
    // Held until the end, so no other thread enters the engine between the clearing of the lists
    // and the registration of the last module. ResolveWithSymbolEngine gets here with the lock
    // already held, which works because it is reentrant.
    ReentrantLock::AutoLock hold(DbgHelpLock());
    m_DbgHelp->ClearModules();
    m_SymbolCacheIndex.clear();
    m_SymbolCache.clear();
    // Called with the unchanged setting for its side effect: it drops all cached pages, which were
    // sorted into image and stack pages by the old module list.
    SetMemoryCacheEnabled(m_MemoryCacheEnabled);
    // Has to come before BuildSearchPath, which reads the folders that AddModule records here. The
    // second method runs only when the first added no module.
    const bool enumerated = EnumerateWithToolHelp() || EnumerateWithPsapi();

    char searchPath[8192] = {};
    if ((m_Options & kOptionSearchPath) != 0)
        BuildSearchPath(searchPath, sizeof searchPath);
    if (!m_DbgHelp->Load(searchPath[0] != '\0' ? searchPath : nullptr))
    {
        OnDbgHelpError("Error while initializing dbghelp.dll", 0, 0);
        SetLastError(ERROR_DLL_INIT_FAILED);
        return false;
    }
    // Needs the entry points that Load has just bound. It also runs after a failed enumeration,
    // when the list is empty and the loop does nothing.
    LoadEveryModule();
    // Set only after a successful enumeration, so that a later walk tries again. A failed forced
    // reload leaves an earlier 1 in place.
    if (enumerated)
        m_ModulesLoaded = 1;
    return enumerated;
}

bool NativeStackWalker::EnsureSymbolEngine()
{
    // The result is ignored on purpose of the test below: a bound engine is enough to walk with,
    // even if the modules could not be listed.
    if (m_ModulesLoaded == 0)
        LoadModules(false);
    return m_DbgHelp != nullptr && m_DbgHelp->IsBound();
}

void NativeStackWalker::AbandonWalk()
{
    // Every step tests and then clears its own state, so calling this twice, or after a walk that
    // ended normally, does nothing. It must run on the thread that walked: the lock belongs to
    // that thread, and t_CollectingWalker is separate for each thread.
    if (m_SuspendedThread != nullptr)
    {
        ResumeThread(m_SuspendedThread);
        m_SuspendedThread = nullptr;
    }
    while (m_LockHolds > 0)
    {
        --m_LockHolds;
        DbgHelpLock().Unlock();
    }
    if (t_CollectingWalker == this)
        t_CollectingWalker = nullptr;
}

bool NativeStackWalker::WalkThread(HANDLE thread)
{
    auto* list = static_cast<uint64_t*>(_aligned_malloc(kMaxFrames * sizeof(uint64_t), 8));
    if (list == nullptr)
        return false;
    uint32_t count = 0;
    bool result = false;
    // By the time CollectFrames returns, the target thread is running again. Loading symbols,
    // which can be slow, therefore does not prolong its suspension.
    if (CollectFrames(list, count, thread))
        result = ResolveFrames(list, count);
    else
    {
        // Frames gathered before the failure are still delivered, followed by the marker line, but
        // the result stays false.
        if (count > 0)
            ResolveFrames(list, count);
        OnOutput("<Missing stacktrace information>\n");
    }
    _aligned_free(list);
    return result;
}

namespace
{
constexpr uint64_t kPageSize = 4096;
} // namespace

void NativeStackWalker::SetMemoryCacheEnabled(bool enabled)
{
    // Both settings start from empty caches, so pages read before the change are never served
    // after it.
    m_MemoryCacheEnabled = enabled;
    m_ImagePageIndex.clear();
    m_ImagePages.clear();
    m_StackPageIndex.clear();
    m_StackPages.clear();
}

bool NativeStackWalker::IsInsideModule(uint64_t address) const
{
    // The subtraction cannot wrap because address >= base is tested first, whereas base + size
    // could. With base 0x10000 and size 0x2000, 0x11FFF is inside and 0x12000 is not; a module of
    // size 0 contains nothing.
    for (const ModuleRecord& module : m_DbgHelp->GetModules())
        if (address >= module.base && address - module.base < module.size)
            return true;
    return false;
}

const uint8_t* NativeStackWalker::FindOrReadPage(uint64_t page)
{
    // Pages inside a module go to a cache that outlives the walk, while all others count as stack
    // pages, which CollectFrames drops at the start of each StackWalk64 walk.
    const bool image = IsInsideModule(page);
    HashMap<uint64_t, uint32_t>& index = image ? m_ImagePageIndex : m_StackPageIndex;
    dynamic_array<uint8_t>& pages = image ? m_ImagePages : m_StackPages;
    auto found = index.find(page);
    if (found != index.end())
        return pages.data() + uint64_t(found->second) * kPageSize;
    // Pages lie back to back, so with 8192 bytes stored the new page is number 2. The resize may
    // move the block, so a pointer returned earlier is valid only until the next page is added.
    const uint64_t number = pages.size() / kPageSize;
    pages.resize(pages.size() + kPageSize);
    SIZE_T read = 0;
    ++m_ProcessReads;
    if (!ReadProcessMemory(m_Process, reinterpret_cast<const void*>(page), pages.data() + number * kPageSize, kPageSize,
                           &read) ||
        read != kPageSize)
    {
        // Takes the new page off again and leaves the index alone, so a page that failed or came
        // back short is not cached and will be read afresh next time.
        pages.resize(number * kPageSize);
        return nullptr;
    }
    index.insert(page, uint32_t(number));
    return pages.data() + number * kPageSize;
}

bool NativeStackWalker::ReadThroughCache(uint64_t address, void* buffer, uint32_t size)
{
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < size)
    {
        // Each round copies up to the end of one page. For address 0x1FF8 and size 16, the first
        // round takes 8 bytes at offset 0xFF8 of page 0x1000, the second 8 bytes at the start of
        // page 0x2000.
        const uint64_t at = address + done;
        const uint64_t page = at & ~(kPageSize - 1);
        const uint8_t* bytes = FindOrReadPage(page);
        if (bytes == nullptr)
            return false;
        const uint64_t offset = at - page;
        const uint64_t count = kPageSize - offset < size - done ? kPageSize - offset : size - done;
        memcpy(out + done, bytes + offset, count);
        done += count;
    }
    return true;
}

BOOL WINAPI NativeStackWalker::ReadMemoryRoutine(HANDLE process, DWORD64 address, PVOID buffer, DWORD size,
                                                 LPDWORD read)
{
    NativeStackWalker* walker = t_CollectingWalker;
    // The cache is used only for reads of at most 64 pages whose end does not wrap around. If it
    // cannot supply the whole range, the exact range is read directly below, which can still
    // succeed when only the rest of a page is unreadable.
    if (walker != nullptr && walker->m_MemoryCacheEnabled && size <= 64 * kPageSize && address + size >= address &&
        walker->ReadThroughCache(address, buffer, size))
    {
        if (read != nullptr)
            *read = size;
        return TRUE;
    }
    if (walker != nullptr)
        ++walker->m_ProcessReads;
    return StackWalkReadMemory(process, address, buffer, size, read);
}

PVOID WINAPI NativeStackWalker::FunctionTableAccessRoutine(HANDLE process, DWORD64 address)
{
    NativeStackWalker* walker = t_CollectingWalker;
    if (walker == nullptr)
        return nullptr;
    // The supplied code ranges are asked first, and the engine only for addresses they do not
    // cover. The const_cast is there because the engine's signature returns a plain PVOID.
    if (walker->m_CodeRanges.findEntry != nullptr)
        if (const RUNTIME_FUNCTION* entry = walker->m_CodeRanges.findEntry(walker->m_CodeRanges.context, address))
            return const_cast<RUNTIME_FUNCTION*>(entry);
    return walker->m_DbgHelp->m_SymFunctionTableAccess64(process, address);
}

DWORD64 WINAPI NativeStackWalker::ModuleBaseRoutine(HANDLE process, DWORD64 address)
{
    NativeStackWalker* walker = t_CollectingWalker;
    if (walker == nullptr)
        return 0;
    // Must cover the same addresses as findEntry: the offsets in a RUNTIME_FUNCTION are relative
    // to the image base, so an entry from one source with a base from the other would unwind
    // wrongly.
    if (walker->m_CodeRanges.findBase != nullptr)
        if (const uint64_t base = walker->m_CodeRanges.findBase(walker->m_CodeRanges.context, address))
            return base;
    return walker->m_DbgHelp->m_SymGetModuleBase64(process, address);
}

bool NativeStackWalker::CollectFrames(uint64_t* list, uint32_t& count, HANDLE thread)
{
    count = 0;
    // Both values are pseudo handles, compared as such. The calling thread is recognised only when
    // it is passed as GetCurrentThread(), and the own process only when the walker was built with
    // GetCurrentProcess().
    const bool ownThread = thread == GetCurrentThread();
    const bool ownProcess = m_Process == GetCurrentProcess();
    // Never suspend a thread that could not be walked afterwards.
    if (!ownProcess && !EnsureSymbolEngine())
        return false;

    CONTEXT context;
    memset(&context, 0, sizeof context);
    context.ContextFlags = kContextFlags;
    // Stays in force until this function returns, on every path. It is declared before the lock
    // hold, so on the way out the lock is released first and the thread resumed after it.
    WalkSuspension suspension(*this, ownThread ? nullptr : thread);
    if (ownThread)
        RtlCaptureContext(&context);
    else if (!GetThreadContext(thread, &context))
        return false;

    if (ownProcess)
        return UnwindOwnThread(context, list, count);

    // StackWalk64 changes the context it is given as it moves from frame to frame, so it works on
    // a copy.
    CONTEXT walked = context;
    STACKFRAME64 frame;
    memset(&frame, 0, sizeof frame);
    frame.AddrPC.Offset = context.Rip;
    frame.AddrPC.Mode = AddrModeFlat;
    frame.AddrFrame.Offset = context.Rsp;
    frame.AddrFrame.Mode = AddrModeFlat;
    frame.AddrStack.Offset = context.Rsp;
    frame.AddrStack.Mode = AddrModeFlat;

    WalkLockHold hold(*this);
    // Set while the lock is held and cleared after the loop. If a fault skips that line,
    // AbandonWalk clears it, so the routines cannot reach a stale walker.
    t_CollectingWalker = this;
    // The stack belongs to this thread and this moment only.
    m_StackPageIndex.clear();
    m_StackPages.clear();
    int32_t repeats = 0;
    while (m_DbgHelp->m_StackWalk64(IMAGE_FILE_MACHINE_AMD64, m_Process, thread, &frame, &walked, &ReadMemoryRoutine,
                                    &FunctionTableAccessRoutine, &ModuleBaseRoutine, nullptr))
    {
        const uint64_t pc = frame.AddrPC.Offset;
        if (pc == frame.AddrReturn.Offset)
        {
            // Counts frames in a row that return to their own address, as in direct recursion or a
            // walk that is stuck. With a limit of 2, three such frames are recorded and the fourth
            // ends the walk. A limit of 0 or less turns the check off, leaving kMaxFrames as the
            // bound.
            if (m_MaxRecursion > 0 && repeats > m_MaxRecursion)
            {
                OnDbgHelpError("Endless Callstack!", 0, pc);
                break;
            }
            ++repeats;
        }
        else
            repeats = 0;
        if (pc == 0)
            continue;
        // WalkThread allocates exactly kMaxFrames slots, so the test after the store has to end
        // the loop before another write.
        list[count++] = pc;
        if (count == kMaxFrames)
            break;
    }
    t_CollectingWalker = nullptr;
    return true;
}

namespace
{
// Lives in UnwindOwnThread's frame, outside the guard, so the frames counted before a fault are
// still there afterwards.
struct OwnUnwind
{
    CONTEXT context;
    uint64_t* list;
    uint32_t count;
    bool lookupFailed;
};

bool UnwindOwnFrames(void* opaque)
{
    auto& unwind = *static_cast<OwnUnwind*>(opaque);
    CONTEXT& context = unwind.context;
    DWORD64 imageBase = 0;
    // Code without unwind data has not moved the stack pointer. If Rsp is 0x1000 and the 8 bytes
    // there hold 0x401234, the walk starts with Rip 0x401234 and Rsp 0x1008, so the first address
    // recorded is the caller's.
    if (RtlLookupFunctionEntry(context.Rip, &imageBase, nullptr) == nullptr)
    {
        // A leaf function: its return address is at the top of the stack.
        context.Rip = *reinterpret_cast<DWORD64*>(context.Rsp);
        context.Rsp += 8;
    }
    // Lets repeated lookups reuse the function tables already found; it has to start out zeroed.
    UNWIND_HISTORY_TABLE history;
    memset(&history, 0, sizeof history);
    while (unwind.count < NativeStackWalker::kMaxFrames && context.Rip != 0)
    {
        unwind.list[unwind.count] = context.Rip;
        PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &imageBase, &history);
        if (function == nullptr)
        {
            // The address is counted although it has no entry, so the last known location still
            // reaches the listeners. Unlike at the start, a missing entry here ends the walk.
            ++unwind.count;
            unwind.lookupFailed = true;
            return false;
        }
        // Counted before the unwind step, the part most likely to touch bad stack memory, so a
        // fault there does not lose this frame. The step rewrites context to the caller's
        // registers, and a Rip of 0 ends the loop.
        ++unwind.count;
        void* handlerData = nullptr;
        DWORD64 establisherFrame = 0;
        RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, context.Rip, function, &context, &handlerData, &establisherFrame,
                         nullptr);
    }
    return true;
}
} // namespace

bool NativeStackWalker::UnwindOwnThread(const CONTEXT& context, uint64_t* list, uint32_t& count)
{
    OwnUnwind unwind{context, list, 0, false};
    bool result = false;
    uint32_t code = 0;
    const bool completed =
        CallWithStructuredExceptionGuard(&UnwindOwnFrames, &unwind, EXCEPTION_ACCESS_VIOLATION, result, code);
    // Copied before the failure tests, because WalkThread also resolves the frames of an aborted
    // walk.
    count = unwind.count;
    if (!completed)
    {
        OnOutput("RtlVirtualUnwind produced an access violation. Aborting stack walk.\n");
        return false;
    }
    if (unwind.lookupFailed)
    {
        OnOutput("RtlLookupFunctionEntry returned NULL function. Aborting stack walk.\n");
        return false;
    }
    return true;
}

void NativeStackWalker::ResolveWithSymbolEngine(uint64_t address, CallstackEntry& entry, void* symbolBuffer,
                                                bool& reloaded)
{
    auto* symbol = static_cast<IMAGEHLP_SYMBOL64*>(symbolBuffer);
    bool symbolFound = false;
    // Addresses that stayed without a symbol after an earlier reload. They must not set off
    // another one, since a reload enumerates and loads every module again.
    const bool knownMissing = m_SymbolCacheEnabled && m_MissingAfterReload.contains(address);
    for (int attempt = 0; attempt < 2 && !symbolFound; ++attempt)
    {
        memset(symbol, 0, kSymbolBufferSize);
        symbol->SizeOfStruct = kSymbolStructSize;
        symbol->MaxNameLength = kTextSize;
        DWORD64 displacement = 0;
        symbolFound = m_DbgHelp->m_SymGetSymFromAddr64(m_Process, address, &displacement, symbol) != FALSE;
        // A missing symbol may belong to a module loaded since the last enumeration, so the first
        // miss forces a reload and the loop asks again. The caller's reloaded flag limits this to
        // one reload in each ResolveFrames pass.
        if (!symbolFound && attempt == 0 && !reloaded && !knownMissing)
        {
            LoadModules(true);
            reloaded = true;
        }
    }
    if (!symbolFound && reloaded && m_SymbolCacheEnabled)
        m_MissingAfterReload.insert(address);
    if (symbolFound)
    {
        // The engine fills at most MaxNameLength characters; the buffer holds one more.
        reinterpret_cast<char*>(symbolBuffer)[kSymbolBufferSize - 1] = '\0';
        CopyCallstackText(entry.symbolName, symbol->Name);
        // The full form is tried first, then the bare name. If both fail, undecoratedName is left
        // empty and OnCallstackEntry shows the raw symbol name.
        if (m_DbgHelp->m_UnDecorateSymbolName(entry.symbolName, entry.undecoratedName, kTextSize,
                                              kUndecorateComplete) == 0 ||
            entry.undecoratedName[0] == '\0')
        {
            entry.undecoratedName[0] = '\0';
            if (m_DbgHelp->m_UnDecorateSymbolName(entry.symbolName, entry.undecoratedName, kTextSize,
                                                  kUndecorateNameOnly) == 0)
                entry.undecoratedName[0] = '\0';
        }
        entry.undecoratedName[kTextSize - 1] = '\0';
        // Undecoration reads the engine's ANSI name; both names then go on as UTF-8.
        const std::string symbolName(entry.symbolName);
        // Copies are needed because the conversion writes into the same buffers that it would
        // otherwise be reading from.
        const std::string undecoratedName(entry.undecoratedName);
        CopyCallstackTextFromAnsi(entry.symbolName, symbolName.c_str());
        CopyCallstackTextFromAnsi(entry.undecoratedName, undecoratedName.c_str());
    }
    else
        OnDbgHelpError("SymGetSymFromAddr64", GetLastError(), address);

    // The entry point is optional, and a missing line is not reported as an error: lineNumber
    // stays 0 and lineFileName stays empty.
    if (m_DbgHelp->m_SymGetLineFromAddr64 != nullptr)
    {
        IMAGEHLP_LINE64 line;
        memset(&line, 0, sizeof line);
        line.SizeOfStruct = kLineStructSize;
        DWORD displacement = 0;
        if (m_DbgHelp->m_SymGetLineFromAddr64(m_Process, address, &displacement, &line))
        {
            entry.lineNumber = line.LineNumber;
            CopyCallstackTextFromAnsi(entry.lineFileName, line.FileName);
        }
    }

    IMAGEHLP_MODULE64 module;
    const bool moduleFound = m_DbgHelp->GetModuleInfo(m_Process, address, module);
    if (moduleFound)
        FillModuleFields(module, entry);
    else
        OnDbgHelpError("SymGetModuleInfo64", GetLastError(), address);

    // Only entries with both symbol and module are kept, so an incomplete one is looked up again
    // next time. The index stores a position in m_SymbolCache, which is why LoadModules clears the
    // two together.
    if (m_SymbolCacheEnabled && symbolFound && moduleFound)
    {
        m_SymbolCacheIndex.insert(address, uint32_t(m_SymbolCache.size()));
        m_SymbolCache.push_back(entry);
    }
}

bool NativeStackWalker::ResolveFrames(const uint64_t* list, uint32_t count)
{
    if (m_ModulesLoaded == 0)
        LoadModules(false);
    if (m_DbgHelp == nullptr || !m_DbgHelp->IsBound())
    {
        SetLastError(ERROR_DLL_INIT_FAILED);
        return false;
    }
    WalkLockHold hold(*this);
    void* symbolBuffer = malloc(kSymbolBufferSize);
    CallstackEntry entry;
    ClearCallstackEntry(entry);
    // Tells whether the loop reached the end of the list. It stays false for an empty list, a
    // failed allocation or a zero address that ends the loop early.
    bool lastDelivered = false;
    if (symbolBuffer != nullptr)
    {
        bool reloaded = false;
        for (uint32_t i = 0; i < count; ++i)
        {
            const uint64_t address = list[i];
            if (address == 0)
                break;
            ClearEntryForFrame(entry, address);
            if (TryResolveFrame(address, entry) == 0)
            {
                // Looked up anew for each frame, because a reload during an earlier frame empties
                // the cache. The whole entry is copied out, so a listener that edits its entry
                // does not change the cached one.
                auto cached = m_SymbolCacheEnabled ? m_SymbolCacheIndex.find(address) : m_SymbolCacheIndex.end();
                if (cached != m_SymbolCacheIndex.end())
                    memcpy(&entry, &m_SymbolCache[cached->second], sizeof entry);
                else
                    ResolveWithSymbolEngine(address, entry, symbolBuffer, reloaded);
            }
            OnCallstackEntry(i == 0 ? FrameEventKind::First : FrameEventKind::Next, entry);
            lastDelivered = i + 1 == count;
        }
    }
    // Sent only when the loop did not deliver the final address; a complete list ends with an
    // ordinary First or Next event. The entry may still hold the previous frame's data, so a
    // receiver should go by the kind.
    if (!lastDelivered)
        OnCallstackEntry(FrameEventKind::Last, entry);
    free(symbolBuffer);
    return true;
}
