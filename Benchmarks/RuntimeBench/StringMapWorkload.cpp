/*
 * Generates one fixed key sequence twice, first to fill two maps and then to look every key up, so
 * no key array is kept and formatting the strings counts in the time.
 */
#include "Benchmarks/RuntimeBench/StringMapWorkload.h"

#include "Core/EngineString.h"
#include "Core/HashMap.h"

#include <chrono>
#include <cstdio>

namespace
{
volatile uint64_t g_Sink;
}

double RunStringMapWorkload(uint32_t keyCount)
{
    const auto start = std::chrono::steady_clock::now();
    uint64_t sum = 0;
    {
        // This block ends before the clock is read again, so destroying both maps is timed.
        HashMap<EngineString, uint64_t> strings;
        HashMap<uint32_t, uint64_t> integers;
        char text[64];
        uint32_t state = 0x12345678u;
        for (uint32_t i = 0; i < keyCount; ++i)
        {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            const int length = snprintf(text, sizeof(text), "Assets/Scenes/Level%u.asset", i * 2654435761u);
            strings[StringView(text, size_t(length))] = i;
            integers[state] = i;
        }
        // Restarting from the seed replays the same integers, so each find below hits an inserted
        // key and is dereferenced unchecked.
        state = 0x12345678u;
        for (uint32_t i = 0; i < keyCount; ++i)
        {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            const int length = snprintf(text, sizeof(text), "Assets/Scenes/Level%u.asset", i * 2654435761u);
            sum += strings.find(StringView(text, size_t(length)))->second;
            sum += integers.find(state)->second;
        }
    }
    g_Sink = sum;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}
