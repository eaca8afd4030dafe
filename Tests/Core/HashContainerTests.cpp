/*
 * Describes the hash containers through their bucket and free-slot counts, which show when a table
 * is allocated, rebuilt or reused. Two thirds of the buckets may be filled before it grows, and
 * the integer map and the string set differ in when they check that limit. Heap counters cover
 * ownership of keys and buckets, and a comparison with std::map covers long mixed use.
 */
#include "Core/AlignedHeap.h"
#include "Core/HashMap.h"
#include "Core/HashSet.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <unordered_map>

namespace
{
// The four characters before the number are relied on by the iteration test, which skips them to
// read the number back.
EngineString Key(int i)
{
    return EngineString(("key-" + std::to_string(i)).c_str(), kMemDefault);
}
} // namespace

TEST(HashContainer, EmptyContainerSharesTheEmptyBucketAndAllocatesNothing)
{
    const AlignedHeapCounters before = GetAlignedHeapCounters();
    {
        HashSet<EngineString> set;
        HashMap<uint32_t, void*> map;
        EXPECT_EQ(set.bucket_count(), 0u);
        EXPECT_EQ(set.free_slots(), 0u);
        // Lookups must work before any bucket array exists, so they end at the shared empty
        // bucket.
        EXPECT_TRUE(set.find("anything") == set.end());
        EXPECT_TRUE(map.find(7) == map.end());
        EXPECT_TRUE(map.begin() == map.end());
    }
    EXPECT_EQ(GetAlignedHeapCounters().allocations, before.allocations);
    EXPECT_EQ(GetAlignedHeapCounters().frees, before.frees);
}

TEST(HashContainer, FirstInsertAllocatesSixtyFourBucketsAndGrowsAtTwoThirds)
{
    HashMap<uint32_t, void*> map;
    map[1] = nullptr;
    EXPECT_EQ(map.bucket_count(), 64u);
    // 64 * 2 / 3 gives 42 usable slots, and the first entry takes one.
    EXPECT_EQ(map.free_slots(), 41u);
    EXPECT_EQ(map.scaled_mask(), 63u << 3);

    for (uint32_t key = 2; key <= 42; ++key)
        map[key] = reinterpret_cast<void*>(uintptr_t(key));
    EXPECT_EQ(map.bucket_count(), 64u);
    EXPECT_EQ(map.free_slots(), 0u);

    // The 43rd key finds no free slot and doubles the table: 128 * 2 / 3 = 85 slots, less the 43
    // entries now stored.
    map[43] = reinterpret_cast<void*>(uintptr_t(43));
    EXPECT_EQ(map.bucket_count(), 128u);
    EXPECT_EQ(map.free_slots(), 85u - 43u);
    for (uint32_t key = 2; key <= 43; ++key)
        EXPECT_EQ(map[key], reinterpret_cast<void*>(uintptr_t(key)));
    EXPECT_EQ(map.size(), 43u);
}

TEST(HashContainer, IntegerMapDoesNotRebuildForAPresentKey)
{
    HashMap<uint32_t, uint64_t> map;
    for (uint32_t key = 0; key < 42; ++key)
        map[key] = key;
    ASSERT_EQ(map.free_slots(), 0u);
    // The table is full, but the key is looked up first, so a present one costs no rebuild. The
    // absent key 1000 below does trigger it.
    map[5] += 100;
    EXPECT_EQ(map.bucket_count(), 64u);
    EXPECT_EQ(map[5], 105u);
    EXPECT_EQ(map[1000], 0u) << "a new entry's value is zero";
    EXPECT_EQ(map.bucket_count(), 128u);
}

TEST(HashContainer, StringSetChecksFreeSlotsBeforeLookingUp)
{
    HashSet<EngineString> set(kMemTempAlloc);
    for (int i = 0; i < 42; ++i)
        EXPECT_TRUE(set.insert(Key(i)).second);
    ASSERT_EQ(set.free_slots(), 0u);

    // Starts with a heap block and shortens the text, so the argument owns memory that a wrongly
    // timed move would take away.
    EngineString duplicate(std::string(40, 'd'), kMemDefault);
    duplicate.assign("key-7", 5);
    auto [position, inserted] = set.insert(std::move(duplicate));
    EXPECT_FALSE(inserted);
    // Unlike the integer map, the string set makes room before it looks, so even a duplicate
    // doubles a full table.
    EXPECT_EQ(set.bucket_count(), 128u);
    EXPECT_STREQ(duplicate.c_str(), "key-7") << "a present key stays with the caller";
    EXPECT_STREQ(position->key().c_str(), "key-7");
}

TEST(HashContainer, InsertedStringTakesTheLabelAndLeavesTheCallerEmpty)
{
    HashSet<EngineString> set(kMemKernel);
    EngineString name(std::string(50, 'n'), kMemDefault);
    const char* block = name.c_str();
    auto [position, inserted] = set.insert(std::move(name));
    ASSERT_TRUE(inserted);
    EXPECT_TRUE(name.empty());
    EXPECT_EQ(position->key().label(), kMemKernel);
    EXPECT_EQ(position->key().c_str(), block) << "the block is moved, not copied";
}

