/*
 * Turns names into fixed-length hex text through a BCrypt key derivation. OpenNameHasher creates
 * the cell and its provider handle, HashName passes a name as the password to
 * DerivePbkdf2HmacSha256 and spells out the digest, and CloseNameHasher undoes the opening. A
 * provider that fails to open still yields a cell, so the failure shows up again at each
 * derivation.
 */
#include "PlatformDependent/Win/CrashReporting/NameHasher.h"

#include "Core/AlignedHeap.h"
#include "Core/LogOutput.h"

#include <windows.h>

#include <bcrypt.h>

#include <new>

namespace
{
// Equals the SHA-256 output size, so PBKDF2 has to compute just one output block.
constexpr uint32_t kNameHashBytes = 32;
}

NameHasher* OpenNameHasher()
{
    void* cell = AlignedMalloc(sizeof(NameHasher));
    if (cell == nullptr)
        return nullptr;
    NameHasher* hasher = new (cell) NameHasher();
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    const NTSTATUS status =
        BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    // NTSTATUS warnings and errors have the top bit set, so they are negative as signed values.
    if (status < 0)
    {
        LogPrintf("Error: BCryptOpenAlgorithmProvider failed with code: 0x%x\n", static_cast<unsigned>(status));
        // Null is the value DerivePbkdf2HmacSha256 tests for, and CloseNameHasher skips the
        // provider call on it.
        algorithm = nullptr;
    }
    hasher->algorithm = algorithm;
    return hasher;
}

void CloseNameHasher(NameHasher* hasher)
{
    if (hasher == nullptr)
        return;
    if (hasher->algorithm != nullptr)
        BCryptCloseAlgorithmProvider(static_cast<BCRYPT_ALG_HANDLE>(hasher->algorithm), 0);
    // The cell was made by AlignedMalloc and placement new, so it is destroyed by hand and given
    // back to the same heap; delete would not match.
    hasher->~NameHasher();
    AlignedFree(hasher);
}

bool DerivePbkdf2HmacSha256(const NameHasher* hasher, StringView password, StringView salt, uint64_t iterations,
                            uint8_t* out, uint32_t outBytes)
{
    if (hasher == nullptr || hasher->algorithm == nullptr)
    {
        LogPrintf("Error: Algorithm provider not initialized.\n");
        return false;
    }
    // BCrypt takes non-const buffers but only reads the password and salt.
    const NTSTATUS status = BCryptDeriveKeyPBKDF2(
        static_cast<BCRYPT_ALG_HANDLE>(hasher->algorithm), reinterpret_cast<PUCHAR>(const_cast<char*>(password.data())),
        ULONG(password.size()), reinterpret_cast<PUCHAR>(const_cast<char*>(salt.data())), ULONG(salt.size()),
        iterations, out, outBytes, 0);
    if (status < 0)
    {
        LogPrintf("Error: BCryptDeriveKeyPBKDF2 failed with code: 0x%x\n", static_cast<unsigned>(status));
        return false;
    }
    return true;
}

EngineString HashName(const NameHasher* hasher, const EngineString& name)
{
    EngineString out(kMemString);
    if (name.empty())
        return out;
    uint8_t digest[kNameHashBytes];
    // sizeof counts the terminating zero as well: 33 - 1 leaves the 32 salt bytes.
    const StringView salt(kNameHashSalt, sizeof(kNameHashSalt) - 1);
    if (!DerivePbkdf2HmacSha256(hasher, name, salt, kNameHashIterations, digest, kNameHashBytes))
        return out;
    static const char kHexDigits[] = "0123456789abcdef";
    out.resize(2 * kNameHashBytes);
    char* text = out.data_writable();
    for (uint32_t i = 0; i < kNameHashBytes; ++i)
    {
        // High half first: with i = 1 and a digest byte of 0x3A, text[2] becomes '3' and text[3]
        // becomes 'a'.
        text[2 * i] = kHexDigits[digest[i] >> 4];
        text[2 * i + 1] = kHexDigits[digest[i] & 0xF];
    }
    return out;
}
