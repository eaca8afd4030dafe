/*
 * Builds length-prefixed frames and reads whole files into strings of raw bytes.
 */
#include "Tools/FrameBytes/FrameBytes.h"

#include <cstdint>
#include <cstdio>

std::string MakeFrame(const std::string& payload)
{
    std::string frame(8, '\0');
    uint64_t length = payload.size();
    // Lowest byte first: a payload of 300 bytes (0x12C) gives 2C 01 and six zero bytes.
    for (int i = 0; i < 8; ++i)
        frame[size_t(i)] = char((length >> (8 * i)) & 0xFF);
    return frame + payload;
}

bool ReadFileBytes(const std::wstring& path, std::string& bytes)
{
    bytes.clear();
    FILE* file = _wfopen(path.c_str(), L"rb");
    if (file == nullptr)
        return false;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.append(buffer, got);
    fclose(file);
    return true;
}
