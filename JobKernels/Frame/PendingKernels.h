// Kernels not built yet, one line each. Their entry reports "<Name> is not built yet" through
// torvo_abort (type System.NotImplementedException) instead of pretending to work.
// Building a kernel: delete its line here and define it in a kernel source (see KernelBuild.h).
// Lines are grouped by family, so branches that build different families merge cleanly.

// Draw groups
JOBKERNELS_PENDING(RemoveDrawGroupInstances)
JOBKERNELS_PENDING(BuildDrawGroups)

// Draw group ordering and selection
JOBKERNELS_PENDING(SelectGroupInstancesByInstanceJob)
JOBKERNELS_PENDING(SelectGroupInstancesByMaterialJob)
JOBKERNELS_PENDING(SortDrawGroupsJob)
JOBKERNELS_PENDING(BucketGroupInstancesJob)

// Draw-command output
JOBKERNELS_PENDING(CountDrawCommandsJob)
JOBKERNELS_PENDING(EmitDrawCommandsJob)
JOBKERNELS_PENDING(AllocateDrawCommandOutputJob)

// Culling context
JOBKERNELS_PENDING(PrepareCullingContext)

// Instance culling
JOBKERNELS_PENDING(CullInstancesJob)

// Visibility bit jobs
JOBKERNELS_PENDING(GatherBitsJob)
JOBKERNELS_PENDING(PackVisibilityBitsJob)
JOBKERNELS_PENDING(CollectClearedBitsJob)
JOBKERNELS_PENDING(CullByLayerAndDistanceJob)
JOBKERNELS_PENDING(CollectPendingFlaggedJob)
