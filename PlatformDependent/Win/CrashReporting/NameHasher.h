#pragma once

#include "Core/EngineString.h"

#include <cstdint>
#include <memory>

// The one-way hash that keeps the names of a user's files and functions out of the crash
// metrics: PBKDF2 with HMAC-SHA256, a fixed salt and 10000 iterations, through the system's
// BCrypt provider. The same name hashes to the same text in every run, so the servers can match
// modules across crashes without learning their names.
//
// A NameHasher is a heap cell holding the BCrypt algorithm handle (SHA-256 opened for HMAC); the
// handle is null when opening failed, and hashing then gives empty texts. Its owner closes it with
// CloseNameHasher (NameHasherHolder does so). Used on the crash-processing thread only.
struct NameHasher
{
    void* algorithm = nullptr; // BCRYPT_ALG_HANDLE, owned
};

// The salt's 32 ASCII characters are the 32 salt bytes; they are not decoded from hex.
constexpr char kNameHashSalt[] = "4e07a3d96b2c5f1e80d4a7c3e9f26b58";
constexpr uint64_t kNameHashIterations = 10000;

// Null only when the cell cannot be allocated, which hashing treats like a null handle. A provider
// that cannot be opened is logged with its status and leaves a null handle.
NameHasher* OpenNameHasher();
// Closes the handle when it is not null and frees the cell; null does nothing.
void CloseNameHasher(NameHasher* hasher);

struct NameHasherCloser
{
    void operator()(NameHasher* hasher) const { CloseNameHasher(hasher); }
};
using NameHasherHolder = std::unique_ptr<NameHasher, NameHasherCloser>;

// PBKDF2 (RFC 8018) with HMAC-SHA256 over the hasher's handle; false (logged) when the hasher has
// no handle or the derivation fails.
bool DerivePbkdf2HmacSha256(const NameHasher* hasher, StringView password, StringView salt, uint64_t iterations,
                            uint8_t* out, uint32_t outBytes);

// The hash of name as 64 lowercase hex digits; empty for an empty name, and empty (logged) when
// there is no handle or the derivation fails.
EngineString HashName(const NameHasher* hasher, const EngineString& name);
