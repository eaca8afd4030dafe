#pragma once
// The job library as a host binds it: exports looked up by name, torvo.initialize, the
// dispatchers. Either jobkernels.dll loaded with LoadLibrary (Windows), or the library linked
// into this process (in-process tests and the native builds).
#include <memory>
#include <string>
#include <vector>

#include "JobKernels/Frame/JobEntry.h"

namespace kernelhost
{

class KernelLibrary
{
public:
    using ExportLookup = void* (*)(const char* name);

    // The library linked into this process, e.g. through jobkernels::FindStaticExport.
    static KernelLibrary InProcess(ExportLookup lookup);
    // jobkernels.dll at path; on failure an empty library and the reason in error.
    static KernelLibrary LoadDll(const std::string& path, std::string* error);
    // The DLL beside the running program.
    static KernelLibrary LoadDllBesideProgram(std::string* error);

    KernelLibrary();
    ~KernelLibrary();
    KernelLibrary(KernelLibrary&&) noexcept;
    KernelLibrary& operator=(KernelLibrary&&) noexcept;

    bool IsLoaded() const;
    void* Find(const char* name) const;
    // Every export name of the loaded DLL, in the export directory's order; empty in-process.
    std::vector<std::string> ExportNames() const;

    // Calls torvo.initialize; false when the library lacks it.
    bool Initialize(jobkernels::FunctionResolver resolver) const;

    // The dispatcher exported under a kernel's hash, with the kernel's signature.
    template <class Signature>
    Signature* Dispatcher(const char* hash) const
    {
        return reinterpret_cast<Signature*>(Find(hash));
    }

private:
    struct Module;
    std::unique_ptr<Module> m_Module;
    ExportLookup m_Lookup = nullptr;
};

} // namespace kernelhost
