/*
 * Checks the PBKDF2 key derivation against known vectors, and the name hash that rests on it.
 * HashName turns a name into 64 lower-case hex digits, the 32 derived bytes under a fixed salt, so
 * the same name gives the same digits from different hashers. Empty names and a missing handle
 * both give empty text, but only the missing handle is logged.
 */
#include "PlatformDependent/Win/CrashReporting/NameHasher.h"

#include "Tests/Support/FileSystemFixtures.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
std::string Text(const EngineString& text)
{
    return std::string(text.c_str(), text.size());
}

// Writes the high four bits of each byte first, so 0x1F becomes "1f".
std::string Hex(const uint8_t* bytes, size_t count)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i)
    {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0xF]);
    }
    return text;
}

class NameHasherTest : public ::testing::Test
{
protected:
    NameHasherHolder m_Hasher{OpenNameHasher()};
};
} // namespace

TEST_F(NameHasherTest, DerivationMatchesPublishedPbkdf2HmacSha256Vectors)
{
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(m_Hasher, nullptr);
    ASSERT_NE(m_Hasher->algorithm, nullptr);
    struct Case
    {
        uint64_t iterations;
        const char* key;
    };
    // P = "password", S = "salt", dkLen = 32.
    const Case cases[] = {
        {1, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        {4096, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
    };
    // One iteration checks the first HMAC round alone; 4096 also check that later rounds are
    // chained and combined by XOR.
    for (const Case& c : cases)
    {
        uint8_t key[32] = {};
        ASSERT_TRUE(DerivePbkdf2HmacSha256(m_Hasher.get(), "password", "salt", c.iterations, key, sizeof(key)));
        EXPECT_EQ(Hex(key, sizeof(key)), c.key) << c.iterations;
    }
}

TEST_F(NameHasherTest, NamesHashWithTheFixedSaltToTheSameDigitsEveryTime)
{
    // PBKDF2-HMAC-SHA256("Game.exe", "4e07a3d96b2c5f1e80d4a7c3e9f26b58", 10000, 32).
    const std::string expected = "70a134681174619661fc7738732725490dcc7fc3f7b3b5e09578dfb89251d830";
    EXPECT_EQ(Text(HashName(m_Hasher.get(), EngineString("Game.exe"))), expected);
    NameHasherHolder second(OpenNameHasher());
    EXPECT_EQ(Text(HashName(second.get(), EngineString("Game.exe"))), expected);
}

TEST_F(NameHasherTest, EmptyNameGivesEmptyTextWhateverTheHasher)
{
    LogCapture log;
    NameHasher noHandle;
    EXPECT_EQ(Text(HashName(m_Hasher.get(), EngineString(""))), "");
    EXPECT_EQ(Text(HashName(&noHandle, EngineString(""))), "");
    EXPECT_EQ(Text(HashName(nullptr, EngineString(""))), "");
    // An empty name is settled before the hasher matters, so neither the missing handle nor the
    // null pointer counts as an error.
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(NameHasherTest, MissingHandleGivesEmptyTextAndSaysSo)
{
    LogCapture log;
    NameHasher noHandle;
    EXPECT_EQ(Text(HashName(&noHandle, EngineString("Game.exe"))), "");
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0], "Error: Algorithm provider not initialized.\n");
}
