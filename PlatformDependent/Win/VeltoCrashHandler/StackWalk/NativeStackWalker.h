#pragma once

#include "Core/DynamicArray.h"
#include "Core/HashMap.h"
#include "Core/HashSet.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/CallstackEntry.h"

#include <windows.h>

#include <cstdint>
#include <memory>

class DbgHelpContext;

// Code that no module describes (generated code) may come with its own unwind tables. A walker
// given such a lookup asks it first, before the symbol engine, while StackWalk64 unwinds.
struct CodeRangeLookup
{
    // The unwind entry covering the address, or null.
    const RUNTIME_FUNCTION* (*findEntry)(void* context, uint64_t address) = nullptr;
    // The base that the entry's offsets are relative to, or 0 when the address is not covered.
    uint64_t (*findBase)(void* context, uint64_t address) = nullptr;
    void* context = nullptr; // not owned
};

// Walks the threads of one process and resolves their frames with the symbol engine (dbghelp),
// which it loads at run time. One walker serves one crash on the main thread; every call into the
// engine is made under DbgHelpLock. Subclasses receive what it finds through the virtual
// operations below, whose order is fixed.
//
// A walk suspends the thread only while its frames are collected. Every way out of a walk, a
// structured exception included (see AbandonWalk), resumes a thread that this walker suspended
// and releases every hold on DbgHelpLock that it took.
class NativeStackWalker
{
public:
    static constexpr uint32_t kMaxFrames = 1024;
    static constexpr uint32_t kOptionFileVersions = 0x08;
    static constexpr uint32_t kOptionSearchPath = 0x10;

    // The walker keeps the process handle without owning it.
    NativeStackWalker(HANDLE process, uint32_t options, int32_t maxRecursion);
    virtual ~NativeStackWalker();
    NativeStackWalker(const NativeStackWalker&) = delete;
    NativeStackWalker& operator=(const NativeStackWalker&) = delete;

    virtual void OnSymInit(const char* searchPath, uint32_t options, const char* userName);
    virtual void OnLoadModule(const char* image, const char* module, uint64_t base, uint32_t size, uint32_t result,
                              const char* symbolTypeText, const char* pdbText, uint64_t fileVersion);
    virtual bool DefaultTrue();
    virtual void DefaultForwardToOutput(const char* text);
    // Edits the entry in place (names and fillers) and writes the frame's line to OnOutput.
    virtual void OnCallstackEntry(FrameEventKind kind, CallstackEntry& entry);
    virtual void OnDbgHelpError(const char* function, uint32_t win32Error, uint64_t address);
    virtual void OnOutput(const char* text);
    // Non-zero when the frame was resolved without the symbol engine.
    virtual int32_t TryResolveFrame(uint64_t address, CallstackEntry& entry);

    // Enumerates the process's modules and (re)initialises the symbol engine with them. Without
    // force it does nothing once modules are loaded.
    bool LoadModules(bool force);
    // True when the thread's frames were collected, even when none was found.
    bool WalkThread(HANDLE thread);
    bool CollectFrames(uint64_t* list, uint32_t& count, HANDLE thread);
    bool ResolveFrames(const uint64_t* list, uint32_t count);
    // The own-thread branch of CollectFrames for the calling process.
    bool UnwindOwnThread(const CONTEXT& context, uint64_t* list, uint32_t& count);

    // After a structured exception has left a walk: resumes the thread that the walk suspended and
    // releases the holds on DbgHelpLock that it took. Nothing when no walk was interrupted.
    void AbandonWalk();

    // True when dbghelp is loaded and bound, loading it when needed; a walk checks this before it
    // suspends any thread.
    bool EnsureSymbolEngine();

