#pragma once

#include "PlatformDependent/Win/VeltoCrashHandler/MessageSink.h"

#include <atomic>
#include <cstdint>
#include <vector>

// The stream under the message reader. A file that reads 0 bytes is at its end. A pipe that
// reads 0 bytes has seen its writer write 0 bytes (a pipe whose writer is gone fails the read
// instead): that is Empty, and the reader reads again.
class ByteSource
{
public:
    enum class Status
    {
        Ok,
        EndOfStream,
        Failed,
        Empty,
    };

    virtual ~ByteSource() = default;
    // Reads at most size bytes (size > 0). Ok always comes with bytesRead > 0. Failed leaves the
    // source's error code for LastError.
    virtual Status Read(void* buffer, uint32_t size, uint32_t& bytesRead) = 0;
    virtual uint32_t LastError() const = 0;
};

struct FrameReadOutcome
{
    enum class Kind
    {
        Stopped,
        EndOfStream,
        ReadFailed,
        FrameTooLong,
    };
    Kind kind;
    // The source's error for ReadFailed, 0 otherwise.
    uint32_t error;
};

// Cuts a byte stream into messages: a u64 little-endian length, then that many payload bytes.
// Each whole message goes to the sink with a NUL appended when its last byte is not NUL; a
// length of 0 is delivered as one NUL byte. A message cut short by the end of the stream is
// dropped.
class MessageFrameReader
{
public:
    static constexpr uint64_t kMaxFrameLength = 0x7FFFFFFF;
    // The payload buffer grows by at most this much per read, so an announced length costs
    // memory only as its bytes actually arrive.
    static constexpr uint32_t kReadChunk = 64 * 1024;
    // Empty reads in a row after which the stream counts as ended, so that a source that keeps
    // reading nothing can never keep the reader spinning.
    static constexpr uint32_t kMaxEmptyReadsInARow = 1024;

    MessageFrameReader(ByteSource& source, MessageSink& sink, const std::atomic<bool>& stop);

    // Reads and delivers messages until the stream ends, a read fails, a length is over the
    // limit, or stop is seen between messages.
    FrameReadOutcome Run();

private:
    ByteSource::Status ReadSome(void* buffer, uint32_t size, uint32_t& bytesRead);
    ByteSource::Status ReadExactly(void* buffer, uint64_t size);
    ByteSource::Status ReadPayload(uint64_t length);
    FrameReadOutcome EndWith(ByteSource::Status status);

    ByteSource& m_Source;
    MessageSink& m_Sink;
    const std::atomic<bool>& m_Stop;
    std::vector<char> m_Buffer;
};
