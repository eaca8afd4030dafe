#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Builds small PE32+ files for the PDB identity reader: DOS header, NT headers, one section that
// holds the debug directory followed by each entry's data. Offsets of the layout are fixed so
// that a test can break one field of the result.
struct PeDebugEntry
{
    uint32_t type = 2; // 2 = CodeView
    std::string data;  // placed in the section; the entry's PointerToRawData names it
};

struct PeImageLayout
{
    static constexpr uint32_t kNtOffset = 0x80;
    static constexpr uint32_t kFileHeaderOffset = kNtOffset + 4;
    static constexpr uint32_t kOptionalOffset = kFileHeaderOffset + 20;
    static constexpr uint32_t kDebugDataDirectoryOffset = kOptionalOffset + 112 + 6 * 8;
    static constexpr uint32_t kSectionTableOffset = kOptionalOffset + 240;
    static constexpr uint32_t kSectionFileOffset = 0x200;
    static constexpr uint32_t kSectionRva = 0x1000;
    static constexpr uint32_t kDebugEntrySize = 28;
    // The file offset of debug entry i and of its PointerToRawData field.
    static constexpr uint32_t EntryOffset(uint32_t i) { return kSectionFileOffset + i * kDebugEntrySize; }
    static constexpr uint32_t PointerToRawDataOffset(uint32_t i) { return EntryOffset(i) + 24; }
};

// withDebugDirectory false leaves data directory 6 empty.
std::string BuildPeImage(const std::vector<PeDebugEntry>& entries, bool withDebugDirectory = true);

// An RSDS CodeView record: signature, the GUID's sixteen bytes as stored, age, path and its NUL.
std::string MakeCodeViewRecord(const uint8_t (&guid)[16], uint32_t age, const std::string& pdbPath,
                               uint32_t signature = 0x53445352);

void PatchU32(std::string& image, uint32_t offset, uint32_t value);
