/*
 * Wraps two Win32 chores: turning an error code into UTF-8 text, and closing handles exactly where
 * one is held. ScopedHandle keeps ownership by routing its closes through CloseHandleIfValid,
 * which overwrites the closed value so that it is not closed twice.
 */
#include "Core/Win32Utility.h"

#include "Core/StringConversion.h"

#include <cstdio>
#include <windows.h>

EngineString GetWin32ErrorText(uint32_t errorCode)
{
    wchar_t* message = nullptr;
    // With the allocate flag the system stores its own buffer's address in message, hence the
    // cast, and LocalFree must release it. Inserts are ignored because no arguments are supplied
    // for them.
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                       nullptr, errorCode, LANG_USER_DEFAULT, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    if (length != 0 && message != nullptr)
    {
        EngineString text(kMemDefault);
        ConvertWideToUtf8(message, length, text);
        LocalFree(message);
        return text;
    }
    if (message != nullptr)
        LocalFree(message);
    char buffer[100];
    // The code is printed as signed, so 0x80004005 appears as -2147467259.
    snprintf(buffer, sizeof buffer, "Unknown error [%i]", int(errorCode));
    return EngineString(buffer, kMemString);
}

void CloseHandleIfValid(void*& handle)
{
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr)
        return;
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
}

bool ScopedHandle::IsValid() const
{
    return m_Handle != nullptr && m_Handle != INVALID_HANDLE_VALUE;
}

void ScopedHandle::Reset(void* handle)
{
    CloseHandleIfValid(m_Handle);
    m_Handle = handle;
}

void* ScopedHandle::Release()
{
    void* handle = m_Handle;
    // Clearing the member hands the duty to close over to the caller; the destructor then finds
    // null.
    m_Handle = nullptr;
    return handle;
}
