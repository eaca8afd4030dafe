/*
 * Builds job and table records as raw bytes, runs kernels over them through the bed's host, and
 * compares the outputs and the surrounding junk with values worked out by hand. The records hold
 * raw pointers into local vectors and host objects, so those must outlive the run, and results are
 * read back through the same buffers. Scenarios that need rows first fill a HostInstanceStore
 * through AllocateInstances and then copy the store structure into the job record, while its
 * arrays stay shared. Filler in the output buffers makes a skipped or stray write show. The
 * digests leave out addresses and the order in which threads finished.
 */
#pragma once
// Host records as a host writes them from their published offsets, byte by byte and with junk in
// every byte the kernels do not own, and host input that names no row: each scenario drives the
// kernels of one bed, checks what they did with gtest expectations, and returns the bytes they
// produced, so that the DLL and the linked library can be compared byte for byte.
// Header only: its gtest expectations belong to the test programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "JobKernels/Rendering/ComponentRegistry.h"
#include "JobKernels/Rendering/KeySets.h"
#include "JobKernels/Rendering/KernelSpan.h"
#include "Tests/JobKernels/Support/RenderingHostState.h"
#include "Tools/KernelTestBed/KernelTestBed.h"

namespace jobkernels::testing
{

namespace hostinput
{

// This must stay the byte that the RecordBytes constructor repeats eight times in its fill word,
// or JunkAt fails on bytes nobody touched.
inline constexpr uint8_t kJunk = 0xCD;
// Differs from the junk fill, so HostWordsKept proves that the two words were written by
// PutSlotTable and then left alone.
inline constexpr uint32_t kHostWord = 0xA5A5A5A5u;

// A record of the host's: size bytes of junk, into which fields are written at their offsets.
class RecordBytes
{
public:
    // Storage is rounded up to whole 16-byte blocks, two words each, while m_Size keeps the exact
    // size. A record of 552 bytes gets (552 + 15) / 16 * 2 = 70 words, which is 560 bytes; the
    // last 8 lie outside the record.
    explicit RecordBytes(size_t size) : m_Bytes((size + 15) / 16 * 2, 0xCDCDCDCDCDCDCDCDull), m_Size(size) {}

    template <typename T>
    void Put(size_t offset, const T& value)
    {
        // The bound is the record's own size, not the rounded storage, so a field that runs into
        // the padding is reported too.
        EXPECT_LE(offset + sizeof(T), m_Size);
        std::memcpy(Data() + offset, &value, sizeof(T));
    }
    template <typename T>
    T Get(size_t offset) const
    {
        // Copying out the bytes lets a field be read at an offset that is not aligned for T, and
        // without aliasing trouble. The caller keeps offset + sizeof(T) within the record, since
        // nothing checks it here.
        T value;
        std::memcpy(&value, Data() + offset, sizeof(T));
        return value;
    }
    // A {pointer; length} field: the pointer, then the host's 8-byte length word.
    void PutPointer(size_t offset, const void* pointer, int64_t length = 0)
    {
        // The field takes 16 bytes. The length is written as a full 64-bit word, so no junk is
        // left in its upper half.
        Put(offset, pointer);
        Put(offset + 8, length);
    }
    // An UnsafeVector header: pointer 0, i32 length 8, i32 capacity 12, AllocatorId 16 (u16 index,
    // u16 version), 4 bytes.
    void PutVector(size_t offset, const void* pointer, int32_t length, int32_t capacity, uint16_t allocatorIndex)
    {
        Put(offset, pointer);
        Put(offset + 8, length);
        Put(offset + 12, capacity);
        // On a little-endian machine the index lands in bytes 16 and 17 and the version, 0, in 18
        // and 19. Bytes 20 to 23 of the 24-byte header stay junk.
        Put(offset + 16, uint32_t(allocatorIndex));
    }
    bool JunkAt(size_t begin, size_t end) const
    {
        // The range is half open, and an empty one counts as junk. Calls therefore pass the end of
        // one field and the start of the next, as in 16 + sizeof(InstanceStore) and 496.
        for (size_t i = begin; i < end; ++i)
            if (Data()[i] != kJunk)
                return false;
        return true;
    }

