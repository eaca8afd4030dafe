#pragma once

#include "Core/DynamicArray.h"
#include "Core/EngineString.h"
#include "Core/HashSet.h"

#include <windows.h>

#include <dbghelp.h>

class NativeStackWalker;

// One module of the watched process as the enumeration found it.
struct ModuleRecord
{
    EngineString imagePath{kMemString}; // empty when the source gave none
    EngineString moduleName{kMemString};
    uint64_t base = 0;
    uint32_t size = 0;
};

// The symbol engine as one walker uses it: the dbghelp library, thirteen entry points bound by
// name, and the modules of the watched process with their folders. Owned by its walker; used on
// the main thread only. Every call into the engine is made under DbgHelpLock.
//
// Binding is all or nothing: when a required entry point is missing, every pointer is cleared
// and the library is released, so no caller can reach a half-bound engine.
class DbgHelpContext
{
public:
    using SymCleanupFunction = BOOL(WINAPI*)(HANDLE);
    using SymFunctionTableAccess64Function = PVOID(WINAPI*)(HANDLE, DWORD64);
    using SymGetLineFromAddr64Function = BOOL(WINAPI*)(HANDLE, DWORD64, PDWORD, PIMAGEHLP_LINE64);
    using SymGetModuleBase64Function = DWORD64(WINAPI*)(HANDLE, DWORD64);
    using SymGetModuleInfo64Function = BOOL(WINAPI*)(HANDLE, DWORD64, PIMAGEHLP_MODULE64);
    using SymGetOptionsFunction = DWORD(WINAPI*)();
    using SymGetSymFromAddr64Function = BOOL(WINAPI*)(HANDLE, DWORD64, PDWORD64, PIMAGEHLP_SYMBOL64);
    using SymInitializeFunction = BOOL(WINAPI*)(HANDLE, PCSTR, BOOL);
    using SymLoadModule64Function = DWORD64(WINAPI*)(HANDLE, HANDLE, PCSTR, PCSTR, DWORD64, DWORD);
    using SymSetOptionsFunction = DWORD(WINAPI*)(DWORD);
    using StackWalk64Function = BOOL(WINAPI*)(DWORD, HANDLE, HANDLE, LPSTACKFRAME64, PVOID,
                                              PREAD_PROCESS_MEMORY_ROUTINE64, PFUNCTION_TABLE_ACCESS_ROUTINE64,
                                              PGET_MODULE_BASE_ROUTINE64, PTRANSLATE_ADDRESS_ROUTINE64);
    using UnDecorateSymbolNameFunction = DWORD(WINAPI*)(PCSTR, PSTR, DWORD, DWORD);
    using SymGetSearchPathFunction = BOOL(WINAPI*)(HANDLE, PSTR, DWORD);

    // The module record sizes that GetModuleInfo asks for: the full record, then the older one.
    static constexpr DWORD kModuleInfoSize = 1672;
    static constexpr DWORD kOldModuleInfoSize = 584;

    DbgHelpContext(NativeStackWalker* owner, HANDLE process);
    ~DbgHelpContext();
    DbgHelpContext(const DbgHelpContext&) = delete;
    DbgHelpContext& operator=(const DbgHelpContext&) = delete;

    // Loads dbghelp when needed, binds the entry points and initialises the symbol engine for the
    // process with the search path (or the engine's default for null).
    bool Load(const char* searchPath);
    // An absolute path of the library to load in place of the usual search (a symbol engine of
    // the caller's choosing); an empty path restores the search. Takes effect at the next Load
    // while no library is held.
    void SetLibraryPath(const wchar_t* path) { m_LibraryPath = path != nullptr ? path : L""; }
    // Appends a module and records its folder.
    void AddModule(const char* imagePath, const char* moduleName, uint64_t base, uint32_t size);
    void ClearModules();
    // Module information for an address; the record is cleared first. False with the last error
    // set when neither record size is answered.
    bool GetModuleInfo(HANDLE process, uint64_t address, IMAGEHLP_MODULE64& record);

    HMODULE GetLibrary() const { return m_Library; }
    bool IsBound() const { return m_Library != nullptr && m_StackWalk64 != nullptr; }
    const dynamic_array<ModuleRecord>& GetModules() const { return m_Modules; }
    HashSet<EngineString>& GetFolders() { return m_Folders; }

    SymCleanupFunction m_SymCleanup = nullptr;
    SymFunctionTableAccess64Function m_SymFunctionTableAccess64 = nullptr;
    SymGetLineFromAddr64Function m_SymGetLineFromAddr64 = nullptr; // optional
    SymGetModuleBase64Function m_SymGetModuleBase64 = nullptr;
    SymGetModuleInfo64Function m_SymGetModuleInfo64 = nullptr;
    SymGetOptionsFunction m_SymGetOptions = nullptr;
    SymGetSymFromAddr64Function m_SymGetSymFromAddr64 = nullptr;
    SymInitializeFunction m_SymInitialize = nullptr;
    SymLoadModule64Function m_SymLoadModule64 = nullptr;
    SymSetOptionsFunction m_SymSetOptions = nullptr;
    StackWalk64Function m_StackWalk64 = nullptr;
    UnDecorateSymbolNameFunction m_UnDecorateSymbolName = nullptr;
    SymGetSearchPathFunction m_SymGetSearchPath = nullptr; // optional

private:
    bool LoadLibraryOnce();
    bool Bind();
    void Unbind();

    NativeStackWalker* m_Owner; // not owned
    HMODULE m_Library = nullptr;
    HANDLE m_Process;             // not owned
    char* m_SearchPath = nullptr; // owned; the text last handed to SymInitialize
    bool m_Initialized = false;   // SymInitialize succeeded for the process
    EngineWideString m_LibraryPath{kMemString};
    dynamic_array<ModuleRecord> m_Modules{kMemFormatScratch};
    HashSet<EngineString> m_Folders{kMemFormatScratch};
};
