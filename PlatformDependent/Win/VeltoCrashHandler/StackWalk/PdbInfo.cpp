/*
 * Maps a PE file read-only and follows its headers to the CodeView record that names its PDB.
 * ReadPdbInfo opens and maps the file, then ReadFromView goes from the DOS header to the NT
 * headers, and FindDebugDirectory turns the debug directory's RVA into a file offset through the
 * section table. ReadCodeViewEntry then tries the directory's entries in order until one fills the
 * result. All of them share one FileView, whose Has must approve a range before Read touches it.
 * The valid flag is set last, so every early return leaves the result invalid.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/PdbInfo.h"

#include "Core/LogOutput.h"
#include "Core/StringConversion.h"
#include "Core/Win32Utility.h"
#include "Runtime/VirtualFileSystem/FileEntry.h"

#include <windows.h>

#include <cstring>

namespace
{
constexpr uint16_t kDosSignature = 0x5A4D;
constexpr uint32_t kNtSignature = 0x4550;
constexpr uint32_t kCodeViewSignature = 0x53445352; // "RSDS"
constexpr uint32_t kDebugTypeCodeView = 2;
constexpr uint32_t kDebugDirectoryIndex = 6;
constexpr uint64_t kDebugEntrySize = 28;
constexpr uint64_t kCodeViewHeaderSize = 24;
constexpr uint64_t kFileHeaderSize = 20;
constexpr uint64_t kSectionHeaderSize = 40;
constexpr uint16_t kOptionalMagic32 = 0x10B;
constexpr uint16_t kOptionalMagic64 = 0x20B;

// The mapped file with every read bounded by its size.
struct FileView
{
    const uint8_t* data;
    uint64_t size;

    // Testing offset first keeps size - offset from wrapping, and no sum is formed that could
    // overflow. With size 100, offset 90 and length 20, 20 <= 10 fails.
    bool Has(uint64_t offset, uint64_t length) const { return offset <= size && length <= size - offset; }
    // Checks nothing itself, so the caller must have covered the range with Has. Copying by memcpy
    // allows offsets that are not aligned for T.
    template <typename T>
    T Read(uint64_t offset) const
    {
        T value;
        memcpy(&value, data + offset, sizeof value);
        return value;
    }
};

// The file offset of an RVA through the section table, or false when no section holds it.
bool RvaToOffset(const FileView& view, uint64_t sections, uint32_t sectionCount, uint32_t rva, uint32_t length,
                 uint64_t& offset)
{
    // The caller has already checked that the whole section table lies inside the file, so these
    // header reads need no check of their own.
    for (uint32_t i = 0; i < sectionCount; ++i)
    {
        const uint64_t header = sections + uint64_t(i) * kSectionHeaderSize;
        const uint32_t virtualSize = view.Read<uint32_t>(header + 8);
        const uint32_t virtualAddress = view.Read<uint32_t>(header + 12);
        const uint32_t rawSize = view.Read<uint32_t>(header + 16);
        const uint32_t rawPointer = view.Read<uint32_t>(header + 20);
        const uint64_t extent = virtualSize > rawSize ? virtualSize : rawSize;
        // The whole range must fit in one section. The sums are 64-bit because an RVA near 4 GiB
        // plus its length would wrap in 32 bits.
        if (rva < virtualAddress || uint64_t(rva) + length > uint64_t(virtualAddress) + extent)
            continue;
        // For a section at RVA 0x2000 with raw data at 0x600, RVA 0x2010 gives 0x610. The result
        // may still lie past the end of the file, so ReadFromView checks each entry before reading
        // it.
        offset = uint64_t(rawPointer) + (rva - virtualAddress);
        return true;
    }
    return false;
}

// The debug directory's file offset and size; false when the headers do not lead to one inside
// the file.
bool FindDebugDirectory(const FileView& view, uint64_t ntOffset, uint64_t& offset, uint64_t& size)
{
    const uint64_t fileHeader = ntOffset + 4;
    if (!view.Has(fileHeader, kFileHeaderSize))
        return false;
    const uint32_t sectionCount = view.Read<uint16_t>(fileHeader + 2);
    const uint32_t optionalSize = view.Read<uint16_t>(fileHeader + 16);
    const uint64_t optional = fileHeader + kFileHeaderSize;
    if (optionalSize < 2 || !view.Has(optional, optionalSize))
        return false;
    const uint16_t magic = view.Read<uint16_t>(optional);
    // The directory count sits at 108 in a 64-bit optional header and at 92 in a 32-bit one; 0
    // marks an unknown magic.
    const uint64_t countField = magic == kOptionalMagic64 ? 108 : magic == kOptionalMagic32 ? 92 : 0;
    if (countField == 0 || countField + 4 > optionalSize)
        return false;
    const uint32_t directoryCount = view.Read<uint32_t>(optional + countField);
    // Directory entries are 8 bytes each and follow the count, so the debug entry is at 108 + 4 +
    // 48 = 160 in a 64-bit header and at 144 in a 32-bit one.
    const uint64_t entry = countField + 4 + uint64_t(kDebugDirectoryIndex) * 8;
    if (directoryCount <= kDebugDirectoryIndex || entry + 8 > optionalSize)
        return false;
    const uint32_t rva = view.Read<uint32_t>(optional + entry);
    const uint32_t length = view.Read<uint32_t>(optional + entry + 4);
    // The section table starts where the optional header ends by its declared size, not by the
    // size its magic would suggest.
    const uint64_t sections = optional + optionalSize;
    if (rva == 0 || length == 0 || !view.Has(sections, uint64_t(sectionCount) * kSectionHeaderSize))
        return false;
    if (!RvaToOffset(view, sections, sectionCount, rva, length, offset))
        return false;
    size = length;
    return true;
}

// The caller must have checked that the 28-byte entry is inside the file. False lets the caller go
// on to the next entry, and info is untouched in that case.
bool ReadCodeViewEntry(const FileView& view, uint64_t entry, PdbInfo& info)
{
    if (view.Read<uint32_t>(entry + 12) != kDebugTypeCodeView)
        return false;
    // This field is already a file offset, so it does not go through RvaToOffset.
    const uint64_t record = view.Read<uint32_t>(entry + 24);
    if (!view.Has(record, kCodeViewHeaderSize) || view.Read<uint32_t>(record) != kCodeViewSignature)
        return false;
    const uint64_t pathStart = record + kCodeViewHeaderSize;
    // Has proved that pathStart is at most the file size, so the subtraction cannot wrap; the
    // search stops at the end of the file.
    const void* terminator = memchr(view.data + pathStart, '\0', view.size - pathStart);
    // A path that runs to the end of the file has no terminator inside it.
    if (terminator == nullptr)
        return false;
    const char* path = reinterpret_cast<const char*>(view.data + pathStart);
    info.pdbPath.assign(path, uint64_t(static_cast<const char*>(terminator) - path));
    info.guid.data1 = view.Read<uint32_t>(record + 4);
    info.guid.data2 = view.Read<uint16_t>(record + 8);
    info.guid.data3 = view.Read<uint16_t>(record + 10);
    memcpy(info.guid.data4, view.data + record + 12, sizeof info.guid.data4);
    info.age = view.Read<uint32_t>(record + 20);
    // Holds 32 GUID digits, up to 8 age digits and the terminator.
    char debugId[41];
    FormatDebugId(info.guid, info.age, debugId, sizeof debugId);
    info.debugId = debugId;
    info.valid = true;
    return true;
}

void ReadFromView(const FileView& view, const char* path, PdbInfo& info)
{
    if (!view.Has(0, 2) || view.Read<uint16_t>(0) != kDosSignature)
        return;
    // A file too short to hold the field gives -1 and fails together with negative offsets, before
    // the cast to unsigned could turn them into huge ones.
    const int32_t ntOffset = view.Has(0x3C, 4) ? view.Read<int32_t>(0x3C) : -1;
    if (ntOffset < 0 || !view.Has(uint64_t(ntOffset), 4) || view.Read<uint32_t>(uint64_t(ntOffset)) != kNtSignature)
    {
        LogPrintf("Error: Invalid NT signature in file %s\n", path);
        return;
    }
    uint64_t directory = 0;
    uint64_t directorySize = 0;
    if (!FindDebugDirectory(view, uint64_t(ntOffset), directory, directorySize))
    {
        LogPrintf("Error: No debug directory found in file %s\n", path);
        return;
    }
    // The division drops a partial entry at the end: a size of 60 gives two entries.
    for (uint64_t i = 0; i < directorySize / kDebugEntrySize; ++i)
    {
        const uint64_t entry = directory + i * kDebugEntrySize;
        // Entries past the end of the file are not there.
        if (!view.Has(entry, kDebugEntrySize))
            return;
        if (ReadCodeViewEntry(view, entry, info))
            return;
    }
}
} // namespace

PdbInfo ReadPdbInfo(const EngineString& path)
{
    PdbInfo info;
    // Works on a copy because the separators are changed in place.
    EngineString normalized(path, kMemString);
    ConvertToForwardSlashes(normalized.data_writable(), normalized.size());
    const EngineWideString wide = ConvertUtf8ToWide(normalized);

    ScopedHandle file(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsValid())
    {
        LogPrintf("Error: Unable to open file %s\n", normalized.c_str());
        return info;
    }
    LARGE_INTEGER fileSize{};
    // Windows refuses to map an empty file, so one never reaches the parser.
    ScopedHandle mapping(CreateFileMappingA(file.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping.IsValid() || !GetFileSizeEx(file.Get(), &fileSize))
    {
        LogPrintf("Error: Unable to create file mapping for %s\n", normalized.c_str());
        return info;
    }
    const void* view = MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, 0);
    if (view == nullptr)
    {
        LogPrintf("Error: Unable to map view of file for %s\n", normalized.c_str());
        return info;
    }
    ReadFromView(FileView{static_cast<const uint8_t*>(view), uint64_t(fileSize.QuadPart)}, normalized.c_str(), info);
    // ReadFromView reports through info alone, so each of its early returns still comes back here
    // to release the view.
    UnmapViewOfFile(view);
    return info;
}
