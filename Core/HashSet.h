#pragma once

#include "Core/HashContainer.h"

#include <utility>

template <typename Key>
struct HashSetBucket
{
    uint32_t hash;
    Key value;
    const Key& key() const { return value; }
};

template <typename Key>
struct IsBitwiseRelocatable<HashSetBucket<Key>> : IsBitwiseRelocatable<Key>
{
};

// Iteration yields buckets; a bucket's key() is the element.
template <typename Key>
class HashSet : public HashTable<HashSetBucket<Key>, Key, 4>
{
    using Base = HashTable<HashSetBucket<Key>, Key, 4>;

public:
    using iterator = typename Base::iterator;

    explicit HashSet(MemoryLabel label = kMemDefault) : Base(label) {}

    // A present key stays with the caller. A new one is moved in, takes the set's label, and
    // the caller's string is left empty. The table may be rebuilt even when the key is present,
    // since free slots are checked before the lookup.
    std::pair<iterator, bool> insert(Key&& key)
    {
        if (this->m_FreeSlots == 0)
            this->RebuildForInsert();
        const uint32_t stored = Base::StoredHash(Base::Traits::Hash(Base::Traits::View(key)));
        if (HashSetBucket<Key>* found = this->FindBucket(Base::Traits::View(key), stored))
            return {iterator(found, this->BucketsEnd()), false};
        HashSetBucket<Key>* bucket = this->TakeBucket(stored);
        if constexpr (std::is_same_v<Key, EngineString>)
            new (&bucket->value) Key(std::move(key), this->m_Label);
        else
            new (&bucket->value) Key(std::move(key));
        bucket->hash = stored;
        return {iterator(bucket, this->BucketsEnd()), true};
    }

    std::pair<iterator, bool> insert(const Key& key)
    {
        Key copy(key);
        return insert(std::move(copy));
    }
};
