/*
 * Assembles a small 64-bit PE image in a string: headers, then one section that starts with the
 * debug directory. BuildPeImage fills the section first, because its padded size goes into the
 * section header, and joins the two parts at the end. MakeCodeViewRecord makes the data for an
 * entry, and PatchU32 both writes header fields here and can change a finished image.
 */
#include "Tests/Support/PeImageBuilder.h"

#include <cstring>

namespace
{
void Put16(std::string& image, uint32_t offset, uint16_t value)
{
    memcpy(&image[offset], &value, sizeof value);
}
} // namespace

// A field that does not fit whole is left unwritten: in a 10-byte image offset 6 is written and
// offset 7 is not.
void PatchU32(std::string& image, uint32_t offset, uint32_t value)
{
    if (offset + 4 <= image.size())
        memcpy(&image[offset], &value, sizeof value);
}

std::string MakeCodeViewRecord(const uint8_t (&guid)[16], uint32_t age, const std::string& pdbPath, uint32_t signature)
{
    // Signature, GUID and age take 4 + 16 + 4 bytes, so the path starts at 24.
    std::string record(24, '\0');
    memcpy(&record[0], &signature, 4);
    memcpy(&record[4], guid, 16);
    memcpy(&record[20], &age, 4);
    record += pdbPath;
    record.push_back('\0');
    return record;
}

std::string BuildPeImage(const std::vector<PeDebugEntry>& entries, bool withDebugDirectory)
{
    using L = PeImageLayout;
    const uint32_t directorySize = uint32_t(entries.size()) * L::kDebugEntrySize;
    std::string section(directorySize, '\0');
    for (size_t i = 0; i < entries.size(); ++i)
    {
        // Taken before the append, so the section's current end is where this entry's data will
        // start. With two entries the first data lies at 0x200 + 56 = 0x238 in the file and at RVA
        // 0x1038.
        const uint32_t dataOffset = L::kSectionFileOffset + uint32_t(section.size());
        const uint32_t size = uint32_t(entries[i].data.size());
        // Fetched anew in each pass, because the append below may move the string's buffer.
        char* entry = &section[i * L::kDebugEntrySize];
        memcpy(entry + 12, &entries[i].type, 4);
        memcpy(entry + 16, &size, 4);
        const uint32_t rva = L::kSectionRva + (dataOffset - L::kSectionFileOffset);
        memcpy(entry + 20, &rva, 4);
        memcpy(entry + 24, &dataOffset, 4);
        section += entries[i].data;
    }
    // Rounds up to the file alignment: 600 bytes become 1024, while 512 stay 512.
    section.resize((section.size() + 0x1FF) & ~size_t(0x1FF), '\0');

    std::string image(L::kSectionFileOffset, '\0');
    image[0] = 'M';
    image[1] = 'Z';
    PatchU32(image, 0x3C, L::kNtOffset);
    memcpy(&image[L::kNtOffset], "PE\0\0", 4);
    Put16(image, L::kFileHeaderOffset, 0x8664);
    Put16(image, L::kFileHeaderOffset + 2, 1);
    // The optional header's size has to agree with the 240 in kSectionTableOffset, or a reader
    // looks for the section table elsewhere.
    Put16(image, L::kFileHeaderOffset + 16, 240);
    Put16(image, L::kFileHeaderOffset + 18, 0x22);
    Put16(image, L::kOptionalOffset, 0x20B);
    PatchU32(image, L::kOptionalOffset + 32, 0x1000); // section alignment
    PatchU32(image, L::kOptionalOffset + 36, 0x200);  // file alignment
    PatchU32(image, L::kOptionalOffset + 56, L::kSectionRva + 0x1000);
    PatchU32(image, L::kOptionalOffset + 60, L::kSectionFileOffset);
    PatchU32(image, L::kOptionalOffset + 108, 16);
    if (withDebugDirectory)
    {
        PatchU32(image, L::kDebugDataDirectoryOffset, L::kSectionRva);
        PatchU32(image, L::kDebugDataDirectoryOffset + 4, directorySize);
    }
    char* header = &image[L::kSectionTableOffset];
    memcpy(header, ".rdata", 6);
    const uint32_t sectionSize = uint32_t(section.size());
    memcpy(header + 8, &sectionSize, 4);
    const uint32_t rva = L::kSectionRva;
    memcpy(header + 12, &rva, 4);
    memcpy(header + 16, &sectionSize, 4);
    const uint32_t raw = L::kSectionFileOffset;
    memcpy(header + 20, &raw, 4);
    return image + section;
}