    void SetCodeRangeLookup(const CodeRangeLookup& lookup) { m_CodeRanges = lookup; }
    // Remembers what each native frame address resolved to, so that a frame shared by many
    // threads is looked up once per walker. A forced module reload empties it.
    void SetSymbolCacheEnabled(bool enabled) { m_SymbolCacheEnabled = enabled; }
    // Serves StackWalk64's many small reads of the other process from whole pages read once:
    // pages of the thread's stack for the length of one frame collection, pages inside the
    // process's modules (code and unwind data, which a walk never sees change) for the walker's
    // life. A page that cannot be read whole is never cached; the read goes to the process.
    void SetMemoryCacheEnabled(bool enabled);
    // Reads of the other process that the memory cache could not serve, since construction.
    uint64_t GetProcessReads() const { return m_ProcessReads; }

    DbgHelpContext* GetDbgHelpContext() const { return m_DbgHelp.get(); }
    HANDLE GetProcess() const { return m_Process; }
    uint32_t GetProcessId() const { return m_ProcessId; }
    bool AreModulesLoaded() const { return m_ModulesLoaded != 0; }
    int32_t GetMaxRecursion() const { return m_MaxRecursion; }
    // Holds on DbgHelpLock that this walker has taken and not yet released.
    int32_t GetLockHolds() const { return m_LockHolds; }
    HANDLE GetSuspendedThread() const { return m_SuspendedThread; }

protected:
    // Formats into a 1024-character buffer, cut to fit, and passes the text to OnOutput.
    void OutputFormatted(const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));

private:
    friend class WalkLockHold;
    friend class WalkSuspension;

    bool EnumerateWithToolHelp();
    bool EnumerateWithPsapi();
    void BuildSearchPath(char* path, size_t size);
    void LoadEveryModule();
    void ResolveWithSymbolEngine(uint64_t address, CallstackEntry& entry, void* symbolBuffer, bool& reloaded);
    bool ReadThroughCache(uint64_t address, void* buffer, uint32_t size);
    const uint8_t* FindOrReadPage(uint64_t page);
    bool IsInsideModule(uint64_t address) const;
    static BOOL WINAPI ReadMemoryRoutine(HANDLE process, DWORD64 address, PVOID buffer, DWORD size, LPDWORD read);
    static PVOID WINAPI FunctionTableAccessRoutine(HANDLE process, DWORD64 address);
    static DWORD64 WINAPI ModuleBaseRoutine(HANDLE process, DWORD64 address);

    std::unique_ptr<DbgHelpContext> m_DbgHelp; // owned; null when it could not be made
    HANDLE m_Process;                          // not owned
    uint32_t m_ProcessId;
    uint32_t m_ModulesLoaded = 0;
    uint32_t m_Options;
    int32_t m_MaxRecursion; // 0 or less switches the repeat test off
    CodeRangeLookup m_CodeRanges;
    bool m_SymbolCacheEnabled = false;
    HashMap<uint64_t, uint32_t> m_SymbolCacheIndex; // address -> index into m_SymbolCache
    dynamic_array<CallstackEntry> m_SymbolCache;
    // Addresses whose symbol was still missing after a forced module reload: the modules of a
    // crashed game do not change, so they never cause another reload (with the symbol cache on).
    HashSet<uint64_t> m_MissingAfterReload;
    bool m_MemoryCacheEnabled = false;
    HashMap<uint64_t, uint32_t> m_ImagePageIndex; // page address -> page number in m_ImagePages
    dynamic_array<uint8_t> m_ImagePages;          // kPageSize bytes per page
    HashMap<uint64_t, uint32_t> m_StackPageIndex; // emptied by every frame collection
    dynamic_array<uint8_t> m_StackPages;
    uint64_t m_ProcessReads = 0;
    // The walk in progress, for AbandonWalk: the thread it suspended (null when none) and the
    // holds it took on DbgHelpLock.
    HANDLE m_SuspendedThread = nullptr;
    int32_t m_LockHolds = 0;
};

// Reads another process's memory for StackWalk64, with the byte count stored back as 32 bits.
BOOL WINAPI StackWalkReadMemory(HANDLE process, DWORD64 address, PVOID buffer, DWORD size, LPDWORD bytesRead);
