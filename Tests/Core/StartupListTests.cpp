#include "Core/FloatToHalf.h"
#include "Core/FrameLineCache.h"
#include "Core/LazyStatic.h"
#include "Core/RuntimeStatics.h"
#include "Core/StartupList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{
std::string g_Calls;

void RecordInit(void* userData)
{
    g_Calls += "i" + std::string(static_cast<const char*>(userData)) + " ";
}

void RecordCleanup(void* userData, StartupRecord*)
{
    g_Calls += "c" + std::string(static_cast<const char*>(userData)) + " ";
}

StartupRecord MakeRecord(int32_t priority, const char* tag, bool withInit = true)
{
    return StartupRecord{
        priority, const_cast<char*>(tag), withInit ? &RecordInit : nullptr, &RecordCleanup, false, nullptr, nullptr};
}
} // namespace

TEST(StartupList, InitRunsByPriorityAndCleanupInReverse)
{
    StartupList list{nullptr};
    StartupRecord records[3] = {MakeRecord(1, "1"), MakeRecord(-1, "-1"), MakeRecord(0, "0")};
    for (StartupRecord& record : records)
        LinkStartupRecord(list, &record);
    g_Calls.clear();
    RunStartupInitPass(list);
    EXPECT_EQ(g_Calls, "i-1 i0 i1 ");
    for (StartupRecord& record : records)
        EXPECT_TRUE(record.done);

    g_Calls.clear();
    RunStartupCleanupPass(list);
    EXPECT_EQ(g_Calls, "c1 c0 c-1 ");
    for (StartupRecord& record : records)
        EXPECT_FALSE(record.done);
}

TEST(StartupList, EqualPrioritiesRunInAddressOrderWhateverTheLinkOrder)
{
    StartupRecord records[3] = {MakeRecord(0, "a"), MakeRecord(0, "b"), MakeRecord(0, "c")};
    const int linkOrders[][3] = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}};
    for (const auto& order : linkOrders)
    {
        StartupList list{nullptr};
        for (int index : order)
        {
            records[index].done = false;
            LinkStartupRecord(list, &records[index]);
        }
        g_Calls.clear();
        RunStartupInitPass(list);
        EXPECT_EQ(g_Calls, "ia ib ic ");
    }
}

TEST(StartupList, CleanupRunsOnlyForRecordsThatRan)
{
    StartupList list{nullptr};
    StartupRecord withoutInit = MakeRecord(0, "noinit", false);
    StartupRecord normal = MakeRecord(0, "normal");
    LinkStartupRecord(list, &withoutInit);
    LinkStartupRecord(list, &normal);
    g_Calls.clear();
    RunStartupInitPass(list);
    EXPECT_EQ(g_Calls, std::string("inormal "));
    EXPECT_TRUE(withoutInit.done) << "a record without init is still marked done";

    g_Calls.clear();
    RunStartupInitPass(list);
    EXPECT_EQ(g_Calls, "") << "a second init pass runs nothing again";

    StartupRecord late = MakeRecord(-1000000, "late", false);
    LinkStartupRecord(list, &late);
    g_Calls.clear();
    RunStartupCleanupPass(list);
    EXPECT_EQ(g_Calls.find("clate"), std::string::npos) << "linked after the init pass, never done";
    EXPECT_NE(g_Calls.find("cnoinit"), std::string::npos);
    EXPECT_NE(g_Calls.find("cnormal"), std::string::npos);
}

TEST(StartupList, UnlinkingKeepsTheListConnected)
{
    StartupList list{nullptr};
    StartupRecord records[3] = {MakeRecord(0, "x"), MakeRecord(1, "y"), MakeRecord(2, "z")};
    for (StartupRecord& record : records)
        LinkStartupRecord(list, &record);
    UnlinkStartupRecord(list, &records[1]);
    UnlinkStartupRecord(list, &records[2]);
    g_Calls.clear();
    RunStartupInitPass(list);
    EXPECT_EQ(g_Calls, "ix ");
    EXPECT_EQ(list.head, &records[0]);
    UnlinkStartupRecord(list, &records[0]);
    EXPECT_EQ(list.head, nullptr);
}

