/*
 * Adds values to the shared hash table by keeping the stored hash, key and value together in each
 * bucket. Both operator[] and insert hash the key once and search with that hash. Only a miss goes
 * on to EmplaceAbsent, which makes room, takes a bucket and builds the entry in place.
 */
#pragma once

#include "Core/HashContainer.h"

#include <utility>

template <typename Key, typename Value>
struct HashMapBucket
{
    uint32_t hash;
    Key first;
    Value second;
    const Key& key() const { return first; }
};

// A bucket has this trait only when both its key type and its value type have it.
template <typename Key, typename Value>
struct IsBitwiseRelocatable<HashMapBucket<Key, Value>>
    : std::bool_constant<IsBitwiseRelocatable<Key>::value && IsBitwiseRelocatable<Value>::value>
{
};

// Iteration yields buckets with first (key) and second (value).
template <typename Key, typename Value>
class HashMap : public HashTable<HashMapBucket<Key, Value>, Key, 3>
{
    using Base = HashTable<HashMapBucket<Key, Value>, Key, 3>;
    using Bucket = HashMapBucket<Key, Value>;

public:
    using iterator = typename Base::iterator;
    using Lookup = typename Base::Lookup;

    explicit HashMap(MemoryLabel label = kMemDefault) : Base(label) {}

    // A new entry's value is value-initialised (zero for plain values).
    Value& operator[](Lookup key)
    {
        // The same stored hash serves the search and the new bucket, so the key is not hashed
        // twice.
        const uint32_t stored = Base::StoredHash(Base::Traits::Hash(key));
        if (Bucket* found = this->FindBucket(key, stored))
            return found->second;
        return EmplaceAbsent(key, stored, Value())->second;
    }

    // A present key keeps its value.
    std::pair<iterator, bool> insert(Lookup key, Value value)
    {
        const uint32_t stored = Base::StoredHash(Base::Traits::Hash(key));
        if (Bucket* found = this->FindBucket(key, stored))
            return {iterator(found, this->BucketsEnd()), false};
        Bucket* bucket = EmplaceAbsent(key, stored, std::move(value));
        return {iterator(bucket, this->BucketsEnd()), true};
    }

private:
    Bucket* EmplaceAbsent(Lookup key, uint32_t stored, Value&& value)
    {
        // Reached only after a miss, so inserting a key that is present never rebuilds the table.
        if (this->m_FreeSlots == 0)
            this->RebuildForInsert();
        Bucket* bucket = this->TakeBucket(stored);
        // A string key is built from the lookup's characters and length so that it takes the
        // table's label.
        if constexpr (std::is_same_v<Key, EngineString>)
            new (&bucket->first) Key(key.data(), key.size(), this->m_Label);
        else
            new (&bucket->first) Key(key);
        new (&bucket->second) Value(std::move(value));
        bucket->hash = stored;
        return bucket;
    }
};
