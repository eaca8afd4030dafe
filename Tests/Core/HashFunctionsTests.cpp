/*
 * Pins both hash functions to fixed expected values, so a change of seed, algorithm or hashed byte
 * range fails here.
 */
#include "Core/HashFunctions.h"

#include <gtest/gtest.h>

TEST(HashFunctions, StringHashIsSeededXXH32ForViewsAndStrings)
{
    struct Case
    {
        const char* text;
        uint32_t expected;
    };
    const Case cases[] = {
        {"", 0x2A9A86B7u},
        {"abc", 0xBE5F11D1u},
        {"LoadedDynamicLibraries", 0xFFA73122u},
        {"C:/Program Files/Velto/Game.exe", 0x9D7DD1E5u},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(HashString(StringView(c.text)), c.expected) << c.text;
        // An owning string has to hash exactly like a view of the same characters.
        EXPECT_EQ(HashString(EngineString(c.text, kMemDefault)), c.expected) << c.text;
    }
}

TEST(HashFunctions, IntegerHashIsJenkinsValueForValue)
{
    struct Case
    {
        uint32_t key;
        uint32_t expected;
    };
    // Covers both ends of the 32-bit range; zero must not hash to zero.
    const Case cases[] = {{0, 0x6B4ED927u},     {1, 0xB48681B6u},           {2, 0xE267B84Cu},
                          {12345, 0xB6523C53u}, {0xDEADBEEFu, 0x7FF0EADAu}, {0xFFFFFFFFu, 0xFE64C182u}};
    for (const Case& c : cases)
        EXPECT_EQ(HashUInt32Jenkins(c.key), c.expected) << c.key;
}
