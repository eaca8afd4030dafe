#pragma once
// The three chains the host runs on the rendering kernels, each checked after every step against
// a plain model (with gtest expectations) and summed up in the bytes it produced, so that two
// builds, or the DLL and the linked library, can be compared byte for byte:
// - AllocateInstances -> FreeInstances -> AllocateInstances (allocate or move) -> ResolveGpuIndicesJob;
// - RegisterMeshesJob (duplicate ids across workers) -> UpdateMeshes -> FindAffectedInstancesJob;
// - RegisterLodGroups -> UpdateLodGroupsJob -> UnregisterLodGroups -> RegisterLodGroups -> AdvanceCrossFadeJob.
#include <cstdint>
#include <vector>

#include "Tests/JobKernels/Support/KernelTestBed.h"

namespace jobkernels::testing
{

std::vector<uint8_t> RunInstanceChain(KernelTestBed& bed);
std::vector<uint8_t> RunMeshChain(KernelTestBed& bed);
std::vector<uint8_t> RunLodGroupChain(KernelTestBed& bed);

} // namespace jobkernels::testing
