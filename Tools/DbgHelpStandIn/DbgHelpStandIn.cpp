// A symbol-engine library that exports only part of what the stack walker binds (its set-up
// calls, but no StackWalk64), for the test that a partly bound engine is never used.

#include <windows.h>

extern "C"
{
    __declspec(dllexport) BOOL WINAPI SymInitialize(HANDLE, PCSTR, BOOL)
    {
        return TRUE;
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
}
