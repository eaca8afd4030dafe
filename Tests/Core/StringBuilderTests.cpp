/*
 * Appends text to a builder with four-byte chunks and checks how it is split, counted and kept in
 * place.
 */
#include "Core/StringBuilder.h"

#include <gtest/gtest.h>

#include <string>

TEST(StringBuilder, AppendFillsFixedChunksInOrder)
{
    StringBuilder builder(4);
    builder.Append("0123456789", 10);
    const dynamic_array<StringBuilder::Chunk>& chunks = builder.GetChunks();
    // 10 bytes fill chunks of 4, 4 and 2. The finished length leaves out the last chunk, hence 8
    // against 10.
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].used, 4u);
    EXPECT_EQ(chunks[1].used, 4u);
    EXPECT_EQ(chunks[2].used, 2u);
    EXPECT_EQ(builder.GetFinishedLength(), 8u);
    EXPECT_EQ(builder.GetLength(), 10u);

    const char* firstChunk = chunks[0].data;
    // The two bytes fit the room left in the last chunk, so no chunk is added, and the first one's
    // data stays where it was.
    builder.Append("ab");
    builder.Append("");
    EXPECT_EQ(builder.GetChunks()[0].data, firstChunk);
    std::string text;
    for (const StringBuilder::Chunk& chunk : builder.GetChunks())
        text.append(chunk.data, chunk.used);
    EXPECT_EQ(text, "0123456789ab");
    EXPECT_EQ(builder.GetChunks().size(), 3u);
}
