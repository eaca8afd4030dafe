// Kernels not built yet, one line each. Their entry reports "<Name> is not built yet" through
// torvo_abort (type System.NotImplementedException) instead of pretending to work.
// Building a kernel: delete its line here and define it in a kernel source (see KernelBuild.h).
// Lines are grouped by family, so branches that build different families merge cleanly.

// Instance update jobs
JOBKERNELS_PENDING(ApplyRendererUpdatesJob)
JOBKERNELS_PENDING(UpdateInstanceTransformsJob)
JOBKERNELS_PENDING(SyncTransformsJob)

// Component and archetype registries
JOBKERNELS_PENDING(RegisterComponents)
JOBKERNELS_PENDING(RegisterArchetypes)

// Key and ID set jobs
JOBKERNELS_PENDING(SelectInstancesByIdJob)
JOBKERNELS_PENDING(LookupIdIndicesJob)
JOBKERNELS_PENDING(MergeKeyedRecordsJob)
JOBKERNELS_PENDING(FilterKnownKeys)
JOBKERNELS_PENDING(CollectMissingKeysJobA)
JOBKERNELS_PENDING(CollectMissingKeysJobB)
JOBKERNELS_PENDING(InsertIdPairsJob)

// Light-probe query jobs
JOBKERNELS_PENDING(CollectProbeQueriesJob)
JOBKERNELS_PENDING(InterpolateProbesJob)

// Heightmap mesh job
JOBKERNELS_PENDING(HeightGridMeshJob)

// Data movement jobs
JOBKERNELS_PENDING(ScatterByIndexJob)
JOBKERNELS_PENDING(CopyRegionsJob)
JOBKERNELS_PENDING(PartitionWork)
JOBKERNELS_PENDING(GatherWideRecordsJob)
