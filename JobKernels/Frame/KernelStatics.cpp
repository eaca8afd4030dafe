/*
 * Holds the static data that kernels share and fills it one kind at a time; a call writes at most
 * one field and leaves the other as it was.
 */
#include "JobKernels/Frame/KernelStatics.h"

#include "JobKernels/Frame/EngineFunctionTable.h"

namespace jobkernels
{

// Constant-initialized, so the pointer is null and the rotation all zeros until an initializer
// runs.
constinit KernelStatics g_KernelStatics = {};

void InitializeStatics(StaticsKind kind)
{
    switch (kind)
    {
    case StaticsKind::None:
        return;
    case StaticsKind::Table:
        // Bound by the externals initializers, which all run first.
        g_KernelStatics.sharedAllocatorTable = static_cast<SharedAllocatorTable*>(
            g_EngineFunctions.getOrCreateSharedMemory(kSharedAllocatorTableKeyLow, kSharedAllocatorTableKeyHigh,
                                                      kSharedAllocatorTableSize, kSharedAllocatorTableAlignment));
        return;
    case StaticsKind::Rotation:
        for (int i = 0; i < 4; ++i)
            g_KernelStatics.rotation[i] = kStaticRotation[i];
        return;
    }
}

} // namespace jobkernels
