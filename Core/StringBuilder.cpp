/*
 * Builds text by copying input into a series of equal-sized heap chunks. Append opens a write
 * window, fills it, hands back the end position to get the next window, and closes with the final
 * position. The length is the total of the chunks already left behind plus the used part of the
 * last one.
 */
#include "Core/StringBuilder.h"

#include "Core/AlignedHeap.h"

#include <cstring>

// A chunk size of zero is raised to 1; with empty windows the loop in Append would make no
// progress.
StringBuilder::StringBuilder(uint64_t chunkSize, MemoryLabel label)
    : m_ChunkSize(chunkSize == 0 ? 1 : chunkSize),
      m_Chunks(label)
{
}

StringBuilder::~StringBuilder()
{
    for (Chunk& chunk : m_Chunks)
    {
        if (chunk.capacity != 0)
            AlignedFree(chunk.data);
    }
}

StringBuilder::WriteWindow StringBuilder::GetWriteWindow(char* position, bool opening)
{
    if (!m_Chunks.empty() && position != nullptr)
        m_Chunks.back().used = uint64_t(position - m_Chunks.back().data);
    if (!opening)
    {
        // Closing needs an existing chunk, so an opening call has to come first.
        Chunk& last = m_Chunks.back();
        return {last.data + last.used, last.data + last.capacity};
    }
    if (!m_Chunks.empty())
    {
        Chunk& last = m_Chunks.back();
        if (last.capacity != 0 && last.used < last.capacity)
            return {last.data + last.used, last.data + last.capacity};
        // A chunk is counted once, when it is left behind. Appending 10 bytes with a chunk size of
        // 4 fills 4, 4 and 2, so this total reaches 8 and GetLength gives 8 + 2 = 10.
        m_FinishedLength += last.used;
    }
    char* block = static_cast<char*>(AlignedMalloc(m_ChunkSize));
    m_Chunks.push_back(Chunk{block, 0, m_ChunkSize});
    return {block, block + m_ChunkSize};
}

void StringBuilder::Append(const char* data, uint64_t length)
{
    if (length == 0)
        return;
    WriteWindow window = GetWriteWindow(nullptr, true);
    for (;;)
    {
        const uint64_t room = uint64_t(window.end - window.begin);
        const uint64_t count = room < length ? room : length;
        memcpy(window.begin, data, count);
        window.begin += count;
        data += count;
        length -= count;
        if (length == 0)
            break;
        window = GetWriteWindow(window.begin, true);
    }
    // Without this closing call the last bytes would be missing from the length and overwritten by
    // the next append.
    GetWriteWindow(window.begin, false);
}

void StringBuilder::Append(const char* text)
{
    Append(text, strlen(text));
}

uint64_t StringBuilder::GetLength() const
{
    return m_Chunks.empty() ? 0 : m_FinishedLength + m_Chunks.back().used;
}
