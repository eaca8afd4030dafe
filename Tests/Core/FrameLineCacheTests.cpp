/*
 * Adds 300 addresses to the cache that the startup pass creates. Once it is full, further entries
 * are dropped and old ones stay, so the 11th address is found and the last is not. Cleanup resets
 * the pointer to null.
 */
#include "Core/FrameLineCache.h"

#include "Core/StartupList.h"

#include <gtest/gtest.h>

TEST(FrameLineCache, StartupPassReservesItAndItStaysBounded)
{
    RunStartupInitPass(GetStartupList());
    FrameLineCache* cache = GetFrameLineCache();
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->GetBucketCount(), FrameLineCache::kReservedBuckets);
    for (uint64_t address = 0; address < 300; ++address)
        cache->Add(0x140001000ull + address * 16, int32_t(address));
    EXPECT_EQ(cache->GetCount(), FrameLineCache::kMaxEntries);
    int32_t line = -1;
    EXPECT_TRUE(cache->Find(0x140001000ull + 10 * 16, line));
    EXPECT_EQ(line, 10);
    EXPECT_FALSE(cache->Find(0x140001000ull + 299 * 16, line));
    RunStartupCleanupPass(GetStartupList());
    EXPECT_EQ(GetFrameLineCache(), nullptr);
}
