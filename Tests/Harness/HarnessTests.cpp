/*
 * Checks what the other tests rest on: that the process runs under Wine, that snprintf accepts C99
 * length modifiers, and that the JSON, xxHash, zlib and MD5 libraries link and give known results.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <cstdio>
#include <rapidjson/document.h>
#include <xxhash.h>
#include <zlib.h>
#include <mbedtls/md5.h>

TEST(Harness, RunsAsWindowsProgramUnderWine)
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    ASSERT_NE(ntdll, nullptr);
    EXPECT_NE(GetProcAddress(ntdll, "wine_get_version"), nullptr);
}

TEST(Harness, PrintfFormatsC99LengthModifiers)
{
    char buffer[64];
    // The first value is 2^64 - 1, which would come out truncated if %llu were read as a 32-bit
    // type.
    snprintf(buffer, sizeof buffer, "%llu %zu", 18446744073709551615ull, size_t(42));
    EXPECT_STREQ(buffer, "18446744073709551615 42");
}

TEST(Harness, DependenciesLink)
{
    rapidjson::Document doc;
    doc.Parse("{\"a\":1}");
    EXPECT_TRUE(doc.HasMember("a"));
    EXPECT_EQ(XXH32("", 0, 0), 0x02CC5D05u);
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>("abc"), 3), 0x352441C2u);
    unsigned char digest[16];
    ASSERT_EQ(mbedtls_md5_ret(reinterpret_cast<const unsigned char*>("abc"), 3, digest), 0);
    EXPECT_EQ(digest[0], 0x90);
}
