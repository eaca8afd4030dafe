#include "Runtime/VirtualFileSystem/LocalFileHandler.h"

#include "Core/StringConversion.h"
#include "Runtime/VirtualFileSystem/LocalFileWin32.h"

#include <cwchar>

// The Win32 form of a path, and the program's own path.

namespace
{
// From this many bytes on a path needs the "\\?\" form.
constexpr uint64_t kLongPathThreshold = 248;

bool StartsWith(const wchar_t* text, const wchar_t* prefix)
{
    return wcsncmp(text, prefix, wcslen(prefix)) == 0;
}
} // namespace

void LocalFileHandler::ToWidePath(const char* path, EngineWideString& out)
{
    if (path == nullptr || path[0] == '\0')
    {
        out.clear();
        return;
    }
    const EngineString absolute = ToAbsolutePath(path);
    ConvertUtf8ToWide(absolute, out);
    wchar_t* units = out.data_writable();
    for (uint64_t i = 0; i < out.size(); ++i)
    {
        if (units[i] == L'/')
            units[i] = L'\\';
    }
    if (absolute.size() < kLongPathThreshold || StartsWith(out.c_str(), L"\\\\?\\") ||
        StartsWith(out.c_str(), L"\\\\.\\"))
        return;

    // The prefixed form turns off Win32's own path handling, so the path must already be
    // absolute with "." and ".." resolved: GetFullPathNameW does that for relative, rooted and
    // UNC paths alike.
    const DWORD needed = GetFullPathNameW(out.c_str(), 0, nullptr, nullptr);
    EngineWideString full(kMemDefault);
    if (needed != 0)
    {
        full.resize(needed);
        const DWORD written = GetFullPathNameW(out.c_str(), needed, full.data_writable(), nullptr);
        full.resize(written != 0 && written < needed ? written : 0);
    }
    if (full.empty())
        full = out;
    // A device name resolves to the device namespace ("C:\dir\NUL" gives "\\.\NUL"), which takes
    // no prefix; only a result that is a UNC path gets the UNC form.
    if (StartsWith(full.c_str(), L"\\\\.\\") || StartsWith(full.c_str(), L"\\\\?\\"))
    {
        out = full;
        return;
    }

    EngineWideString prefixed(kMemDefault);
    if (StartsWith(full.c_str(), L"\\\\"))
    {
        prefixed.append(L"\\\\?\\UNC\\");
        prefixed.append(full.c_str() + 2, full.size() - 2);
    }
    else
    {
        prefixed.append(L"\\\\?\\");
        prefixed.append(full.c_str(), full.size());
    }
    out = prefixed;
}

StringView LocalFileHandler::GetExecutablePath()
{
    if (m_ExecutablePath.empty())
    {
        HMODULE module = static_cast<HMODULE>(GetExecutableModule());
        EngineWideString buffer(kMemDefault);
        DWORD length = 0;
        for (DWORD size = MAX_PATH;; size += MAX_PATH)
        {
            buffer.resize(size);
            length = GetModuleFileNameW(module, buffer.data_writable(), size);
            if (length < size)
                break;
        }
        buffer.resize(length);
        ConvertWideToUtf8(buffer.c_str(), buffer.size(), m_ExecutablePath);
        ConvertToForwardSlashes(m_ExecutablePath.data_writable(), m_ExecutablePath.size());
    }
    return m_ExecutablePath;
}
