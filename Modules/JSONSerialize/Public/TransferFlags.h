#pragma once

#include <cstdint>

// Per-field options of the JSON transfer layer, held on a stack so that options set for a record
// hold for every field written or read inside it. No record of this system sets one.
namespace TransferFlags
{
// A UInt64 as 16 hexadecimal characters: bytes in memory order, each high nibble first.
constexpr int32_t UInt64AsHex = 0x1000000;
// Reading: an unsigned int accepts the texts "true" and "false".
constexpr int32_t UnsignedAcceptsBoolText = 0x100;
} // namespace TransferFlags
