#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// The game's side of the standard-input framing, shared by the sample game and the tests that
// prepare its frame files: a u64 little-endian length, then the payload.
inline std::string MakeFrame(const std::string& payload)
{
    std::string frame(8, '\0');
    uint64_t length = payload.size();
    for (int i = 0; i < 8; ++i)
        frame[size_t(i)] = char((length >> (8 * i)) & 0xFF);
    return frame + payload;
}

inline bool ReadFileBytes(const std::wstring& path, std::string& bytes)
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
