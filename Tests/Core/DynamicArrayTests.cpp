/*
 * Fixes the growth, ownership and failure rules of dynamic_array. Capacity, data pointer and
 * owns_data show which storage is in use, while the heap counters show whether blocks were taken
 * or released. Elements are plain integers, engine strings with blocks of their own, or standard
 * strings, since each kind stresses a different part of moving and destroying.
 */
#include "Core/AlignedHeap.h"
#include "Core/DynamicArray.h"
#include "Core/EngineString.h"

#include <gtest/gtest.h>

#include <string>

// The capacity runs 0, 1, 2, 4, 8: doubling alone would never leave zero, so the first step goes
// to one. Ownership begins with the first block.
TEST(DynamicArray, NewArrayHasNoStorageAndDoublesFromOne)
{
    dynamic_array<int> values(kMemTempAlloc);
    EXPECT_EQ(values.data(), nullptr);
    EXPECT_EQ(values.capacity(), 0u);
    EXPECT_FALSE(values.owns_data());

    uint64_t seen[4];
    for (int i = 0; i < 4; ++i)
    {
        values.grow();
        seen[i] = values.capacity();
    }
    EXPECT_EQ(seen[0], 1u);
    EXPECT_EQ(seen[1], 2u);
    EXPECT_EQ(seen[2], 4u);
    EXPECT_EQ(seen[3], 8u);
    EXPECT_TRUE(values.owns_data());
}

TEST(DynamicArray, PushBackGrowsByDoublingAndKeepsOrder)
{
    dynamic_array<int> values;
    for (int i = 0; i < 100; ++i)
        values.push_back(i);
    EXPECT_EQ(values.size(), 100u);
    // Doubling from one passes 64 and stops at 128, the first power of two that holds 100.
    EXPECT_EQ(values.capacity(), 128u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(values[i], i);
}

TEST(DynamicArray, CopyHasExactCapacityLabelAndIndependentStrings)
{
    dynamic_array<EngineString> names(kMemKernel);
    // Forty characters exceed the 31 that fit inside an EngineString, so every name has a heap
    // block that a bytewise copy would share.
    for (int i = 0; i < 5; ++i)
        names.push_back(EngineString(std::string(40, char('a' + i)), kMemDefault));
    ASSERT_EQ(names.capacity(), 8u);

    dynamic_array<EngineString> copy(names);
    // The source has room for 8, but the copy takes room for its 5 elements only.
    EXPECT_EQ(copy.capacity(), 5u);
    EXPECT_EQ(copy.size(), 5u);
    EXPECT_EQ(copy.label(), kMemKernel);
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_NE(copy[i].c_str(), names[i].c_str());
        EXPECT_TRUE(copy[i] == names[i]);
    }
}

TEST(DynamicArray, NotOwnedStorageIsCopiedOnGrowthAndNeverFreed)
{
    int external[3] = {7, 8, 9};
    const AlignedHeapCounters before = GetAlignedHeapCounters();
    {
        dynamic_array<int> values;
        values.assign_external(external, 3, 3);
        // Writes straight into the caller's array, since no copy is made before growth. The second
        // array below therefore starts with 70.
        values[0] = 70;
    }
    EXPECT_EQ(GetAlignedHeapCounters().frees, before.frees);
    EXPECT_EQ(GetAlignedHeapCounters().allocations, before.allocations);

    dynamic_array<int> values;
    values.assign_external(external, 3, 3);
    values.push_back(10);
    EXPECT_TRUE(values.owns_data());
    // Growth doubles the borrowed capacity, 3 to 6, in a new owned block. From here on writes no
    // longer reach the caller's array.
    EXPECT_EQ(values.capacity(), 6u);
    EXPECT_NE(values.data(), external);
    EXPECT_EQ(values[0], 70);
    EXPECT_EQ(values[3], 10);
    values[1] = 80;
    EXPECT_EQ(external[1], 8);
}

// The strings are built by hand in raw memory, so the test owns their lifetimes. The view must
// leave both alone, which the unchanged free count and the still readable second string show;
// DestroyElements then releases exactly their two blocks.
TEST(DynamicArray, NotOwnedStringsAreNeitherDestroyedNorFreed)
{
    alignas(EngineString) unsigned char raw[sizeof(EngineString) * 2];
    EngineString* strings = reinterpret_cast<EngineString*>(raw);
    new (strings) EngineString(std::string(40, 's'), kMemDefault);
    new (strings + 1) EngineString(std::string(40, 't'), kMemDefault);
    const AlignedHeapCounters before = GetAlignedHeapCounters();
    {
        dynamic_array<EngineString> view;
        view.assign_external(strings, 2, 2);
    }
    EXPECT_EQ(GetAlignedHeapCounters().frees, before.frees);
    EXPECT_EQ(strings[1].size(), 40u);
    DestroyElements(strings, 2);
    EXPECT_EQ(GetAlignedHeapCounters().frees, before.frees + 2);
}

TEST(DynamicArray, CountConstructionIsZeroFilledAndZeroCountAllocatesNothing)
{
    dynamic_array<uint8_t> bytes(16, kMemDefault);
    EXPECT_EQ(bytes.size(), 16u);
    EXPECT_EQ(bytes.capacity(), 16u);
    for (uint8_t b : bytes)
        EXPECT_EQ(b, 0);

    const AlignedHeapCounters before = GetAlignedHeapCounters();
    {
        dynamic_array<wchar_t> none(0, kMemDefault);
        EXPECT_EQ(none.data(), nullptr);
        // An array built with a count of zero reports ownership although its pointer is null,
        // unlike one built from a label alone. Its destructor must still free nothing.
        EXPECT_TRUE(none.owns_data());
    }
    EXPECT_EQ(GetAlignedHeapCounters().allocations, before.allocations);
    EXPECT_EQ(GetAlignedHeapCounters().frees, before.frees);
}

