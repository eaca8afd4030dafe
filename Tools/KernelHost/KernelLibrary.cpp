/*
 * Binds the job library through a single lookup by name, whether it is linked into this process or
 * loaded as a Windows module. Find chooses between the two sources, and both Initialize and the
 * header's Dispatcher are built on it. An object with neither source is the empty library, for
 * which IsLoaded is false and Find gives null; a failed load returns such an object. Outside
 * Windows only the in-process lookup can work, and the loaders just report why they fail.
 */
#include "Tools/KernelHost/KernelLibrary.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kernelhost
{

#ifdef _WIN32
// Owns the loaded module; FreeLibrary on destruction.
struct KernelLibrary::Module
{
    // Stays null until LoadDll stores a loaded module. Once the destructor has run, pointers
    // obtained from Find no longer point at mapped code, so the library must outlive its
    // dispatchers.
    HMODULE handle = nullptr;
    ~Module()
    {
        if (handle)
            FreeLibrary(handle);
    }
};
#else
// An empty definition is enough here: unique_ptr only needs a complete type to delete.
struct KernelLibrary::Module
{
};
#endif

// These four are defaulted here and not in the header, because destroying m_Module needs the
// complete Module. Moving copies the plain m_Lookup pointer, so a moved-from in-process library
// still answers, while a moved-from DLL library becomes empty.
KernelLibrary::KernelLibrary() = default;
KernelLibrary::~KernelLibrary() = default;
KernelLibrary::KernelLibrary(KernelLibrary&&) noexcept = default;
KernelLibrary& KernelLibrary::operator=(KernelLibrary&&) noexcept = default;

KernelLibrary KernelLibrary::InProcess(ExportLookup lookup)
{
    KernelLibrary library;
    library.m_Lookup = lookup;
    return library;
}

bool KernelLibrary::IsLoaded() const
{
    return m_Lookup != nullptr || m_Module != nullptr;
}

bool KernelLibrary::Initialize(jobkernels::FunctionResolver resolver) const
{
    // The cast is unchecked: the export must really take one FunctionResolver and return nothing.
    auto* initialize = reinterpret_cast<void (*)(jobkernels::FunctionResolver)>(Find("torvo.initialize"));
    if (!initialize)
        return false;
    initialize(resolver);
    return true;
}

#ifdef _WIN32

namespace
{

std::wstring Widen(const std::string& text)
{
    if (text.empty())
        return {};
    // The first call only measures. Passing the explicit size leaves the terminator out of the
    // count, since the string adds its own; a two-byte UTF-8 "é" gives length 1. Empty text
    // returned earlier because the conversion rejects a zero length.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(length, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), length);
    return wide;
}

std::string Narrow(const std::wstring& text)
{
    if (text.empty())
        return {};
    // The same two steps in reverse; the last two arguments must be null for CP_UTF8.
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(length, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), narrow.data(), length, nullptr, nullptr);
    return narrow;
}

} // namespace

KernelLibrary KernelLibrary::LoadDll(const std::string& path, std::string* error)
{
    KernelLibrary library;
    HMODULE handle = LoadLibraryW(Widen(path).c_str());
    if (!handle)
    {
        if (error)
            *error = "LoadLibrary(" + path + ") failed with error " + std::to_string(GetLastError());
        return library;
    }
    library.m_Module = std::make_unique<Module>();
    library.m_Module->handle = handle;
    return library;
}

KernelLibrary KernelLibrary::LoadDllBesideProgram(std::string* error)
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;)
    {
        // A buffer that is too small gives a truncated path and a length equal to its size, so
        // only a smaller length is complete. Otherwise the buffer doubles, from 260 to 520 and so
        // on.
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (length == 0)
        {
            if (error)
                *error = "GetModuleFileNameW failed with error " + std::to_string(GetLastError());
            return {};
        }
        if (length < path.size())
        {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    // Keeps the last separator: in C:\tools\test.exe it is at index 8, so 9 characters, C:\tools\,
    // remain. With no separator, npos + 1 wraps to 0 and leaves the bare DLL name.
    path.resize(path.find_last_of(L"\\/") + 1);
    return LoadDll(Narrow(path) + "jobkernels.dll", error);
}

void* KernelLibrary::Find(const char* name) const
{
    if (m_Lookup)
        return m_Lookup(name);
    if (!m_Module)
        return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(m_Module->handle, name));
}

std::vector<std::string> KernelLibrary::ExportNames() const
{
    std::vector<std::string> names;
    if (!m_Module)
        return names;
    // A module handle is the base address of the mapped image, so the relative addresses in its
    // headers are added to it directly, with no translation to file offsets.
    auto* base = reinterpret_cast<const unsigned char*>(m_Module->handle);
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (directory.VirtualAddress == 0)
        return names;
    auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
    // This table covers named exports only; one exported by ordinal alone does not appear.
    auto* nameRvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        names.emplace_back(reinterpret_cast<const char*>(base + nameRvas[i]));
    return names;
}

#else

KernelLibrary KernelLibrary::LoadDll(const std::string& path, std::string* error)
{
    if (error)
        *error = "loading " + path + ": a DLL host needs Windows";
    return {};
}

KernelLibrary KernelLibrary::LoadDllBesideProgram(std::string* error)
{
    return LoadDll("jobkernels.dll", error);
}

void* KernelLibrary::Find(const char* name) const
{
    return m_Lookup ? m_Lookup(name) : nullptr;
}

std::vector<std::string> KernelLibrary::ExportNames() const
{
    return {};
}

#endif

} // namespace kernelhost
