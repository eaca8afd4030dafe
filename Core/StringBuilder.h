#pragma once

#include "Core/DynamicArray.h"

#include <cstdint>

// Appends into fixed-size chunks that never move, so a written byte keeps its address and the
// builder never copies text it already holds. The text is each chunk's used bytes in order.
class StringBuilder
{
public:
    struct Chunk
    {
        char* data;
        uint64_t used;
        uint64_t capacity;
    };

    struct WriteWindow
    {
        char* begin;
        char* end;
    };

    explicit StringBuilder(uint64_t chunkSize, MemoryLabel label = kMemDefault);
    ~StringBuilder();
    StringBuilder(const StringBuilder&) = delete;
    StringBuilder& operator=(const StringBuilder&) = delete;

    void Append(const char* text);
    void Append(const char* data, uint64_t length);

    // With opening, a writable range: the free part of the last chunk, or a whole new chunk.
    // Closing records position as the last chunk's used end and allocates nothing.
    WriteWindow GetWriteWindow(char* position, bool opening);

    uint64_t GetLength() const;
    uint64_t GetFinishedLength() const { return m_FinishedLength; }
    const dynamic_array<Chunk>& GetChunks() const { return m_Chunks; }

private:
    uint64_t m_FinishedLength = 0;
    uint64_t m_ChunkSize;
    dynamic_array<Chunk> m_Chunks;
};