    uint8_t* Data() { return reinterpret_cast<uint8_t*>(m_Bytes.data()); }
    const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(m_Bytes.data()); }
    size_t Size() const { return m_Size; }

private:
    std::vector<uint64_t> m_Bytes; // 8-byte aligned
    size_t m_Size;
};

template <typename T>
inline void AppendBytes(std::vector<uint8_t>& digest, const T* data, size_t count)
{
    // Copies the object bytes as they lie in memory, padding included, so T must be plain data
    // whose bytes are the same in both runs being compared.
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    digest.insert(digest.end(), bytes, bytes + count * sizeof(T));
}

inline int32_t Threads(KernelTestBed& bed)
{
    return bed.Host().Scheduler().ThreadIndexCount();
}

// A store with rows for the handles 0..rows-1, all of type 0.
inline std::unique_ptr<HostInstanceStore> StoreWithRows(KernelTestBed& bed, int32_t rows,
                                                        std::unique_ptr<HostMap<uint64_t, int32_t>>& idMap)
{
    // The map goes back through idMap because the caller has to keep it alive beside the store. It
    // gets twice as many entries as there are rows.
    auto store = std::make_unique<HostInstanceStore>(bed.Allocator(), rows, Threads(bed));
    idMap = std::make_unique<HostMap<uint64_t, int32_t>>(bed.Allocator(), 2 * rows, Threads(bed));
    std::vector<uint64_t> ids(static_cast<size_t>(rows));
    for (int32_t i = 0; i < rows; ++i)
        ids[size_t(i)] = 0x700 + uint64_t(i);
    // The ids stay owned by the local vector, hence the NoFree allocator in the header.
    UnsafeVector list = {ids.data(), rows, rows, {BuiltinAllocator::NoFree, 0}, 0};
    KernelSpan<const UnsafeVector> lists = {&list, 1, 0};
    // A type view of length 1 serves every id in the request, so one row is enough however many
    // instances are made.
    const int16_t typeRow = 0;
    KernelSpan<const int16_t> types = {&typeRow, 1, 0};
    std::vector<int32_t> handles(size_t(rows), -1);
    KernelSpan<int32_t> view = {handles.data(), rows, 0};
    bed.Direct<signatures::AllocateInstances>(KernelId::AllocateInstances)(1, &lists, &types, store->Allocators(),
                                                                           store->Store(), &view, idMap->Handle());
    return store;
}

inline bool RunJob(KernelTestBed& bed, KernelId kernel, void* job, int32_t items, int32_t batch)
{
    // Items are job iterations, not elements: a job may handle several elements in one iteration,
    // as InterpolateProbesJob does. The result is true only if the run reported no errors and the
    // host recorded no aborts.
    kernelhost::ParallelForJob parallel;
    parallel.jobData = job;
    parallel.itemCount = items;
    parallel.batchSize = batch;
    parallel.alignment = batch;
    return bed.Host().RunParallelFor(bed.Job(kernel), parallel).errors.empty() && bed.Host().Aborts().empty();
}

} // namespace hostinput

// CollectProbeQueriesJob: handles 0, the store 16, outCount 496, outHandles 504,
// outTetrahedronIndices 520, outPositions 536; the 112 bytes after the store are the host's.
inline std::vector<uint8_t> RunProbeQueryRecords(KernelTestBed& bed)
{
    using namespace hostinput;
    // With batches of 64, 70 rows make one full batch and a remainder of 6, so both sizes are
    // exercised.
    constexpr int32_t kRows = 70;
    std::unique_ptr<HostMap<uint64_t, int32_t>> idMap;
    auto host = StoreWithRows(bed, kRows, idMap);
    InstanceStore* store = host->Store();
    std::vector<int32_t> expected;
    for (int32_t h = 0; h < kRows; ++h)
    {
        // Three kinds of row take turns. Remainder 0 has 0x10 and probe index -1 and is to be
        // collected; remainder 1 differs by the extra bit 0x20, and remainder 2 by probe index 4,
        // and both are to be left out. Of 70 rows, the 24 handles 0, 3, ..., 69 are expected.
        const uint16_t renderer = h % 3 == 0 ? 0x10 : h % 3 == 1 ? 0x30 : 0x10;
        // Clears bits 32 to 47 of the default flags and puts the 16-bit renderer value there; the
        // other default bits stay.
        store->flags.data[h].bits = (InstancePackedFlags::kDefault & ~(uint64_t(0xFFFF) << 32)) | uint64_t(renderer)
                                                                                                      << 32;
        store->probeIndex.data[h] = h % 3 == 2 ? int16_t(4) : int16_t(-1);
        // Position and tetrahedron index are derived from the handle, so an output entry can be
        // checked from the handle stored beside it, wherever it landed.
        store->worldBounds.data[h] = AABB{{float(h), 0.5f, -float(h)}, {1, 1, 1}};
        store->probeTetrahedronIndex.data[h] = 300 + h;
        if (h % 3 == 0)
            expected.push_back(h);
    }
    std::vector<int32_t> handles(kRows);
    for (int32_t i = 0; i < kRows; ++i)
        handles[size_t(i)] = i;
    int32_t count = 0;
    std::vector<int32_t> outHandles(kRows, -9), outTetrahedra(kRows, -9);
    std::vector<float> outPositions(3 * kRows, -9.0f);

    RecordBytes job(552);
    job.PutPointer(0, handles.data(), kRows);
    // The structure is copied with its array pointers, so the kernel works on the rows set up
    // above. It must be copied after the store has been filled.
    job.Put(16, *store);
    job.Put(496, &count);
    job.PutPointer(504, outHandles.data(), kRows);
    job.PutPointer(520, outTetrahedra.data(), kRows);
    job.PutPointer(536, outPositions.data(), kRows);
    EXPECT_TRUE(job.JunkAt(16 + sizeof(InstanceStore), 496));
    // The outer expectation covers the guarded call itself, the inner one the job that runs inside
    // it.
    EXPECT_TRUE(
        bed.Host().Call([&] { EXPECT_TRUE(RunJob(bed, KernelId::CollectProbeQueriesJob, job.Data(), kRows, 64)); }));

    EXPECT_EQ(count, int32_t(expected.size()));
    // The count comes from the kernel and may be wrong, so it is capped at the buffer size before
    // it is used as a length; the expectation above does not stop the function.
    std::vector<int32_t> listed(outHandles.begin(), outHandles.begin() + std::min(count, kRows));
    std::vector<int32_t> sorted = listed;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, expected);
    for (int32_t i = 0; i < std::min(count, kRows); ++i)
    {
        // The three outputs are parallel: entry i of each belongs to the same handle, with
        // positions taking three floats. For handle 6 the tetrahedron is 306, x is 6 and z is -6.
        const int32_t h = outHandles[size_t(i)];
        EXPECT_EQ(outTetrahedra[size_t(i)], 300 + h);
        EXPECT_EQ(outPositions[size_t(3 * i)], float(h));
        EXPECT_EQ(outPositions[size_t(3 * i + 2)], -float(h));
    }
    EXPECT_TRUE(job.JunkAt(16 + sizeof(InstanceStore), 496)) << "the host's bytes after the store";

    // Ranges land in the order threads reserved: the digest takes the entries sorted by handle.
    std::vector<uint8_t> digest;
    AppendBytes(digest, sorted.data(), sorted.size());
    return digest;
}