namespace
{
std::atomic<int> g_Constructions{0};
struct Counted
{
    explicit Counted(MemoryLabel label) : label(label)
    {
        ++g_Constructions;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Counted() { --g_Constructions; }
    MemoryLabel label;
    uint64_t payload[4] = {};
};
} // namespace

TEST(LazyStatic, ConcurrentGetOrCreateConstructsOnce)
{
    TypedLazyStatic<Counted> lazy(kMemKernel, "Test", "Counted", 0, false);
    g_Constructions = 0;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::vector<Counted*> seen(8, nullptr);
    for (int t = 0; t < 8; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                while (!go.load())
                    std::this_thread::yield();
                seen[size_t(t)] = &lazy.Get();
            });
    }
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(g_Constructions.load(), 1);
    for (Counted* instance : seen)
        EXPECT_EQ(instance, seen[0]);
    EXPECT_EQ(seen[0]->label, kMemKernel);
    EXPECT_TRUE(lazy.GetRecord().done);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(seen[0]) % 16, 0u);

    lazy.Release();
    EXPECT_EQ(g_Constructions.load(), 0);
    EXPECT_EQ(lazy.GetInstance(), nullptr);
    lazy.Release();
    lazy.Get();
    EXPECT_EQ(g_Constructions.load(), 1) << "a released static is created again on demand";
    lazy.Release();
}

TEST(LazyStatic, NamesAreCutToTheirFieldsAtACodePoint)
{
    TypedLazyStatic<Counted> lazy(kMemKernel, "Kernel", "LoadedDynamicLibraries", 0, false);
    EXPECT_STREQ(lazy.GetArea(), "Kernel");
    EXPECT_STREQ(lazy.GetName(), "LoadedDynamicLibraries");

    // 30 ASCII bytes then a two-byte character: byte 31 would split it.
    const std::string longName = std::string(30, 'n') + "\xC3\xA9" + "tail";
    lazy.SetNames("area", longName.c_str());
    EXPECT_EQ(std::string(lazy.GetName()), std::string(30, 'n'));
    const std::string fits = std::string(29, 'n') + "\xC3\xA9" + "tail";
    lazy.SetNames("area", fits.c_str());
    EXPECT_EQ(std::string(lazy.GetName()), std::string(29, 'n') + "\xC3\xA9");
}

TEST(StartupList, ProcessPassesCreateAndReleaseTheRuntimeStatics)
{
    RunStartupInitPass(GetStartupList());
    LoadedDynamicLibraryMap* libraries =
        static_cast<LoadedDynamicLibraryMap*>(GetLoadedDynamicLibrariesStatic().GetInstance());
    ASSERT_NE(libraries, nullptr);
    EXPECT_TRUE(libraries->empty());
    EXPECT_EQ(libraries->label(), kMemTempAlloc);
    EXPECT_STREQ(GetLoadedDynamicLibrariesStatic().GetName(), "LoadedDynamicLibraries");
    ASSERT_NE(GetStartTimeStatic().GetInstance(), nullptr);
    EXPECT_GE(*static_cast<double*>(GetStartTimeStatic().GetInstance()), 0.0);
    EXPECT_EQ(GetUpdateTriggersStatic().GetInstance(), nullptr) << "nothing creates the update triggers";
    ASSERT_NE(GetRuntimeObjectArray(), nullptr);
    EXPECT_EQ(GetRuntimeObjectArray()->label(), kMemStartupArray);
    EXPECT_EQ(FloatToHalf(1.0f), 0x3C00);
    EXPECT_EQ(FloatToHalf(-2.0f), 0xC000);
    EXPECT_EQ(FloatToHalf(65536.0f), 0x7C00);

    RunStartupCleanupPass(GetStartupList());
    EXPECT_EQ(GetLoadedDynamicLibrariesStatic().GetInstance(), nullptr);
    EXPECT_EQ(GetStartTimeStatic().GetInstance(), nullptr);
    EXPECT_EQ(GetRuntimeObjectArray(), nullptr);
}

TEST(StartupList, FrameLineCacheIsReservedAndBounded)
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

TEST(StartupList, DefaultAnalyticsUrlIsAnOwnedHttpsEventsUrl)
{
    const EngineString& url = GetDefaultAnalyticsEventsUrl();
    EXPECT_EQ(url.mode(), EngineString::StorageMode::Owned);
    EXPECT_EQ(std::string(url.c_str()).rfind("https://", 0), 0u);
    const std::string text(url.c_str());
    EXPECT_EQ(text.substr(text.size() - 10), "/v1/events");
}
