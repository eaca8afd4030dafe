/*
 * Runs the frame reader over in-memory byte sources instead of a pipe, so that each test decides
 * how the bytes are split and how the stream ends. A source hands bytes to the reader, the reader
 * passes whole messages to a sink, and Run returns the reason it stopped. A shared stop flag,
 * raised from a sink or from a pause, ends the run early. Frames are an 8-byte little-endian
 * length followed by the payload.
 */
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

    // The end or the failure is reported only on a read after the last byte was handed out, so the
    // reader gets all data before it learns how the stream finished.
    Status Read(void* buffer, uint32_t size, uint32_t& bytesRead) override
    {
        if (m_Offset == m_Bytes.size())
            return m_FailAtEnd ? Status::Failed : Status::EndOfStream;
        // The count is the smallest of the space offered, the chunk and the bytes left; with a
        // chunk of 3, an 8-byte prefix arrives as 3, 3 and 2.
        uint32_t count = uint32_t(std::min<size_t>({size, m_Chunk, m_Bytes.size() - m_Offset}));
        memcpy(buffer, m_Bytes.data() + m_Offset, count);
        m_Offset += count;
        bytesRead = count;
        return Status::Ok;
    }

    // A recognisable code, so that a test can tell that the reader passed on the source's own
    // error.
    uint32_t LastError() const override { return 1234; }
    void Pause(uint32_t) override {}

    size_t Consumed() const { return m_Offset; }

private:
    std::string m_Bytes;
    uint32_t m_Chunk;
    bool m_FailAtEnd;
    size_t m_Offset = 0;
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

// The stop flag stays false here, so the run can end only through the stream itself: its end, a
// failed read or a refused length.
ReaderRun ReadAll(const std::string& stream, uint32_t chunk, bool failAtEnd = false)
{
    MemorySource source(stream, chunk, failAtEnd);
    RecordingSink sink;
    std::atomic<bool> stop(false);
    MessageFrameReader reader(source, sink, stop);
    FrameReadOutcome outcome = reader.Run();
    return {outcome, sink.messages, source.Consumed()};
}

// The explicit size keeps NUL bytes inside the text, where a plain conversion from a literal would
// end at the first one.
std::string S(const char* text, size_t size)
{
    return std::string(text, size);
}

TEST(MessageFrameReader, DeliversWholeMessagesWhateverTheReadSizes)
{
    std::string stream = MakeFrame(S("SetAppName\0Game\0", 16)) + MakeFrame(S("SetInfo\0v1", 10)) + MakeFrame("");
    // The first payload already ends in NUL and stays at 16 bytes, the second gains one and grows
    // from 10 to 11, and the empty one arrives as a single NUL.
    const std::vector<std::string> expected = {S("SetAppName\0Game\0", 16), S("SetInfo\0v1\0", 11), S("\0", 1)};
    // These sizes split the 8-byte prefix, match it exactly and go beyond it.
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
    // A NUL is added only when the last byte is not one already, so two NULs stay two and a NUL
    // between name and value does not count.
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
    // Read as little-endian, the eight bytes give 0x80000000, one more than the largest allowed
    // length.
    std::string stream = MakeFrame("first") + S("\x00\x00\x00\x80\x00\x00\x00\x00", 8) + MakeFrame("never");
    ReaderRun run = ReadAll(stream, 4096);
    EXPECT_EQ(run.outcome.kind, FrameReadOutcome::Kind::FrameTooLong);
    EXPECT_EQ(run.messages, std::vector<std::string>{S("first\0", 6)});
    // The source would hand out up to 4096 bytes at once, so this count also shows that the reader
    // asks for no more than the prefix before it has checked the length.
    EXPECT_EQ(run.consumed, MakeFrame("first").size() + 8);

    // The largest allowed length passes the check; the stream then ends while the payload is
    // awaited, which is reported as an end and not as a frame that is too long.
    ReaderRun limit = ReadAll(S("\xFF\xFF\xFF\x7F\x00\x00\x00\x00", 8), 4096);
    EXPECT_EQ(limit.outcome.kind, FrameReadOutcome::Kind::EndOfStream) << "0x7FFFFFFF is still allowed";
}

