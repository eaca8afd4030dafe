#pragma once

#include "Core/AlignedHeap.h"
#include "Core/DynamicArray.h"
#include "Core/EngineString.h"
#include "Core/HashFunctions.h"
#include "Core/MemoryLabel.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

constexpr uint32_t kHashBucketEmpty = 0xFFFFFFFFu;
constexpr uint32_t kHashBucketDeleted = 0xFFFFFFFEu;
constexpr uint32_t kHashMinimumBuckets = 64;

// The one read-only bucket that every empty container points at: its hash word says empty, so
// every lookup ends at once, and it is never freed. Only its hash word is ever read.
extern const uint32_t EmptyHashBucket[16];

template <typename Key>
struct HashKeyTraits;

template <>
struct HashKeyTraits<EngineString>
{
    static uint32_t Hash(StringView key) { return HashString(key); }
    static bool Equal(const EngineString& stored, StringView key) { return StringView(stored) == key; }
    static StringView View(const EngineString& key) { return StringView(key); }
    using LookupType = StringView;
};

template <>
struct HashKeyTraits<uint32_t>
{
    static uint32_t Hash(uint32_t key) { return HashUInt32Jenkins(key); }
    static bool Equal(uint32_t stored, uint32_t key) { return stored == key; }
    static uint32_t View(uint32_t key) { return key; }
    using LookupType = uint32_t;
};

// Code addresses: both halves feed the integer hash.
template <>
struct HashKeyTraits<uint64_t>
{
    static uint32_t Hash(uint64_t key) { return HashUInt32Jenkins(uint32_t(key) ^ uint32_t(key >> 32)); }
    static bool Equal(uint64_t stored, uint64_t key) { return stored == key; }
    static uint64_t View(uint64_t key) { return key; }
    using LookupType = uint64_t;
};

// Open addressing with triangular probing over a power-of-two bucket count. A stored hash has its
// two low bits cleared so it never collides with the empty and deleted markers. Tables are rebuilt
// (first to 64 buckets, then doubling) when the free slots, two thirds of the buckets less the
// live entries, run out.
template <typename Bucket, typename Key, uint32_t IndexShift>
class HashTable
{
public:
    using Traits = HashKeyTraits<Key>;
    using Lookup = typename Traits::LookupType;

    class iterator
    {
    public:
        iterator(Bucket* bucket, Bucket* end) : m_Bucket(bucket), m_End(end) { SkipDead(); }
        Bucket& operator*() const { return *m_Bucket; }
        Bucket* operator->() const { return m_Bucket; }
        iterator& operator++()
        {
            ++m_Bucket;
            SkipDead();
            return *this;
        }
        bool operator==(const iterator& other) const { return m_Bucket == other.m_Bucket; }
        bool operator!=(const iterator& other) const { return m_Bucket != other.m_Bucket; }
        Bucket* bucket() const { return m_Bucket; }

    private:
        void SkipDead()
        {
            while (m_Bucket != m_End && m_Bucket->hash >= kHashBucketDeleted)
                ++m_Bucket;
        }
        Bucket* m_Bucket;
        Bucket* m_End;
    };

    explicit HashTable(MemoryLabel label) : m_Label(label) {}
    HashTable(const HashTable&) = delete;
    HashTable& operator=(const HashTable&) = delete;
    ~HashTable()
    {
        if (IsEmptyBucket())
            return;
        for (uint32_t i = 0; i < bucket_count(); ++i)
        {
            if (m_Buckets[i].hash < kHashBucketDeleted)
                m_Buckets[i].~Bucket();
        }
        AlignedFree(m_Buckets);
    }

    uint32_t size() const { return m_Count; }
    bool empty() const { return m_Count == 0; }
    uint32_t bucket_count() const { return IsEmptyBucket() ? 0 : (m_Mask >> IndexShift) + 1; }
    uint32_t free_slots() const { return m_FreeSlots; }
    uint32_t scaled_mask() const { return m_Mask; }
    MemoryLabel label() const { return m_Label; }

    iterator begin() { return iterator(m_Buckets, BucketsEnd()); }
    iterator end() { return iterator(BucketsEnd(), BucketsEnd()); }

    iterator find(Lookup key)
    {
        const uint32_t stored = StoredHash(Traits::Hash(key));
        Bucket* found = FindBucket(key, stored);
        return found ? iterator(found, BucketsEnd()) : end();
    }

