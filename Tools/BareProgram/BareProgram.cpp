// The floor of the crash handler's start-up: a Win32 program of the same subsystem and run time
// that does nothing but read its standard input until it is closed. With --initialize-com it first
// initialises COM for its thread as multithreaded, as the handler must before it chooses a mode:
// under Wine that alone loads ole32 with combase, rpcrt4, user32 and gdi32. ole32 is looked up
// only then, so that the plain floor does not load it.

#include <windows.h>
#include <objbase.h>

#include <cwchar>

namespace
{
bool InitializeCom()
{
    using CoInitializeExFunction = HRESULT(WINAPI*)(void*, DWORD);
    HMODULE ole32 = LoadLibraryW(L"ole32.dll");
    auto initialize = ole32 == nullptr ? nullptr
                                       : reinterpret_cast<CoInitializeExFunction>(
                                             reinterpret_cast<void*>(GetProcAddress(ole32, "CoInitializeEx")));
    return initialize != nullptr && SUCCEEDED(initialize(nullptr, COINIT_MULTITHREADED));
}
} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    if (wcsstr(GetCommandLineW(), L" --initialize-com") != nullptr && !InitializeCom())
        return 1;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[4096];
    DWORD read = 0;
    while (input != nullptr && input != INVALID_HANDLE_VALUE &&
           ReadFile(input, buffer, sizeof buffer, &read, nullptr) && read > 0)
    {
    }
    return 0;
}