// InterpolateProbesJob: count 0, query 8, positions 24, tetrahedronIndices 40, lightProbes 56,
// occlusion 72.
inline std::vector<uint8_t> RunInterpolateProbesRecord(KernelTestBed& bed)
{
    using namespace hostinput;
    // Ten probes need two iterations of up to 8: the first covers probes 0 to 7, the second 8 and
    // 9. That is why the job runs with 2 items and not with 10.
    constexpr int32_t kCount = 10;
    struct Call
    {
        const void* query;
        const float* positions;
        int32_t* tetrahedra;
        void* light;
        void* occlusion;
        int32_t count;
    };
    // The hook can be entered from several workers at once, so the list of calls needs a lock.
    std::mutex mutex;
    std::vector<Call> calls;
    bed.Host().Hooks().calculateInterpolatedProbes =
        [&](const void* query, const float* positions, int32_t* tetrahedra, void* light, void* occlusion, int32_t n)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(Call{query, positions, tetrahedra, light, occlusion, n});
    };
    // Per probe there are 3 position floats, 27 light floats and 4 occlusion floats. The hook
    // writes nothing to them; the arrays serve only to compare addresses.
    std::vector<float> positions(3 * kCount), light(27 * kCount), occlusion(4 * kCount);
    std::vector<int32_t> tetrahedra(kCount);
    RecordBytes job(88);
    job.Put(0, kCount);
    // A made-up query handle that must reach the hook unchanged. It has more than 32 bits, so a
    // narrowed copy would be noticed.
    job.Put(8, uint64_t(0x1234567890ull));
    job.PutPointer(24, positions.data(), kCount);
    job.PutPointer(40, tetrahedra.data(), kCount);
    job.PutPointer(56, light.data(), kCount);
    job.PutPointer(72, occlusion.data(), kCount);
    EXPECT_TRUE(bed.Host().Call([&] { EXPECT_TRUE(RunJob(bed, KernelId::InterpolateProbesJob, job.Data(), 2, 1)); }));
    // The hook captures locals of this function by reference, so it has to be removed before they
    // go out of scope.
    bed.Host().Hooks().calculateInterpolatedProbes = nullptr;

    EXPECT_EQ(calls.size(), 2u);
    // Workers may report in either order. The larger count goes first, which puts the call for
    // probes 0 to 7 before the one for 8 and 9.
    std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.count > b.count; });
    std::vector<uint8_t> digest;
    for (size_t i = 0; i < calls.size() && i < 2; ++i)
    {
        // The second call must start at element 8 of each array: float 24 of the positions, 216 of
        // the light and 32 of the occlusion.
        const size_t first = i == 0 ? 0 : 8;
        EXPECT_EQ(calls[i].query, reinterpret_cast<const void*>(uintptr_t(0x1234567890ull)));
        EXPECT_EQ(calls[i].count, i == 0 ? 8 : 2);
        EXPECT_EQ(calls[i].positions, &positions[3 * first]);
        EXPECT_EQ(calls[i].tetrahedra, &tetrahedra[first]);
        EXPECT_EQ(calls[i].light, &light[27 * first]);
        EXPECT_EQ(calls[i].occlusion, &occlusion[4 * first]);
        // Only the counts go into the digest, since the pointers differ from run to run.
        AppendBytes(digest, &calls[i].count, 1);
    }
    return digest;
}

