#pragma once
// The engine functions shared by every kernel of both builds, bound by name at initialization.
#include <type_traits>

#include "JobKernels/Frame/JobEntry.h"

namespace jobkernels
{

enum class HostFunction : uint8_t
{
#define HOST_FUNCTION(id, field, name, signature) id,
#include "JobKernels/Frame/HostFunctions.def"
#undef HOST_FUNCTION
};

inline constexpr int kHostFunctionCount = 0
#define HOST_FUNCTION(id, field, name, signature) +1
#include "JobKernels/Frame/HostFunctions.def"
#undef HOST_FUNCTION
    ;
static_assert(kHostFunctionCount == 19);

// Indexed by HostFunction: the exact names the resolver is asked for.
inline constexpr const char* kHostFunctionNames[kHostFunctionCount] = {
#define HOST_FUNCTION(id, field, name, signature) name,
#include "JobKernels/Frame/HostFunctions.def"
#undef HOST_FUNCTION
};

struct EngineFunctionTable
{
#define HOST_FUNCTION(id, field, name, signature) std::add_pointer_t<signature> field;
#include "JobKernels/Frame/HostFunctions.def"
#undef HOST_FUNCTION
};
static_assert(sizeof(EngineFunctionTable) == kHostFunctionCount * sizeof(void*));
static_assert(offsetof(EngineFunctionTable, unsafeMalloc) == 0);
static_assert(offsetof(EngineFunctionTable, torvoAbort) == 8);
static_assert(offsetof(EngineFunctionTable, getWorkStealingRange) == 16);
static_assert(offsetof(EngineFunctionTable, calculateInterpolatedProbes) == 18 * 8);

// Written only by torvo.initialize and the externals initializers, read by kernels after it.
extern constinit EngineFunctionTable g_EngineFunctions;

// Stores a resolver answer, null included, into the function's entry.
void BindHostFunction(HostFunction function, void* address);

} // namespace jobkernels
