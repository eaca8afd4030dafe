// Symbol-engine libraries for the walker's set-up tests. DbgHelpStandIn exports only part of what
// the walker binds (its set-up calls, but no StackWalk64), for the test that a partly bound engine
// is never used. With STANDIN_FAILING_INIT it exports every required entry point but neither
// SymGetLineFromAddr64 nor SymGetSearchPath, and its SymInitialize fails with "access denied".

// Pointer parameters are plain void*: the symbol engine header would declare these names as
// imports.
#include <windows.h>

extern "C"
{
    __declspec(dllexport) BOOL WINAPI SymInitialize(HANDLE, PCSTR, BOOL)
    {
#ifdef STANDIN_FAILING_INIT
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
#else
        return TRUE;
#endif
    }
    __declspec(dllexport) BOOL WINAPI SymCleanup(HANDLE)
    {
        return TRUE;
    }
    __declspec(dllexport) DWORD WINAPI SymGetOptions()
    {
        return 0;
    }
    __declspec(dllexport) DWORD WINAPI SymSetOptions(DWORD options)
    {
        return options;
    }

#ifdef STANDIN_FAILING_INIT
    __declspec(dllexport) PVOID WINAPI SymFunctionTableAccess64(HANDLE, DWORD64)
    {
        return nullptr;
    }
    __declspec(dllexport) DWORD64 WINAPI SymGetModuleBase64(HANDLE, DWORD64)
    {
        return 0;
    }
    __declspec(dllexport) BOOL WINAPI SymGetModuleInfo64(HANDLE, DWORD64, void*)
    {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    __declspec(dllexport) BOOL WINAPI SymGetSymFromAddr64(HANDLE, DWORD64, PDWORD64, void*)
    {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    __declspec(dllexport) DWORD64 WINAPI SymLoadModule64(HANDLE, HANDLE, PCSTR, PCSTR, DWORD64 base, DWORD)
    {
        return base;
    }
    // No step: every walk ends at once.
    __declspec(dllexport) BOOL WINAPI StackWalk64(DWORD, HANDLE, HANDLE, void*, PVOID, void*, void*, void*, void*)
    {
        return FALSE;
    }
    __declspec(dllexport) DWORD WINAPI UnDecorateSymbolName(PCSTR, PSTR output, DWORD, DWORD)
    {
        output[0] = '\0';
        return 0;
    }
#endif
}