// GatherWideRecordsJob: handles 0, the store 16, output 496. ScatterByIndexJob: handles 0,
// values 16, the store 32, and the host's bytes after it up to 512.
inline std::vector<uint8_t> RunDataMovementRecords(KernelTestBed& bed)
{
    using namespace hostinput;
    constexpr int32_t kRows = 6;
    std::unique_ptr<HostMap<uint64_t, int32_t>> idMap;
    auto host = StoreWithRows(bed, kRows, idMap);
    InstanceStore* store = host->Store();
    for (int32_t h = 0; h < kRows; ++h)
        store->localBounds.data[h] = AABB{{float(h), 2, 3}, {4, 5, float(h) + 6}};

    // Handles out of order, with -1 for an entry that has no row.
    std::vector<int32_t> handles = {4, -1, 0, 5};
    std::vector<float> wide(8 * handles.size(), -9.0f);
    RecordBytes gather(512);
    gather.PutPointer(0, handles.data(), int64_t(handles.size()));
    gather.Put(16, *store);
    gather.PutPointer(496, wide.data(), int64_t(handles.size()));
    EXPECT_TRUE(bed.Host().Call(
        [&] { EXPECT_TRUE(RunJob(bed, KernelId::GatherWideRecordsJob, gather.Data(), int32_t(handles.size()), 2)); }));
    // Each handle yields eight floats: the first three of its bounds, a 0, the next three, a 0.
    // Handle 4 gives 4 2 3 0 4 5 10 0. The entry for -1 becomes eight zeros, so it must be written
    // and not left at -9.
    const std::vector<float> expected = {4, 2, 3, 0, 4, 5, 10, 0, 0, 0, 0, 0, 0, 0, 0,  0,
                                         0, 2, 3, 0, 4, 5, 6,  0, 5, 2, 3, 0, 4, 5, 11, 0};
    EXPECT_EQ(wide, expected);
    EXPECT_TRUE(gather.JunkAt(16 + sizeof(InstanceStore), 496));

    // Values go to the row of the handle at the same index: 33 to handle 3 and 11 to handle 1. The
    // other four rows must still hold -1.
    std::vector<int32_t> scatterHandles = {3, 1};
    std::vector<int32_t> values = {33, 11};
    RecordBytes scatter(512);
    scatter.PutPointer(0, scatterHandles.data(), 2);
    scatter.PutPointer(16, values.data(), 2);
    scatter.Put(32, *store);
    EXPECT_TRUE(bed.Host().Call([&] { EXPECT_TRUE(RunJob(bed, KernelId::ScatterByIndexJob, scatter.Data(), 2, 1)); }));
    // Read through the host's store, not the record: the record's copy shares the arrays, so the
    // kernel's writes show up here.
    std::vector<int32_t> tetrahedra(store->probeTetrahedronIndex.data, store->probeTetrahedronIndex.data + kRows);
    EXPECT_EQ(tetrahedra, (std::vector<int32_t>{-1, 11, -1, 33, -1, -1}));
    EXPECT_TRUE(scatter.JunkAt(32 + sizeof(InstanceStore), 512));

    std::vector<uint8_t> digest;
    AppendBytes(digest, wide.data(), wide.size());
    AppendBytes(digest, tetrahedra.data(), tetrahedra.size());
    return digest;
}

// CopyRegionsJob: commands 0, destinationBase 16, sources 24 (UnsafeVector headers, of which
// only the pointers are read), destination 56.
inline std::vector<uint8_t> RunCopyRegionsRecord(KernelTestBed& bed)
{
    using namespace hostinput;
    // The two sources have different lengths and no byte value in common, so a copy from the wrong
    // source or offset changes the result.
    std::vector<uint8_t> first = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> second = {10, 20, 30, 40};
    RecordBytes sources(48);
    sources.PutVector(0, first.data(), 8, 8, BuiltinAllocator::NoFree);
    sources.PutVector(24, second.data(), 4, 4, BuiltinAllocator::NoFree);
    // {sourceIndex; sourceOffset; destinationOffset; byteCount}
    const int32_t commands[3][4] = {{1, 1, 0, 3}, {0, 4, 3, 4}, {0, 0, 7, 0}};
    std::vector<uint8_t> destination(12, 0xEE);
    RecordBytes job(72);
    job.PutPointer(0, commands, 3);
    job.Put(16, int32_t(2));
    job.PutPointer(24, sources.Data(), 2);
    job.PutPointer(56, destination.data(), 12);
    EXPECT_TRUE(bed.Host().Call([&] { EXPECT_TRUE(RunJob(bed, KernelId::CopyRegionsJob, job.Data(), 3, 1)); }));
    // The 0xEE bytes before the base and after byte 8 show that nothing was written outside the
    // commands' ranges.
    EXPECT_EQ(destination, (std::vector<uint8_t>{0xEE, 0xEE, 20, 30, 40, 5, 6, 7, 8, 0xEE, 0xEE, 0xEE}));
    return destination;
}

