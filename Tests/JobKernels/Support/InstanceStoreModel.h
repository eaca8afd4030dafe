#pragma once
// A plain model of the instance store for the tests: which handles live, with which id, type
// row and type slot, in which order freed slots come back, and which handle each id maps to.
// It knows nothing of rows; Check compares it with the store that the kernels keep.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Tests/JobKernels/Support/RenderingHostState.h"

namespace jobkernels::testing
{

// Free slots come back word by word, the word entered last first, lowest slot first.
class SlotModel
{
public:
    int32_t Take();
    // Only slots that are handed out return.
    void Release(int32_t slot);
    int32_t FreeCount() const;
    int32_t NextSlot() const { return m_Next; }

private:
    int32_t m_Next = 0;
    std::vector<std::pair<int32_t, uint32_t>> m_Words; // word index, free mask
};

class InstanceStoreModel
{
public:
    struct Instance
    {
        uint64_t id;
        int32_t typeRow;
        int32_t typeSlot;
    };

    int32_t Allocate(uint64_t id, int32_t typeRow);
    void Move(int32_t handle, int32_t typeRow);
    void Free(int32_t handle);
    bool IsLive(int32_t handle) const { return m_Live.count(handle) != 0; }
    const std::map<int32_t, Instance>& Live() const { return m_Live; }

    // Differences between the model and the store and id map, one line each; empty when equal.
    std::vector<std::string> Check(const HostInstanceStore& store, const HostMap<uint64_t, int32_t>& idMap) const;

private:
    SlotModel m_Handles;
    SlotModel m_Types[kInstanceTypeCount];
    std::map<int32_t, Instance> m_Live;
    std::map<uint64_t, int32_t> m_IdToHandle;
};

} // namespace jobkernels::testing