TEST(DynamicArray, ReallocateDoublesUnlessExact)
{
    struct Case
    {
        uint64_t request;
        bool exact;
        uint64_t expected;
    };
    // From a capacity of 100, an inexact request gets the larger of itself and twice the old
    // capacity: 120 becomes 200, but 300 stays 300. An exact request gets what it asks for.
    const Case cases[] = {{120, false, 200}, {120, true, 120}, {300, false, 300}};
    for (const Case& c : cases)
    {
        dynamic_array<uint8_t> bytes(kMemDefault);
        bytes.reserve(100);
        bytes.reallocate(c.request, c.exact);
        EXPECT_EQ(bytes.capacity(), c.expected) << c.request << (c.exact ? " exact" : "");
    }
}

TEST(DynamicArray, StandardStringsSurviveGrowth)
{
    // The standard library's short strings point into themselves, so growth must move them
    // element by element rather than bytewise.
    dynamic_array<std::wstring> names;
    // Lengths cycle through 0 to 4, so the texts stay within the short form. The 33rd push makes
    // the array grow from 32 to 64 with all earlier strings in place.
    for (int i = 0; i < 33; ++i)
        names.push_back(std::wstring(size_t(i % 5), L'a' + wchar_t(i % 26)));
    for (int i = 0; i < 33; ++i)
        EXPECT_EQ(names[i], std::wstring(size_t(i % 5), L'a' + wchar_t(i % 26)));
}

TEST(DynamicArray, PushBackOfOwnElementDuringGrowth)
{
    dynamic_array<EngineString> names;
    names.push_back(EngineString(std::string(40, 'p'), kMemDefault));
    // The array is full at capacity 1, so this push grows it while the argument refers to an
    // element in the old block. The value must be taken before that element is moved away or its
    // block released.
    names.push_back(names[0]);
    EXPECT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[1] == names[0]);
    EXPECT_NE(names[1].c_str(), names[0].c_str());
}

namespace
{
// No heap gives a block this size; an element of it only ever exists as a type.
struct Enormous
{
    char bytes[uint64_t(1) << 46];
};
} // namespace

TEST(DynamicArray, GrowthThatGetsNoMemoryChangesNothing)
{
    dynamic_array<uint64_t> values(kMemTempAlloc);
    for (uint64_t i = 0; i < 5; ++i)
        ASSERT_TRUE(values.push_back(i));
    const uint64_t* block = values.data();
    // With 8-byte elements, the first request is 2^46 bytes, and the second is 2^64, which would
    // wrap to zero if multiplied unchecked and look like a tiny allocation.
    const uint64_t requests[] = {
        uint64_t(1) << 43, // more memory than any heap gives
        uint64_t(1) << 61, // its size in bytes does not fit 64 bits
        UINT64_MAX,        // nor does its capacity word
    };
    for (uint64_t request : requests)
    {
        EXPECT_FALSE(values.reserve(request)) << request;
        EXPECT_FALSE(values.resize(request)) << request;
        EXPECT_FALSE(values.resize_uninitialized(request)) << request;
        EXPECT_FALSE(values.reallocate(request, true)) << request;
        EXPECT_EQ(values.size(), 5u);
        EXPECT_EQ(values.capacity(), 8u);
        EXPECT_EQ(values.data(), block);
        for (uint64_t i = 0; i < 5; ++i)
            EXPECT_EQ(values[i], i);
    }
    // Five of eight places are taken, so this push needs no memory and shows the array is still
    // usable after the failures.
    EXPECT_TRUE(values.push_back(5));

    // Storage of someone else stays theirs when no new block can be had.
    uint64_t external[2] = {7, 8};
    dynamic_array<uint64_t> borrowed(kMemTempAlloc);
    borrowed.assign_external(external, 2, 2);
    EXPECT_FALSE(borrowed.reserve(uint64_t(1) << 43));
    EXPECT_EQ(borrowed.data(), external);
    EXPECT_FALSE(borrowed.owns_data());

    // Strings are moved element by element: a failed growth leaves every one in place.
    dynamic_array<EngineString> names(kMemTempAlloc);
    names.push_back(EngineString("a name long enough to live in a heap block of its own"));
    EXPECT_FALSE(names.reserve(uint64_t(1) << 43));
    ASSERT_EQ(names.size(), 1u);
    EXPECT_STREQ(names[0].c_str(), "a name long enough to live in a heap block of its own");
}

TEST(DynamicArray, ElementThatCannotBePlacedIsNotConstructed)
{
    dynamic_array<Enormous> huge(kMemTempAlloc);
    // A null result is the only sign of failure here; callers must test it before touching the
    // element.
    EXPECT_EQ(huge.emplace_back(), nullptr);
    EXPECT_EQ(huge.size(), 0u);
    EXPECT_EQ(huge.data(), nullptr);
    EXPECT_FALSE(huge.grow());
    EXPECT_FALSE(huge.resize(1));

    // A constructor has no result to return, so a failed allocation shows as a size of zero
    // instead of the requested count.
    dynamic_array<Enormous> counted(1, kMemTempAlloc);
    EXPECT_EQ(counted.size(), 0u);
    EXPECT_EQ(counted.data(), nullptr);
}