TEST(HashContainer, KeysWithTheSameStoredHashAreToldApartByValue)
{
    // Find two integers whose hashes differ only in the two low bits.
    std::unordered_map<uint32_t, uint32_t> seen;
    uint32_t a = 0, b = 0;
    for (uint32_t key = 0;; ++key)
    {
        // The table stores hashes without their two low bits, so such a pair looks identical until
        // the keys themselves are compared. The second condition rejects pairs whose full hashes
        // are equal.
        const uint32_t stored = HashUInt32Jenkins(key) & 0xFFFFFFFCu;
        auto [it, fresh] = seen.emplace(stored, key);
        if (!fresh && HashUInt32Jenkins(it->second) != HashUInt32Jenkins(key))
        {
            a = it->second;
            b = key;
            break;
        }
    }
    HashMap<uint32_t, uint64_t> map;
    map[a] = 1;
    map[b] = 2;
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map[a], 1u);
    EXPECT_EQ(map[b], 2u);
    EXPECT_EQ(map.find(a)->hash, map.find(b)->hash);
}

TEST(HashContainer, IterationVisitsLiveBucketsInBucketOrderAcrossRebuilds)
{
    HashMap<EngineString, uint64_t> map;
    std::set<std::string> expected;
    for (int i = 0; i < 200; ++i)
    {
        map.insert(StringView(Key(i)), uint64_t(i));
        expected.insert(Key(i).c_str());
    }
    // The limits are 42, 85, 170 and 341 for 64 to 512 buckets, so 200 entries need the last.
    EXPECT_EQ(map.bucket_count(), 512u);
    std::set<std::string> visited;
    const HashMapBucket<EngineString, uint64_t>* previous = nullptr;
    for (auto& bucket : map)
    {
        // Rising addresses show that the walk follows the array and visits no bucket twice.
        EXPECT_TRUE(previous == nullptr || &bucket > previous);
        previous = &bucket;
        EXPECT_EQ(bucket.second, uint64_t(std::stoi(bucket.first.c_str() + 4)));
        visited.insert(bucket.first.c_str());
    }
    EXPECT_EQ(visited, expected);
}

TEST(HashContainer, ErasedBucketIsReusedWithoutTakingAFreeSlot)
{
    HashMap<uint32_t, uint64_t> map;
    map[10] = 1;
    const uint32_t freeBefore = map.free_slots();
    // Erasing marks the bucket as deleted and does not give its free slot back, so inserting the
    // key again can reuse it without taking another.
    map.erase(map.find(10));
    EXPECT_TRUE(map.find(10) == map.end());
    EXPECT_EQ(map.size(), 0u);
    map[10] = 2;
    EXPECT_EQ(map.free_slots(), freeBefore) << "the deleted home bucket was reused";
    EXPECT_EQ(map[10], 2u);
}

TEST(HashContainer, DestructionFreesKeyBlocksAndTheBucketArray)
{
    const AlignedHeapCounters before = GetAlignedHeapCounters();
    {
        HashSet<EngineString> set;
        // The two long keys bring blocks of their own into the set, while the short one is inline;
        // the balance therefore covers both key blocks and the bucket array.
        set.insert(EngineString(std::string(40, 'a'), kMemDefault));
        set.insert(EngineString(std::string(40, 'b'), kMemDefault));
        set.insert(EngineString("short", kMemDefault));
    }
    const AlignedHeapCounters after = GetAlignedHeapCounters();
    EXPECT_EQ(after.allocations - before.allocations, after.frees - before.frees);
}

TEST(HashContainer, MatchesAStandardMapUnderRandomInsertsAndErases)
{
    HashMap<uint32_t, uint64_t> map;
    std::map<uint32_t, uint64_t> reference;
    // A fixed seed repeats the same sequence on every run, so a failure can be reproduced.
    uint32_t state = 12345;
    for (int i = 0; i < 20000; ++i)
    {
        state = state * 1664525u + 1013904223u;
        const uint32_t key = state % 3000;
        // Erases on about one draw in sixteen, when the top four bits are zero, and only for a
        // present key, so find never hands the end position to erase.
        if ((state >> 28) == 0 && reference.count(key))
        {
            map.erase(map.find(key));
            reference.erase(key);
        }
        else
        {
            map[key] += i;
            reference[key] += i;
        }
    }
    // Compared before the loop below, whose operator[] would add a missing key and hide the
    // difference.
    EXPECT_EQ(map.size(), reference.size());
    for (auto& [key, value] : reference)
        EXPECT_EQ(map[key], value) << key;
}

TEST(HashContainer, ClearKeepsTheBucketsAndReturnsEveryFreeSlot)
{
    HashMap<uint64_t, uint64_t> map;
    for (uint64_t key = 0; key < 100; ++key)
        map[key << 32 | key] = key;
    const uint32_t buckets = map.bucket_count();
    // Leaves a deleted bucket behind, so the check after clear shows that its slot is returned as
    // well: 100 keys need 256 buckets, which makes 170 free slots.
    map.erase(map.find(5ull << 32 | 5));
    map.clear();
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.bucket_count(), buckets);
    EXPECT_EQ(map.free_slots(), (2 * buckets) / 3);
    EXPECT_TRUE(map.begin() == map.end());
    map[7] = 70;
    EXPECT_EQ(map[7], 70u);
}