TEST(MessageFrameReader, StreamCutInsideAMessageDeliversNothingOfIt)
{
    std::string whole = MakeFrame("kept");
    // The cuts fall inside the prefix, right after it and two bytes into the payload.
    for (size_t cut : {size_t(3), size_t(8), size_t(10)})
    {
        std::string stream = whole + MakeFrame("partial message").substr(0, cut);
        ReaderRun run = ReadAll(stream, 4, false);
        EXPECT_EQ(run.outcome.kind, FrameReadOutcome::Kind::EndOfStream);
        EXPECT_EQ(run.messages, std::vector<std::string>{S("kept\0", 5)}) << cut;

        // The same bytes with a failing source: the frame before the cut is still delivered, and
        // the outcome carries the source's error.
        ReaderRun failed = ReadAll(stream, 4, true);
        EXPECT_EQ(failed.outcome.kind, FrameReadOutcome::Kind::ReadFailed);
        EXPECT_EQ(failed.outcome.error, 1234u);
        EXPECT_EQ(failed.messages.size(), 1u);
    }
}

// A writer that sends one byte per read into a buffer that the source marks: after each read it
// fills the rest of the offered space with a mark, and at the next read it counts how much of the
// offered space the reader has cleared since (the unmarked tail of the space, seen from its end).
// That count summed over the reads is the work the reader spent on zero-filling.
class MarkingSource : public ByteSource
{
public:
    static constexpr char kMark = '\x5A';

    MarkingSource(std::string bytes, uint64_t clearedLimit) : m_Bytes(std::move(bytes)), m_ClearedLimit(clearedLimit) {}

    // Counts first, then writes. If 8 bytes are offered, one is filled and seven are marked; when
    // the reader comes back for those seven without touching them, the scan stops at once and adds
    // 0. Had it cleared them again, the scan would add 7.
    Status Read(void* buffer, uint32_t size, uint32_t& bytesRead) override
    {
        char* out = static_cast<char*>(buffer);
        uint32_t unmarked = 0;
        while (unmarked < size && out[size - 1 - unmarked] != kMark)
            ++unmarked;
        m_Cleared += unmarked;
        if (m_Cleared > m_ClearedLimit)
            return Status::Failed; // quadratic work: stop here rather than take minutes
        if (m_Offset == m_Bytes.size())
            return Status::EndOfStream;
        out[0] = m_Bytes[m_Offset++];
        // Marks everything the reader has not received yet; for a one-byte request the length is 0
        // and nothing is marked.
        memset(out + 1, kMark, size - 1);
        bytesRead = 1;
        return Status::Ok;
    }
    uint32_t LastError() const override { return 0; }
    void Pause(uint32_t) override {}

    uint64_t Cleared() const { return m_Cleared; }

private:
    std::string m_Bytes;
    uint64_t m_ClearedLimit;
    size_t m_Offset = 0;
    uint64_t m_Cleared = 0;
};

TEST(MessageFrameReader, WriterSendingOneByteAtATimeCostsWorkLinearInItsBytes)
{
    // Clearing all the remaining space before each one-byte read would touch about 262144 * 262144
    // / 2 bytes, some 34 billion, while the limit allows little more than two bytes per payload
    // byte.
    const std::string payload(256 * 1024, 'p');
    // Each payload byte may be cleared once, and the buffer's growth may clear as much again.
    const uint64_t limit = 2 * payload.size() + MessageFrameReader::kInitialPayloadBuffer;
    MarkingSource source(MakeFrame(payload) + MakeFrame("SetInfo"), limit);
    RecordingSink sink;
    std::atomic<bool> stop(false);
    MessageFrameReader reader(source, sink, stop);
    EXPECT_EQ(reader.Run().kind, FrameReadOutcome::Kind::EndOfStream) << source.Cleared() << " bytes cleared";
    ASSERT_EQ(sink.messages.size(), 2u);
    EXPECT_EQ(sink.messages[0], payload + '\0');
    EXPECT_EQ(sink.messages[1], S("SetInfo\0", 8));
}

