/*
 * Exercises a lazily created object through its whole life: eight threads race to create it, it is
 * released twice, and it is then created again on demand. A shared counter, raised and lowered by
 * the test type's constructor and destructor, shows how many objects are alive. A second test
 * checks how over-long names are shortened.
 */
#include "Core/LazyStatic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Counts live objects, not constructions ever made, because the destructor lowers it again.
std::atomic<int> g_Constructions{0};
struct Counted
{
    explicit Counted(MemoryLabel label) : label(label)
    {
        ++g_Constructions;
        // Stretches construction so that the other threads reach Get while the first is still
        // inside the constructor.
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
                // Holds every thread back until all are started, so their Get calls overlap.
                while (!go.load())
                    std::this_thread::yield();
                // Each thread writes only its own slot, and the slots are read after the joins, so
                // no lock is needed.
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
    // A second Release must do nothing; destroying twice would take the counter to -1 and the next
    // Get only back to 0.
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
    // 29 + 2 = 31 bytes fill the field exactly, so the two-byte character stays and only the tail
    // is cut.
    const std::string fits = std::string(29, 'n') + "\xC3\xA9" + "tail";
    lazy.SetNames("area", fits.c_str());
    EXPECT_EQ(std::string(lazy.GetName()), std::string(29, 'n') + "\xC3\xA9");
}
