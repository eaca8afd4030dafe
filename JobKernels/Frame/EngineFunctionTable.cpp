#include "JobKernels/Frame/EngineFunctionTable.h"

#include <cstring>

namespace jobkernels
{

constinit EngineFunctionTable g_EngineFunctions = {};

void BindHostFunction(HostFunction function, void* address)
{
    // The entries are typed function pointers; the resolver hands out untyped addresses.
    std::memcpy(reinterpret_cast<char*>(&g_EngineFunctions) + static_cast<size_t>(function) * sizeof(void*), &address,
                sizeof address);
}

} // namespace jobkernels
