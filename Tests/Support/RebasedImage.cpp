/*
 * Reads a whole PE32+ file into memory, adds the difference between two base addresses to the
 * 64-bit addresses its relocation table points at, and writes the result under another name.
 * ReadAt checks bounds, and RvaToOffset turns RVAs into file offsets, since the bytes are laid out
 * as on disk and not as loaded. The destination is opened only after the relocation pass, so an
 * error reported before that leaves it untouched.
 */
#include "Tests/Support/RebasedImage.h"

#include <windows.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace
{
// Copies the bytes instead of casting a pointer, since a file offset need not be aligned for T.
template <typename T>
bool ReadAt(const std::vector<char>& bytes, uint64_t offset, T& out)
{
    if (offset + sizeof(T) > bytes.size())
        return false;
    memcpy(&out, bytes.data() + offset, sizeof(T));
    return true;
}

// The file offset of an RVA, through the section table.
bool RvaToOffset(const std::vector<char>& bytes, const IMAGE_NT_HEADERS64& nt, uint64_t sectionsOffset, uint32_t rva,
                 uint64_t& offset)
{
    for (uint32_t i = 0; i < nt.FileHeader.NumberOfSections; ++i)
    {
        IMAGE_SECTION_HEADER section;
        if (!ReadAt(bytes, sectionsOffset + i * sizeof(section), section))
            return false;
        // The raw size bounds the range, so an RVA in a section's tail that has no bytes in the
        // file finds no offset. For a section at RVA 0x1000 with raw data at 0x400, RVA 0x1010
        // gives 0x410.
        const uint32_t size = section.SizeOfRawData;
        if (rva >= section.VirtualAddress && rva < section.VirtualAddress + size)
        {
            offset = section.PointerToRawData + (rva - section.VirtualAddress);
            return true;
        }
    }
    return false;
}
} // namespace

bool WriteRebasedImage(const std::wstring& source, const std::wstring& destination, uint64_t newBase,
                       std::string& error)
{
    std::ifstream in(source.c_str(), std::ios::binary);
    // A file that cannot be opened gives no bytes, and the first ReadAt below then turns it away.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS64 nt;
    if (!ReadAt(bytes, 0, dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || !ReadAt(bytes, uint64_t(dos.e_lfanew), nt) ||
        nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
    {
        error = "not a PE32+ image";
        return false;
    }
    const IMAGE_DATA_DIRECTORY relocations = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];
    const uint64_t sectionsOffset =
        uint64_t(dos.e_lfanew) + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + nt.FileHeader.SizeOfOptionalHeader;
    uint64_t blockOffset = 0;
    if (relocations.Size == 0 || !RvaToOffset(bytes, nt, sectionsOffset, relocations.VirtualAddress, blockOffset))
    {
        error = "the image has no base relocations";
        return false;
    }
    // Unsigned wrap-around makes a lower base work too: going from 0x180000000 to 0x140000000,
    // adding delta takes 0x40000000 away.
    const uint64_t delta = newBase - nt.OptionalHeader.ImageBase;
    const uint64_t end = blockOffset + relocations.Size;
    while (blockOffset + sizeof(IMAGE_BASE_RELOCATION) <= end)
    {
        IMAGE_BASE_RELOCATION block;
        // A block size of 0 would leave blockOffset where it is, and the loop would never end.
        if (!ReadAt(bytes, blockOffset, block) || block.SizeOfBlock < sizeof(block))
            break;
        const uint32_t count = (block.SizeOfBlock - sizeof(block)) / sizeof(uint16_t);
        for (uint32_t i = 0; i < count; ++i)
        {
            uint16_t item = 0;
            ReadAt(bytes, blockOffset + sizeof(block) + i * sizeof(item), item);
            // The top four bits are the type and the low twelve the offset in the block's page:
            // 0xA018 is type 10, DIR64, at 0x18. Other types, such as the padding that aligns a
            // block, are passed over.
            if ((item >> 12) != IMAGE_REL_BASED_DIR64)
                continue;
            uint64_t target = 0;
            uint64_t value = 0;
            if (!RvaToOffset(bytes, nt, sectionsOffset, block.VirtualAddress + (item & 0xFFF), target) ||
                !ReadAt(bytes, target, value))
            {
                error = "a relocation points outside the file";
                return false;
            }
            value += delta;
            memcpy(bytes.data() + target, &value, sizeof(value));
        }
        blockOffset += block.SizeOfBlock;
    }
    nt.OptionalHeader.ImageBase = newBase;
    memcpy(bytes.data() + dos.e_lfanew, &nt, sizeof(nt));
    std::ofstream out(destination.c_str(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out)
    {
        error = "cannot write the copy";
        return false;
    }
    return true;
}
