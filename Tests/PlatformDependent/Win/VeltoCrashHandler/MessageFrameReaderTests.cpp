#include "PlatformDependent/Win/VeltoCrashHandler/MessageFrameReader.h"

#include "Tests/Support/SampleGameRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{
// Hands out the stream at most chunk bytes per read, then ends or fails as configured.
class MemorySource : public ByteSource
{
public:
    MemorySource(std::string bytes, uint32_t chunk, bool failAtEnd = false)
        : m_Bytes(std::move(bytes)),
          m_Chunk(chunk),
          m_FailAtEnd(failAtEnd)
    {
    }

    Status Read(void* buffer, uint32_t size, uint32_t& bytesRead) override
    {
        m_LargestAsk = std::max(m_LargestAsk, size);
        ++m_Reads;
        if (m_Offset == m_Bytes.size())
            return m_FailAtEnd ? Status::Failed : Status::EndOfStream;
        uint32_t count = uint32_t(std::min<size_t>({size, m_Chunk, m_Bytes.size() - m_Offset}));
        memcpy(buffer, m_Bytes.data() + m_Offset, count);
        m_Offset += count;
        bytesRead = count;
        return Status::Ok;
    }

    uint32_t LastError() const override { return 1234; }

    size_t Consumed() const { return m_Offset; }
    uint32_t LargestAsk() const { return m_LargestAsk; }
    int Reads() const { return m_Reads; }

private:
    std::string m_Bytes;
    uint32_t m_Chunk;
    bool m_FailAtEnd;
    size_t m_Offset = 0;
    uint32_t m_LargestAsk = 0;
    int m_Reads = 0;
};

class RecordingSink : public MessageSink
{
public:
    void OnMessage(const char* data, size_t size) override { messages.emplace_back(data, size); }
    std::vector<std::string> messages;
};

struct ReaderRun
{
    FrameReadOutcome outcome;
    std::vector<std::string> messages;
    size_t consumed;
};

ReaderRun ReadAll(const std::string& stream, uint32_t chunk, bool failAtEnd = false)
{
    MemorySource source(stream, chunk, failAtEnd);
    RecordingSink sink;
    std::atomic<bool> stop(false);
    MessageFrameReader reader(source, sink, stop);
    FrameReadOutcome outcome = reader.Run();
    return {outcome, sink.messages, source.Consumed()};
}

std::string S(const char* text, size_t size)
{
    return std::string(text, size);
}

TEST(MessageFrameReader, DeliversWholeMessagesWhateverTheReadSizes)
{
    std::string stream = MakeFrame(S("SetAppName\0Game\0", 16)) + MakeFrame(S("SetInfo\0v1", 10)) + MakeFrame("");
    const std::vector<std::string> expected = {S("SetAppName\0Game\0", 16), S("SetInfo\0v1\0", 11), S("\0", 1)};
    for (uint32_t chunk : {1u, 2u, 3u, 5u, 8u, 9u, 1000u})
    {
        ReaderRun run = ReadAll(stream, chunk);
        EXPECT_EQ(run.outcome.kind, FrameReadOutcome::Kind::EndOfStream) << chunk;
        EXPECT_EQ(run.messages, expected) << chunk;
    }
}

TEST(MessageFrameReader, TerminatesEveryMessageWithExactlyOneNul)
{
    struct Case
    {
        std::string payload;
        std::string delivered;
    };
    const Case cases[] = {
        {"", S("\0", 1)},
        {S("SetAppName\0X", 12), S("SetAppName\0X\0", 13)},
        {S("SetAppName\0X\0", 13), S("SetAppName\0X\0", 13)},
        {S("\0\0", 2), S("\0\0", 2)},
    };
    for (const Case& c : cases)
    {
        ReaderRun run = ReadAll(MakeFrame(c.payload), 4096);
        ASSERT_EQ(run.messages.size(), 1u);
        EXPECT_EQ(run.messages[0], c.delivered);
    }
}

TEST(MessageFrameReader, LengthOverTheLimitEndsTheReaderUnreadAfterThePrefix)
{
    std::string stream = MakeFrame("first") + S("\x00\x00\x00\x80\x00\x00\x00\x00", 8) + MakeFrame("never");
    ReaderRun run = ReadAll(stream, 4096);
    EXPECT_EQ(run.outcome.kind, FrameReadOutcome::Kind::FrameTooLong);
    EXPECT_EQ(run.messages, std::vector<std::string>{S("first\0", 6)});
    EXPECT_EQ(run.consumed, MakeFrame("first").size() + 8);

    ReaderRun limit = ReadAll(S("\xFF\xFF\xFF\x7F\x00\x00\x00\x00", 8), 4096);
    EXPECT_EQ(limit.outcome.kind, FrameReadOutcome::Kind::EndOfStream) << "0x7FFFFFFF is still allowed";
}

