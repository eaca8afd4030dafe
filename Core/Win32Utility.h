#pragma once

#include "Core/EngineString.h"

#include <cstdint>

// The system's text for a Win32 error, with its trailing line break, or "Unknown error [%i]".
EngineString GetWin32ErrorText(uint32_t errorCode);

// Closes a HANDLE that is neither null nor INVALID_HANDLE_VALUE and sets it to
// INVALID_HANDLE_VALUE; a null handle stays null.
void CloseHandleIfValid(void*& handle);

// Owns one HANDLE; closes it on destruction, treating null and INVALID_HANDLE_VALUE alike.
class ScopedHandle
{
public:
    ScopedHandle() = default;
    explicit ScopedHandle(void* handle) : m_Handle(handle) {}
    ~ScopedHandle() { CloseHandleIfValid(m_Handle); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ScopedHandle(ScopedHandle&& other) noexcept : m_Handle(other.Release()) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }

    void* Get() const { return m_Handle; }
    bool IsValid() const;
    void Reset(void* handle = nullptr);
    void* Release();

private:
    void* m_Handle = nullptr;
};