namespace hostinput
{

// A slot table: the counters pointer 0, the host's two words 8 and 12, freeWords 16,
// wordToEntry 40; 64 bytes.
inline void PutSlotTable(RecordBytes& bytes, size_t offset, int32_t* counters)
{
    // Counters lie outside the table, as a pair: the next unused number, then the count of free
    // ones. Both vectors start null and empty, so the kernels have to allocate them when the first
    // slot is freed.
    bytes.Put(offset, counters);
    bytes.Put(offset + 8, kHostWord);
    bytes.Put(offset + 12, kHostWord);
    bytes.PutVector(offset + 16, nullptr, 0, 0, BuiltinAllocator::LongLived);
    bytes.PutVector(offset + 40, nullptr, 0, 0, BuiltinAllocator::LongLived);
}

inline bool HostWordsKept(const RecordBytes& bytes, size_t offset)
{
    return bytes.Get<uint32_t>(offset + 8) == kHostWord && bytes.Get<uint32_t>(offset + 12) == kHostWord;
}

// InstanceAllocators: the handle table 0, the pointer to the 64 type tables 64; 72 bytes. The
// type tables lie 64 bytes apart, with a junk table's worth before and after them.
struct AllocatorRecords
{
    // One pair for the handle table, then one for each type, so type t has its pair at 2 + 2 * t;
    // type 2 uses entries 6 and 7. The records point into this vector, so it must not be resized,
    // and a copied AllocatorRecords would still point into the original.
    std::vector<int32_t> counters = std::vector<int32_t>(2 * (1 + kInstanceTypeCount), 0);
    RecordBytes allocators{72};
    // Table t starts at 64 * (1 + t). The first and last 64 bytes are guards that take no table.
    RecordBytes typeTables{64 * (kInstanceTypeCount + 2)};

    AllocatorRecords()
    {
        PutSlotTable(allocators, 0, &counters[0]);
        for (int32_t t = 0; t < kInstanceTypeCount; ++t)
            PutSlotTable(typeTables, 64 * size_t(1 + t), &counters[size_t(2 + 2 * t)]);
        // The kernels get the address of type 0's table, past the leading guard.
        allocators.Put(64, typeTables.Data() + 64);
    }
    int32_t NextHandle() const { return counters[0]; }
    int32_t FreeHandles() const { return counters[1]; }
    int32_t NextTypeSlot(int32_t t) const { return counters[size_t(2 + 2 * t)]; }
    int32_t FreeTypeSlots(int32_t t) const { return counters[size_t(3 + 2 * t)]; }
    bool HostBytesKept() const
    {
        // Nothing may touch the guards or the two host words of a table, whatever was allocated or
        // freed.
        bool kept = HostWordsKept(allocators, 0) && typeTables.JunkAt(0, 64) &&
                    typeTables.JunkAt(typeTables.Size() - 64, typeTables.Size());
        for (int32_t t = 0; t < kInstanceTypeCount; ++t)
            kept = kept && HostWordsKept(typeTables, 64 * size_t(1 + t));
        return kept;
    }
};

inline void Allocate(KernelTestBed& bed, int32_t mode, std::vector<uint64_t>& ids,
                     const KernelSpan<const int16_t>& types, void* allocators, HostInstanceStore& store,
                     KernelSpan<int32_t> handles, HostMap<uint64_t, int32_t>& idMap)
{
    // Wraps the ids as a single list. The views are parameters passed by value, and the kernel
    // receives their addresses, which hold for the duration of the call.
    UnsafeVector list = {ids.data(), int32_t(ids.size()), int32_t(ids.size()), {BuiltinAllocator::NoFree, 0}, 0};
    KernelSpan<const UnsafeVector> lists = {&list, 1, 0};
    EXPECT_TRUE(bed.Host().Call(
        [&]
        {
            bed.Direct<signatures::AllocateInstances>(KernelId::AllocateInstances)(
                mode, &lists, &types, allocators, store.Store(), &handles, idMap.Handle());
        }));
}

} // namespace hostinput

