#pragma once

#include "PlatformDependent/Win/VeltoCrashHandler/MessageSink.h"

#include <atomic>
#include <cstdint>
#include <vector>

// The stream under the message reader. A file that reads 0 bytes is at its end. A pipe that
// reads 0 bytes has seen its writer write 0 bytes (a pipe whose writer is gone fails the read
// instead): that is Empty, and the reader pauses and reads again.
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
    // Called between empty reads; the real source sleeps.
    virtual void Pause(uint32_t milliseconds) = 0;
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
    // The payload buffer starts at this size and doubles whenever the bytes that arrived fill
    // it, up to the announced length: an announced length costs memory only as its bytes
    // arrive (at most twice what arrived, plus this), and each byte of the buffer is zeroed once
    // per message, so a writer that sends one byte at a time costs time linear in its bytes.
    static constexpr uint32_t kInitialPayloadBuffer = 64 * 1024;
    // An empty read is followed by a pause that starts here and doubles with every further empty
    // read in a row, up to the bound; a read that brings bytes starts over. Empty reads never
    // end the stream, and never spin.
    static constexpr uint32_t kFirstEmptyReadPauseMs = 1;
    static constexpr uint32_t kMaxEmptyReadPauseMs = 64;

    MessageFrameReader(ByteSource& source, MessageSink& sink, const std::atomic<bool>& stop);

    // Reads and delivers messages until the stream ends, a read fails, a length is over the
    // limit, or stop is seen between messages.
    FrameReadOutcome Run();

private:
    // Ok with bytes, EndOfStream or Failed; Empty reads are waited out here. Failed also when
    // stop is set while the source reads nothing.
    ByteSource::Status ReadSome(void* buffer, uint32_t size, uint32_t& bytesRead);
    ByteSource::Status ReadExactly(void* buffer, uint64_t size);
    ByteSource::Status ReadPayload(uint64_t length);
    FrameReadOutcome EndWith(ByteSource::Status status);
    void ReleaseBuffer();

    ByteSource& m_Source;
    MessageSink& m_Sink;
    const std::atomic<bool>& m_Stop;
    // The current message; its size is the bytes zeroed so far, which may run ahead of the
    // bytes read (m_Received).
    std::vector<char> m_Buffer;
    size_t m_Received = 0;
};
