#pragma once
// What torvo.initialize must ask of the host, derived from the kernel table.
#include <string>
#include <vector>

#include "JobKernels/Frame/KernelTable.h"

namespace jobkernels::testing
{

// Every name the externals initializers ask the resolver for, in the order torvo.initialize
// runs them (kernel slot order, each kernel's functions in binding order).
inline std::vector<std::string> ExpectedResolverNames()
{
    std::vector<std::string> names;
    for (const KernelInfo& kernel : kKernels)
        for (HostFunction function : kernel.functions)
            names.push_back(kHostFunctionNames[static_cast<int>(function)]);
    return names;
}

inline int ExpectedTableStatics()
{
    int count = 0;
    for (const KernelInfo& kernel : kKernels)
        count += kernel.statics == StaticsKind::Table;
    return count;
}

} // namespace jobkernels::testing