// AllocateInstances and FreeInstances on slot tables a host wrote from their offsets.
inline std::vector<uint8_t> RunAllocatorRecords(KernelTestBed& bed)
{
    using namespace hostinput;
    HostInstanceStore store(bed.Allocator(), 32, Threads(bed));
    HostMap<uint64_t, int32_t> idMap(bed.Allocator(), 32, Threads(bed));
    // These records take the place of store.Allocators() in every call below; the store supplies
    // just the rows.
    AllocatorRecords records;

    std::vector<uint64_t> ids = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
    // Type 1 gets slots 0 to 3 for handles 0, 1, 3 and 5, and type 2 gets slots 0 and 1 for
    // handles 2 and 4.
    std::vector<int16_t> typeRows = {1, 1, 2, 1, 2, 1};
    std::vector<int32_t> handles(6, -9);
    Allocate(bed, 1, ids, {typeRows.data(), 6, 0}, records.allocators.Data(), store, {handles.data(), 6, 0}, idMap);
    EXPECT_EQ(handles, (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
    // Handle 1 gives back slot 1 of type 1, and handle 4 gives back slot 1 of type 2. The next
    // numbers stay at 6, 4 and 2, for freeing raises the free counts and does not lower them.
    std::vector<int32_t> freed = {1, 4};
    KernelSpan<const int32_t> freedView = {freed.data(), 2, 0};
    EXPECT_TRUE(bed.Host().Call(
        [&]
        {
            bed.Direct<signatures::FreeInstances>(KernelId::FreeInstances)(&freedView, records.allocators.Data(),
                                                                           store.Store(), idMap.DataPointer());
        }));
    EXPECT_EQ(records.NextHandle(), 6);
    EXPECT_EQ(records.FreeHandles(), 2);
    EXPECT_EQ(records.NextTypeSlot(1), 4);
    EXPECT_EQ(records.FreeTypeSlots(1), 1);
    EXPECT_EQ(records.NextTypeSlot(2), 2);
    EXPECT_EQ(records.FreeTypeSlots(2), 1);
    // Offset 24 is the length inside the freeWords header, which starts at 16. Handles 1 and 4 lie
    // below 32 and so share one word.
    EXPECT_EQ(records.allocators.Get<int32_t>(24), 1) << "one free word in the handle table";

    // Both freed handles share word 0: they come back lowest first, with type 2's freed slot.
    std::vector<uint64_t> more = {0x20, 0x21};
    const int16_t two = 2;
    std::vector<int32_t> again(2, -9);
    Allocate(bed, 1, more, {&two, 1, 0}, records.allocators.Data(), store, {again.data(), 2, 0}, idMap);
    EXPECT_EQ(again, (std::vector<int32_t>{1, 4}));
    EXPECT_EQ(records.FreeHandles(), 0);
    EXPECT_EQ(records.allocators.Get<int32_t>(24), 0) << "the emptied word leaves freeWords";
    EXPECT_EQ(records.allocators.Get<int32_t>(48), 1) << "wordToEntry covers word 0";
    // Type 2 first reuses its slot 1 and then needs a new one, 2, so its next number goes from 2
    // to 3.
    EXPECT_EQ(records.NextTypeSlot(2), 3);
    EXPECT_EQ(records.FreeTypeSlots(2), 0);
    EXPECT_EQ(store.Row(store.SlotToRow(1)).ref, MakeInstanceRef(2, 1));
    EXPECT_EQ(store.Row(store.SlotToRow(4)).ref, MakeInstanceRef(2, 2));
    EXPECT_TRUE(records.HostBytesKept());

    std::vector<uint8_t> digest;
    AppendBytes(digest, records.counters.data(), records.counters.size());
    AppendBytes(digest, again.data(), again.size());
    return digest;
}

// ComponentRegistry: the component table 0, the archetype table 64, the component table pointer
// 128, the archetype table pointer 136, and the three maps {data; AllocatorId} at 144, 160, 176.
inline std::vector<uint8_t> RunComponentRegistryRecord(KernelTestBed& bed)
{
    using namespace hostinput;
    HostMap<int32_t, uint16_t> keyMap(bed.Allocator(), 16, Threads(bed));
    HostMap<uint64_t, uint16_t> maskMap(bed.Allocator(), 4, Threads(bed));
    HostMap<uint16_t, uint64_t> idMap(bed.Allocator(), 4, Threads(bed));
    // The two tables are vectors outside the record, which holds their addresses; their lengths
    // can be read here after the kernels have grown them.
    UnsafeVector components = {nullptr, 0, 0, kLongLived, 0};
    UnsafeVector archetypes = {nullptr, 0, 0, kLongLived, 0};
    int32_t counters[4] = {};
    RecordBytes registry(192);
    // Counter entries 0 and 1 belong to the component table, 2 and 3 to the archetype table.
    PutSlotTable(registry, 0, &counters[0]);
    PutSlotTable(registry, 64, &counters[2]);
    registry.Put(128, &components);
    registry.Put(136, &archetypes);
    registry.Put(144, keyMap.Data());
    registry.Put(152, uint32_t(BuiltinAllocator::LongLived));
    registry.Put(160, maskMap.Data());
    registry.Put(168, uint32_t(BuiltinAllocator::LongLived));
    registry.Put(176, idMap.Data());
    registry.Put(184, uint32_t(BuiltinAllocator::LongLived));

    std::vector<ComponentDescriptor> in(3, ComponentDescriptor{});
    // Key 40 occurs twice. It must get one index, so three descriptors yield two components and
    // the mask 0x3.
    const int32_t keys[3] = {40, 41, 40};
    for (size_t i = 0; i < 3; ++i)
    {
        in[i].key = keys[i];
        in[i].value = keys[i] * 2;
    }
    std::vector<ComponentDescriptor> out(3, ComponentDescriptor{});
    KernelSpan<const ComponentDescriptor> view = {in.data(), 3, 0};
    ComponentDescriptor* outPointer = out.data();
    void* registryPointer = registry.Data();
    // Starts with every bit set, so the check below also shows that the kernel replaces the mask
    // and does not merely add bits to it.
    uint64_t mask = ~0ull;
    EXPECT_TRUE(bed.Host().Call(
        [&]
        {
            bed.Direct<signatures::RegisterComponents>(KernelId::RegisterComponents)(
                reinterpret_cast<ComponentRegistry**>(&registryPointer), &view, &outPointer, &mask);
        }));
    EXPECT_EQ(mask, 0x3u);
    EXPECT_EQ(counters[0], 2) << "component indices handed out";
    EXPECT_EQ(components.length, 2);

    RendererTypeInfo type{5, 6, {}, 0x1, 0x100};
    RendererComponentData data{nullptr, 0, 0, 0, 0};
    uint64_t callerMask = 0x2;
    // Starts at -1 because the first archetype id is 0, which a zeroed variable would hold without
    // any write.
    int16_t archetype = -1;
    int16_t* archetypePointer = &archetype;
    EXPECT_TRUE(bed.Host().Call(
        [&]
        {
            bed.Direct<signatures::RegisterArchetypes>(KernelId::RegisterArchetypes)(
                reinterpret_cast<ComponentRegistry**>(&registryPointer), &type, &data, &callerMask, 0,
                &archetypePointer);
        }));
    EXPECT_EQ(archetype, 0);
    EXPECT_EQ(counters[2], 1) << "archetype ids handed out";
    EXPECT_EQ(archetypes.length, 1);
    EXPECT_TRUE(HostWordsKept(registry, 0) && HostWordsKept(registry, 64));

    std::vector<uint8_t> digest;
    AppendBytes(digest, &mask, 1);
    AppendBytes(digest, counters, 4);
    AppendBytes(digest, out.data(), out.size());
    return digest;
}

// AllocateInstances with views shorter than the requests and type rows that name no type: no
// write outside the handles view, no read outside the type view, nothing made for such requests.
inline std::vector<uint8_t> RunRequestsOutsideTheViews(KernelTestBed& bed)
{
    using namespace hostinput;
    struct Case
    {
        const char* name;
        int32_t mode;
        int32_t idCount;
        std::vector<int32_t> handles; // the buffer; the view is its first handleView entries
        int32_t handleView;
        std::vector<int16_t> typeRows; // likewise, with type 5 beyond the view
        int32_t typeView;
        std::vector<int32_t> expectedHandles;
        std::vector<int32_t> expectedTypeSlots; // next type slot of types 0..5
    };
    // Where a single type row is in view it serves all ids, as in the first case; with two rows
    // for four ids, the ids past the second get nothing. Refused requests use up no handle: in the
    // third case rows 2 and 4 get handles 0 and 1. In the last case one instance moves to type 4,
    // and type 0 keeps its next slot at 3.
    const Case cases[] = {
        {"fewer handles than ids", 1, 5, {-9, -9, -9, -7, -7}, 3, {2}, 1, {0, 1, 2, -7, -7}, {0, 0, 3, 0, 0, 0}},
        {"fewer type rows than ids", 1, 4, {-9, -9, -9, -9}, 4, {1, 3, 5, 5}, 2, {0, 1, -9, -9}, {0, 1, 0, 1, 0, 0}},
        {"type rows outside 0..63",
         1,
         5,
         {-9, -9, -9, -9, -9},
         5,
         {-1, 64, 2, 200, 4},
         5,
         {-9, -9, 0, -9, 1},
         {0, 0, 1, 0, 1, 0}},
        {"an empty type view", 1, 2, {-9, -9}, 2, {5}, 0, {-9, -9}, {0, 0, 0, 0, 0, 0}},
        {"allocate or move past the handles view",
         3,
         4,
         {-1, -1, -1, -1},
         2,
         {3},
         1,
         {0, 1, -1, -1},
         {0, 0, 0, 2, 0, 0}},
        {"moves to rows outside 0..63", 2, 0, {0, 1, 2}, 3, {-3, 64, 4}, 3, {0, 1, 2}, {3, 0, 0, 0, 1, 0}},
    };
    std::vector<uint8_t> digest;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new store and map for each case, so handles and type slots count from 0 again.
        HostInstanceStore store(bed.Allocator(), 16, Threads(bed));
        HostMap<uint64_t, int32_t> idMap(bed.Allocator(), 16, Threads(bed));
        // Mode 2 moves existing instances and is given no ids, so the handles 0, 1 and 2 named by
        // the case must be made first.
        if (c.mode == 2)
        {
            // Three live instances of type 0 to move.
            std::vector<uint64_t> ids = {0x90, 0x91, 0x92};
            const int16_t zero = 0;
            std::vector<int32_t> made(3, -9);
            Allocate(bed, 1, ids, {&zero, 1, 0}, store.Allocators(), store, {made.data(), 3, 0}, idMap);
        }
        std::vector<uint64_t> ids(static_cast<size_t>(c.idCount));
        for (int32_t i = 0; i < c.idCount; ++i)
            ids[size_t(i)] = 0x40 + uint64_t(i);
        std::vector<int32_t> handles = c.handles;
        std::vector<int16_t> typeRows = c.typeRows;
        Allocate(bed, c.mode, ids, {typeRows.data(), c.typeView, 0}, store.Allocators(), store,
                 {handles.data(), c.handleView, 0}, idMap);
        EXPECT_EQ(handles, c.expectedHandles);
        std::vector<int32_t> typeSlots;
        for (int32_t t = 0; t < 6; ++t)
            typeSlots.push_back(store.TypeCounters(t).nextSlot);
        EXPECT_EQ(typeSlots, c.expectedTypeSlots);
        // Type 63 is the last one. A row of 64 or 200 that was clamped into range would show up
        // here, and -1 clamped to 0 would show up in the first type slot.
        EXPECT_EQ(store.TypeCounters(63).nextSlot, 0);
        AppendBytes(digest, handles.data(), handles.size());
        AppendBytes(digest, typeSlots.data(), typeSlots.size());
    }
    return digest;
}

// Concurrent insertion into a map that fills up, its record holding 0x01 wherever the kernels
// keep nothing (HostMap): every insertion past the last entry is refused, none waits. A job that
// has not returned after a minute hangs, and the program ends at once as failed.
inline std::vector<uint8_t> RunFullConcurrentMap(KernelTestBed& bed)
{
    using namespace hostinput;
    // With 40 ids for 16 entries, 24 insertions have to be refused.
    constexpr int32_t kCapacity = 16;
    constexpr int32_t kIds = 40;
    std::vector<uint64_t> ids;
    std::vector<IdPair> pairs;
    for (int32_t i = 0; i < kIds; ++i)
    {
        ids.push_back(0x3000 + uint64_t(i) * 131);
        // The pair carries the index its id was made from, so a stored entry can be checked on its
        // own: index 3 belongs to id 0x3000 + 393 and has 6 as its second value.
        pairs.push_back(IdPair{i, 2 * i});
    }
    HostMap<uint64_t, IdPair> map(bed.Allocator(), kCapacity, Threads(bed));
    InsertIdPairsJobData job{ids.data(), pairs.data(), map.Data(), -1};
    kernelhost::ParallelForJob parallel;
    parallel.jobData = &job;
    parallel.itemCount = kIds;
    // Batches of one spread the insertions over the workers, so they compete for the last entries.
    parallel.batchSize = 1;
    parallel.jobDataSize = sizeof job;
    // Tells the host where threadIndex lies in the job data; the job itself is set up with -1
    // there.
    parallel.threadIndexOffset = int32_t(offsetof(InsertIdPairsJobData, threadIndex));
    std::promise<bool> returned;
    std::future<bool> done = returned.get_future();
    // The job runs on a thread of its own because a call that hangs cannot be timed out from
    // within. The promise reports its return.
    std::thread runner(
        [&] {
            returned.set_value(bed.Host().RunParallelFor(bed.Job(KernelId::InsertIdPairsJob), parallel).errors.empty());
        });
    if (done.wait_for(std::chrono::seconds(60)) == std::future_status::timeout)
    {
        std::fprintf(stderr, "FAILED: insertion into a full concurrent map did not return within 60 s\n");
        std::fflush(stderr);
        // Ends the process without running destructors: the stuck thread cannot be joined, and
        // destroying it while joinable would terminate anyway. _Exit need not flush streams, hence
        // the fflush before it.
        std::_Exit(1);
    }
    // Joined before the map, the job and the vectors are looked at, since the thread refers to all
    // of them.
    runner.join();
    EXPECT_TRUE(done.get());
    EXPECT_EQ(map.Count(), kCapacity);
    std::vector<int32_t> stored;
    map.ForEach(
        [&](uint64_t id, const IdPair& pair)
        {
            EXPECT_EQ(id, 0x3000 + uint64_t(pair.first) * 131);
            EXPECT_EQ(pair.second, 2 * pair.first);
            stored.push_back(pair.first);
        });
    // Which ids win the last entries depends on the workers' timing: only the count is compared.
    std::vector<uint8_t> digest;
    const int32_t count = int32_t(stored.size());
    AppendBytes(digest, &count, 1);
    return digest;
}

} // namespace jobkernels::testing