TEST(MessageFrameReader, StopIsSeenBeforeTheNextMessage)
{
    MemorySource source(MakeFrame("a") + MakeFrame("b"), 4096);
    std::atomic<bool> stop(false);
    // Raises the flag from inside the delivery, when the second frame is already available in the
    // source, so only a check between messages can keep that frame back.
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
    // The fixed chunk of 3 matters: the test of the pauses derives its number of reads from it.
    EmptyWritesSource(std::string bytes, uint32_t emptyBefore) : m_Data(std::move(bytes), 3), m_EmptyBefore(emptyBefore)
    {
    }

    // The count starts again after every read passed on to the data, and the read that finds the
    // end of the stream is preceded by empty reads too.
    Status Read(void* buffer, uint32_t size, uint32_t& bytesRead) override
    {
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
    // Records the wait instead of sleeping, so thousands of empty reads cost no time and the exact
    // sequence of pauses can be compared.
    void Pause(uint32_t milliseconds) override
    {
        m_Pauses.push_back(milliseconds);
        if (m_Stop != nullptr && m_Pauses.size() == m_StopAfter)
            m_Stop->store(true);
    }

    const std::vector<uint32_t>& Pauses() const { return m_Pauses; }
    // Has to be called before Run; without it the stop pointer stays null and pauses are only
    // recorded.
    void StopAfterPauses(std::atomic<bool>* stop, size_t count)
    {
        m_Stop = stop;
        m_StopAfter = count;
    }

private:
    MemorySource m_Data;
    std::vector<uint32_t> m_Pauses;
    std::atomic<bool>* m_Stop = nullptr;
    size_t m_StopAfter = 0;
    uint32_t m_EmptyBefore;
    uint32_t m_Empty = 0;
};
} // namespace

TEST(MessageFrameReader, EmptyPipeReadsBetweenAndInsideFramesLoseNothing)
{
    std::string stream = MakeFrame(S("SetAppName\0Game\0", 16)) + MakeFrame("") + MakeFrame(S("SetInfo\0v1", 10));
    // With 3 bytes per read, the empty reads fall inside prefixes and payloads as well as between
    // frames, so a reader that took one for the end would lose a message.
    for (uint32_t emptyBefore : {1u, 7u, 5000u})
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

TEST(MessageFrameReader, EmptyReadsArePausedWithGrowingBoundedPauses)
{
    EmptyWritesSource source(MakeFrame("a"), 12);
    RecordingSink sink;
    std::atomic<bool> stop(false);
    MessageFrameReader reader(source, sink, stop);
    EXPECT_EQ(reader.Run().kind, FrameReadOutcome::Kind::EndOfStream);
    EXPECT_EQ(sink.messages, std::vector<std::string>{S("a\0", 2)});
    // Each run of 12 empty reads waits 1, 2, 4 ... ms up to the bound; a read with bytes starts
    // over. The source hands out 3 bytes per read: three reads bring the prefix, one the payload,
    // and the fifth finds the end.
    std::vector<uint32_t> run;
    for (uint32_t pause = MessageFrameReader::kFirstEmptyReadPauseMs; run.size() < 12;
         pause = std::min(pause * 2, MessageFrameReader::kMaxEmptyReadPauseMs))
        run.push_back(pause);
    // Five reads reach the data source, each after its own 12 empty ones, which makes 60 pauses in
    // all.
    std::vector<uint32_t> expected;
    for (int i = 0; i < 5; ++i)
        expected.insert(expected.end(), run.begin(), run.end());
    EXPECT_EQ(source.Pauses(), expected);
    // Makes sure that 12 doublings are enough to reach the bound; otherwise the capped part of the
    // sequence would go unchecked.
    EXPECT_EQ(run.back(), MessageFrameReader::kMaxEmptyReadPauseMs);
}

TEST(MessageFrameReader, StopEndsASourceThatOnlyReadsNothing)
{
    // With this many empty reads the data is never reached, so only the flag can end the run.
    EmptyWritesSource source(MakeFrame("never"), UINT32_MAX);
    RecordingSink sink;
    std::atomic<bool> stop(false);
    source.StopAfterPauses(&stop, 100);
    MessageFrameReader reader(source, sink, stop);
    EXPECT_EQ(reader.Run().kind, FrameReadOutcome::Kind::Stopped);
    EXPECT_TRUE(sink.messages.empty());
    // Exactly 100 means that the reader looks at the flag after a pause and before it starts
    // another.
    EXPECT_EQ(source.Pauses().size(), 100u);
}
