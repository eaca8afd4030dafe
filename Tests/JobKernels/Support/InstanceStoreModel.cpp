/*
 * Predicts what the allocation kernels should do by replaying the same allocations, moves and
 * frees on ordinary containers. Allocate, Move and Free draw handles and type slots from
 * SlotModel, which must give freed numbers back in the kernels' order, or the refs compared later
 * would differ. Check then walks the model and looks up each instance in the store and each id in
 * the map. It changes nothing, so it can be called after any step.
 */
#include "Tests/JobKernels/Support/InstanceStoreModel.h"

#include <bit>
#include <set>

namespace jobkernels::testing
{

int32_t SlotModel::Take()
{
    if (m_Words.empty())
        return m_Next++;
    auto& [word, mask] = m_Words.back();
    // Masks in the list are never 0, since an emptied word is removed below, so there is a lowest
    // set bit to find. With word 0 and mask 0b10010 this gives slot 1, and the next call gives
    // slot 4.
    const int32_t bit = std::countr_zero(mask);
    const int32_t slot = word * 32 + bit;
    mask &= mask - 1;
    // The slot is worked out before this point because pop_back ends the life of the entry that
    // word and mask refer to.
    if (mask == 0)
        m_Words.pop_back();
    return slot;
}

void SlotModel::Release(int32_t slot)
{
    if (slot < 0 || slot >= m_Next)
        return;
    const uint32_t bit = 1u << (slot & 31);
    for (auto& [word, mask] : m_Words)
    {
        if (word == slot / 32)
        {
            // A word already in the list keeps its place, so its turn depends on when its first
            // slot was freed. Releasing the same slot twice changes nothing.
            mask |= bit;
            return;
        }
    }
    // Slot 37 becomes word 1 with bit 5. The new word goes to the end, where Take looks first.
    m_Words.push_back({slot / 32, bit});
}

int32_t SlotModel::FreeCount() const
{
    int32_t count = 0;
    for (const auto& [word, mask] : m_Words)
        count += std::popcount(mask);
    return count;
}

int32_t InstanceStoreModel::Allocate(uint64_t id, int32_t typeRow)
{
    const int32_t handle = m_Handles.Take();
    // typeRow indexes m_Types directly and must lie in 0..kInstanceTypeCount-1.
    m_Live[handle] = Instance{id, typeRow, m_Types[typeRow].Take()};
    // An id that is already mapped keeps its earlier handle, because emplace does not overwrite.
    m_IdToHandle.emplace(id, handle);
    return handle;
}

void InstanceStoreModel::Move(int32_t handle, int32_t typeRow)
{
    auto it = m_Live.find(handle);
    // An unknown handle or an unchanged type is ignored; releasing and retaking within one type
    // could otherwise change the slot.
    if (it == m_Live.end() || it->second.typeRow == typeRow)
        return;
    m_Types[it->second.typeRow].Release(it->second.typeSlot);
    it->second = Instance{it->second.id, typeRow, m_Types[typeRow].Take()};
}

void InstanceStoreModel::Free(int32_t handle)
{
    auto it = m_Live.find(handle);
    if (it == m_Live.end())
        return;
    auto mapped = m_IdToHandle.find(it->second.id);
    // With a duplicate id the map may name another handle. If handles 0 and 1 share an id, freeing
    // 1 must leave the entry for 0.
    if (mapped != m_IdToHandle.end() && mapped->second == handle)
        m_IdToHandle.erase(mapped);
    m_Handles.Release(handle);
    m_Types[it->second.typeRow].Release(it->second.typeSlot);
    m_Live.erase(it);
}

std::vector<std::string> InstanceStoreModel::Check(const HostInstanceStore& store,
                                                   const HostMap<uint64_t, int32_t>& idMap) const
{
    std::vector<std::string> errors;
    const auto note = [&](const std::string& text) { errors.push_back(text); };
    if (store.RowCount() != int32_t(m_Live.size()))
        note("row count " + std::to_string(store.RowCount()) + ", model " + std::to_string(m_Live.size()));
    std::set<int32_t> rows;
    for (const auto& [handle, instance] : m_Live)
    {
        const int32_t row = store.SlotToRow(handle);
        const std::string name = "handle " + std::to_string(handle);
        if (row < 0 || row >= store.RowCount())
        {
            note(name + " has no row");
            // Without a valid row there is nothing to read, so the remaining checks for this
            // handle are skipped.
            continue;
        }
        rows.insert(row);
        const RowSnapshot snapshot = store.Row(row);
        if (snapshot.handle != handle)
            note(name + ": row " + std::to_string(row) + " names handle " + std::to_string(snapshot.handle));
        if (snapshot.instanceId != instance.id)
            note(name + ": id " + std::to_string(snapshot.instanceId));
        if (snapshot.ref != MakeInstanceRef(instance.typeRow, instance.typeSlot))
            note(name + ": ref " + std::to_string(snapshot.ref) + ", model type " + std::to_string(instance.typeRow) +
                 " slot " + std::to_string(instance.typeSlot));
    }
    // Covers every handle given out so far: one that is no longer live must have a negative row.
    for (int32_t handle = 0; handle < store.HandleCounters().nextSlot; ++handle)
    {
        if (!m_Live.count(handle) && store.SlotToRow(handle) >= 0)
            note("free handle " + std::to_string(handle) + " keeps row " + std::to_string(store.SlotToRow(handle)));
    }
    if (store.HandleCounters().nextSlot != m_Handles.NextSlot() ||
        store.HandleCounters().freeCount != m_Handles.FreeCount())
        note("handle table next " + std::to_string(store.HandleCounters().nextSlot) + " free " +
             std::to_string(store.HandleCounters().freeCount) + ", model " + std::to_string(m_Handles.NextSlot()) +
             " " + std::to_string(m_Handles.FreeCount()));
    for (int32_t t = 0; t < kInstanceTypeCount; ++t)
    {
        if (store.TypeCounters(t).freeCount != m_Types[t].FreeCount() ||
            store.TypeCounters(t).nextSlot != m_Types[t].NextSlot())
            note("type " + std::to_string(t) + " free count " + std::to_string(store.TypeCounters(t).freeCount));
    }
    // Equal counts, together with every model entry found below, also rule out extra ids in the
    // map.
    if (idMap.Count() != int32_t(m_IdToHandle.size()))
        note("id map holds " + std::to_string(idMap.Count()) + ", model " + std::to_string(m_IdToHandle.size()));
    for (const auto& [id, handle] : m_IdToHandle)
    {
        const int32_t* mapped = idMap.Find(id);
        if (mapped == nullptr || *mapped != handle)
            note("id " + std::to_string(id) + " maps to " + (mapped ? std::to_string(*mapped) : "nothing"));
    }
    return errors;
}

} // namespace jobkernels::testing
