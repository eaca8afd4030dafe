#include "JobKernels/Frame/KernelStatics.h"

#include "JobKernels/Frame/EngineFunctionTable.h"

namespace jobkernels
{

constinit KernelStatics gKernelStatics = {};

void InitializeStatics(StaticsKind kind)
{
    switch (kind)
    {
    case StaticsKind::None:
        return;
    case StaticsKind::Table:
        // Bound by the externals initializers, which all run first.
        gKernelStatics.sharedAllocatorTable = static_cast<SharedAllocatorTable*>(
            gEngineFunctions.getOrCreateSharedMemory(kSharedAllocatorTableKeyLow, kSharedAllocatorTableKeyHigh,
                                                     kSharedAllocatorTableSize, kSharedAllocatorTableAlignment));
        return;
    case StaticsKind::Rotation:
        for (int i = 0; i < 4; ++i)
            gKernelStatics.rotation[i] = kStaticRotation[i];
        return;
    }
}

} // namespace jobkernels