TEST(MessageFrameReader, StreamCutInsideAMessageDeliversNothingOfIt)
{
    std::string whole = MakeFrame("kept");
    for (size_t cut : {size_t(3), size_t(8), size_t(10)})
    {
        std::string stream = whole + MakeFrame("partial message").substr(0, cut);
        ReaderRun run = ReadAll(stream, 4, false);
        EXPECT_EQ(run.outcome.kind, FrameReadOutcome::Kind::EndOfStream);
        EXPECT_EQ(run.messages, std::vector<std::string>{S("kept\0", 5)}) << cut;

        ReaderRun failed = ReadAll(stream, 4, true);
        EXPECT_EQ(failed.outcome.kind, FrameReadOutcome::Kind::ReadFailed);
        EXPECT_EQ(failed.outcome.error, 1234u);
        EXPECT_EQ(failed.messages.size(), 1u);
    }
}

TEST(MessageFrameReader, AnnouncedLengthIsReadInBoundedSteps)
{
    // 2 GiB announced and 100 bytes sent: no read may ask for more than one step, so the
    // buffer never grows ahead of the bytes that arrived.
    MemorySource source(S("\xFF\xFF\xFF\x7F\x00\x00\x00\x00", 8) + std::string(100, 'x'), 1u << 30);
    RecordingSink sink;
    std::atomic<bool> stop(false);
    MessageFrameReader reader(source, sink, stop);
    EXPECT_EQ(reader.Run().kind, FrameReadOutcome::Kind::EndOfStream);
    EXPECT_LE(source.LargestAsk(), MessageFrameReader::kReadChunk);
    EXPECT_TRUE(sink.messages.empty());
}

TEST(MessageFrameReader, ZeroByteReadEndsTheStreamAtOnce)
{
    MemorySource source("", 4096);
    RecordingSink sink;
    std::atomic<bool> stop(false);
    MessageFrameReader reader(source, sink, stop);
    EXPECT_EQ(reader.Run().kind, FrameReadOutcome::Kind::EndOfStream);
    EXPECT_EQ(source.Reads(), 1);
}

TEST(MessageFrameReader, StopIsSeenBeforeTheNextMessage)
{
    MemorySource source(MakeFrame("a") + MakeFrame("b"), 4096);
    std::atomic<bool> stop(false);
    struct StoppingSink : MessageSink
    {
        std::atomic<bool>* stop;
        int count = 0;
        void OnMessage(const char*, size_t) override
        {
            ++count;
            stop->store(true);
        }
    } sink;
    sink.stop = &stop;
    MessageFrameReader reader(source, sink, stop);
    EXPECT_EQ(reader.Run().kind, FrameReadOutcome::Kind::Stopped);
    EXPECT_EQ(sink.count, 1);
}
} // namespace

namespace
{
// A pipe whose writer also writes 0 bytes: every read of data comes after emptyBefore reads
// that succeed with nothing.
class EmptyWritesSource : public ByteSource
{
public:
    EmptyWritesSource(std::string bytes, uint32_t emptyBefore) : m_Data(std::move(bytes), 3), m_EmptyBefore(emptyBefore)
    {
    }

    Status Read(void* buffer, uint32_t size, uint32_t& bytesRead) override
    {
        ++m_Reads;
        if (m_Empty < m_EmptyBefore)
        {
            ++m_Empty;
            bytesRead = 0;
            return Status::Empty;
        }
        m_Empty = 0;
        return m_Data.Read(buffer, size, bytesRead);
    }
    uint32_t LastError() const override { return 0; }
    uint64_t Reads() const { return m_Reads; }

private:
    MemorySource m_Data;
    uint32_t m_EmptyBefore;
    uint32_t m_Empty = 0;
    uint64_t m_Reads = 0;
};
} // namespace

TEST(MessageFrameReader, EmptyPipeReadsBetweenAndInsideFramesLoseNothing)
{
    std::string stream = MakeFrame(S("SetAppName\0Game\0", 16)) + MakeFrame("") + MakeFrame(S("SetInfo\0v1", 10));
    const uint32_t counts[] = {1u, 7u, MessageFrameReader::kMaxEmptyReadsInARow - 1};
    for (uint32_t emptyBefore : counts)
    {
        EmptyWritesSource source(stream, emptyBefore);
        RecordingSink sink;
        std::atomic<bool> stop(false);
        MessageFrameReader reader(source, sink, stop);
        FrameReadOutcome outcome = reader.Run();
        EXPECT_EQ(outcome.kind, FrameReadOutcome::Kind::EndOfStream) << emptyBefore;
        EXPECT_EQ(sink.messages,
                  (std::vector<std::string>{S("SetAppName\0Game\0", 16), S("\0", 1), S("SetInfo\0v1\0", 11)}))
            << emptyBefore;
    }
}

TEST(MessageFrameReader, SourceThatOnlyReadsNothingEndsTheStreamAfterABoundedNumberOfReads)
{
    EmptyWritesSource source(MakeFrame("never"), UINT32_MAX);
    RecordingSink sink;
    std::atomic<bool> stop(false);
    MessageFrameReader reader(source, sink, stop);
    FrameReadOutcome outcome = reader.Run();
    EXPECT_EQ(outcome.kind, FrameReadOutcome::Kind::EndOfStream);
    EXPECT_TRUE(sink.messages.empty());
    EXPECT_EQ(source.Reads(), MessageFrameReader::kMaxEmptyReadsInARow);
}
