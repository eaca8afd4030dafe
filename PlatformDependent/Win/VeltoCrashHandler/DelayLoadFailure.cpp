// The libraries that only a crash or an upload needs (the symbol engine's minidump writer, the
// progress window's user32, comctl32 and gdi32, version, shell32, shlwapi, bcrypt, WinINet) are
// imported on first use, so that a handler that only watches never loads them. When one of them
// cannot be loaded, or lacks a function, the delay-load helper would raise an exception and end
// the handler. This failure hook makes the call fail instead, the way that function reports
// failure, so that its caller's ordinary failure path runs: the upload, the minidump or the
// progress window fails and the crash handling goes on.
//
// A library that failed to load is not tried again: the helper records the program's own module
// in its place, in which no function is found, and every function of it binds to its failure
// stub on first use. Each stub is bound once, into the import slot of its function.
//
// The stubs take no arguments: the x64 calling convention leaves the arguments to the caller, and
// every delay-imported function returns an integer or a pointer in the same register.

#include <windows.h>

#include <delayimp.h>
#include <shlobj.h>

#include <cstring>

namespace
{
constexpr LONG kStatusDllNotFound = static_cast<LONG>(0xC0000135);
constexpr LONG kStatusEntryPointNotFound = static_cast<LONG>(0xC0000139);

template <DWORD Error>
INT_PTR WINAPI FailWithZero()
{
    SetLastError(Error);
    return 0;
}

template <DWORD Error>
INT_PTR WINAPI FailWithMinusOne()
{
    SetLastError(Error);
    return -1;
}

// Functions that return a Win32 error code, 0 meaning success.
template <DWORD Error>
INT_PTR WINAPI FailWithErrorCode()
{
    SetLastError(Error);
    return Error;
}

template <DWORD Error>
INT_PTR WINAPI FailWithHResult()
{
    SetLastError(Error);
    return HRESULT_FROM_WIN32(Error);
}

// SHGetKnownFolderPath also clears its out parameter on failure; callers free it either way.
template <DWORD Error>
HRESULT WINAPI FailKnownFolderPath(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR* path)
{
    if (path != nullptr)
        *path = nullptr;
    SetLastError(Error);
    return HRESULT_FROM_WIN32(Error);
}

template <DWORD Error>
INT_PTR WINAPI FailWithStatus()
{
    SetLastError(Error);
    return Error == ERROR_MOD_NOT_FOUND ? kStatusDllNotFound : kStatusEntryPointNotFound;
}

enum class FailureKind
{
    Zero,
    MinusOne,
    ErrorCode,
    HResult,
    KnownFolderPath,
    Status,
};

// How the functions whose failure is not a 0 result report it; every other delay-imported
// function returns 0 (FALSE, a null handle or pointer, a zero size or base) on failure and sets
// the last error.
struct FailureRule
{
    const char* function;
    FailureKind kind;
};
constexpr FailureRule kFailureRules[] = {
    {"DialogBoxParamA", FailureKind::MinusOne},
    {"SHCreateDirectoryExW", FailureKind::ErrorCode},
    {"SHFileOperationW", FailureKind::ErrorCode},
    {"SHGetFolderPathW", FailureKind::HResult},
    {"SHGetKnownFolderPath", FailureKind::KnownFolderPath},
};

FailureKind KindOf(const DelayLoadInfo& info)
{
    if (_stricmp(info.szDll, "bcrypt.dll") == 0)
        return FailureKind::Status;
    if (!info.dlp.fImportByName)
        return FailureKind::Zero;
    for (const FailureRule& rule : kFailureRules)
    {
        if (strcmp(rule.function, info.dlp.szProcName) == 0)
            return rule.kind;
    }
    return FailureKind::Zero;
}

template <DWORD Error>
FARPROC StubFor(FailureKind kind)
{
    switch (kind)
    {
    case FailureKind::MinusOne:
        return reinterpret_cast<FARPROC>(&FailWithMinusOne<Error>);
    case FailureKind::ErrorCode:
        return reinterpret_cast<FARPROC>(&FailWithErrorCode<Error>);
    case FailureKind::HResult:
        return reinterpret_cast<FARPROC>(&FailWithHResult<Error>);
    case FailureKind::KnownFolderPath:
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&FailKnownFolderPath<Error>));
    case FailureKind::Status:
        return reinterpret_cast<FARPROC>(&FailWithStatus<Error>);
    case FailureKind::Zero:
        break;
    }
    return reinterpret_cast<FARPROC>(&FailWithZero<Error>);
}

FARPROC WINAPI OnDelayLoadFailure(unsigned notification, DelayLoadInfo* info)
{
    // The program's own module exports nothing, so the lookup that follows fails and comes back
    // here for a stub.
    HMODULE self = GetModuleHandleW(nullptr);
    if (notification == dliFailLoadLib)
        return reinterpret_cast<FARPROC>(self);
    if (notification != dliFailGetProc || info == nullptr)
        return nullptr;
    const FailureKind kind = KindOf(*info);
    return info->hmodCur == self ? StubFor<ERROR_MOD_NOT_FOUND>(kind) : StubFor<ERROR_PROC_NOT_FOUND>(kind);
}
} // namespace

// Read by the delay-load helper; constant-initialised, so it is in place before any static
// initialiser could make a delay-imported call.
extern "C"
{
    PfnDliHook __pfnDliFailureHook2 = &OnDelayLoadFailure;
}