    bool contains(Lookup key) { return find(key) != end(); }

    // The entry is destroyed and its bucket marked deleted; it takes no free slot back.
    void erase(iterator position)
    {
        Bucket* bucket = position.bucket();
        bucket->~Bucket();
        bucket->hash = kHashBucketDeleted;
        --m_Count;
    }

    // Destroys every entry and keeps the bucket array, with all its free slots back.
    void clear()
    {
        if (IsEmptyBucket())
            return;
        for (uint32_t i = 0; i < bucket_count(); ++i)
        {
            if (m_Buckets[i].hash < kHashBucketDeleted)
                m_Buckets[i].~Bucket();
            m_Buckets[i].hash = kHashBucketEmpty;
        }
        m_Count = 0;
        m_FreeSlots = (2 * bucket_count()) / 3;
    }

    // Rebuilds into (scaledMask >> shift) + 1 buckets without hashing any key again.
    void rehash(uint32_t scaledMask)
    {
        const uint32_t newCount = (scaledMask >> IndexShift) + 1;
        Bucket* buckets = static_cast<Bucket*>(AlignedMalloc(sizeof(Bucket) * newCount));
        for (uint32_t i = 0; i < newCount; ++i)
            buckets[i].hash = kHashBucketEmpty;
        if (!IsEmptyBucket())
        {
            for (uint32_t i = 0; i < bucket_count(); ++i)
            {
                Bucket& old = m_Buckets[i];
                if (old.hash >= kHashBucketDeleted)
                    continue;
                Bucket* target = buckets + FirstFree(buckets, newCount - 1, old.hash);
                if constexpr (IsBitwiseRelocatable<Bucket>::value)
                {
                    memcpy(static_cast<void*>(target), &old, sizeof(Bucket));
                }
                else
                {
                    new (target) Bucket(std::move(old));
                    old.~Bucket();
                }
            }
            AlignedFree(m_Buckets);
        }
        m_Buckets = buckets;
        m_Mask = scaledMask;
        m_FreeSlots = (2 * newCount) / 3 - m_Count;
    }

protected:
    static uint32_t StoredHash(uint32_t hash) { return hash & 0xFFFFFFFCu; }

    bool IsEmptyBucket() const
    {
        return static_cast<const void*>(m_Buckets) == static_cast<const void*>(EmptyHashBucket);
    }
    Bucket* BucketsEnd() { return IsEmptyBucket() ? m_Buckets : m_Buckets + bucket_count(); }

    void RebuildForInsert()
    {
        if (IsEmptyBucket())
            rehash((kHashMinimumBuckets - 1) << IndexShift);
        else
            rehash(((bucket_count() * 2) - 1) << IndexShift);
    }

    static uint32_t FirstFree(Bucket* buckets, uint32_t indexMask, uint32_t stored)
    {
        uint32_t index = (stored >> IndexShift) & indexMask;
        for (uint32_t step = 1; buckets[index].hash < kHashBucketDeleted; ++step)
            index = (index + step) & indexMask;
        return index;
    }

    Bucket* FindBucket(Lookup key, uint32_t stored)
    {
        const uint32_t indexMask = m_Mask >> IndexShift;
        uint32_t index = (stored >> IndexShift) & indexMask;
        for (uint32_t step = 1;; ++step)
        {
            Bucket& bucket = m_Buckets[index];
            if (bucket.hash == kHashBucketEmpty)
                return nullptr;
            if (bucket.hash == stored && Traits::Equal(bucket.key(), key))
                return &bucket;
            // With a power-of-two count the triangular sequence visits every bucket once.
            if (step > indexMask)
                return nullptr;
            index = (index + step) & indexMask;
        }
    }

    // Takes the first empty or deleted bucket on the probe path; only an empty one uses a free slot.
    Bucket* TakeBucket(uint32_t stored)
    {
        Bucket* bucket = m_Buckets + FirstFree(m_Buckets, m_Mask >> IndexShift, stored);
        if (bucket->hash == kHashBucketEmpty)
            --m_FreeSlots;
        ++m_Count;
        return bucket;
    }

    Bucket* m_Buckets = reinterpret_cast<Bucket*>(const_cast<uint32_t*>(EmptyHashBucket));
    uint32_t m_Mask = 0;
    uint32_t m_Count = 0;
    uint32_t m_FreeSlots = 0;
    MemoryLabel m_Label;
};
