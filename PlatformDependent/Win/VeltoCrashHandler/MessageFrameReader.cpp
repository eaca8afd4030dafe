/*
 * Turns a byte stream into length-prefixed messages and hands them to a sink on the calling
 * thread. Run loops over prefix, payload and delivery; ReadExactly and ReadPayload both go through
 * ReadSome, which hides empty reads from them. A status other than Ok ends the loop through
 * EndWith, which frees the buffer and picks the outcome. m_Buffer and m_Received describe the
 * current message and are reset before the next prefix.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/MessageFrameReader.h"

#include <algorithm>

MessageFrameReader::MessageFrameReader(ByteSource& source, MessageSink& sink, const std::atomic<bool>& stop)
    : m_Source(source),
      m_Sink(sink),
      m_Stop(stop)
{
}

ByteSource::Status MessageFrameReader::ReadSome(void* buffer, uint32_t size, uint32_t& bytesRead)
{
    uint32_t pause = kFirstEmptyReadPauseMs;
    for (;;)
    {
        ByteSource::Status status = m_Source.Read(buffer, size, bytesRead);
        if (status != ByteSource::Status::Empty)
            return status;
        // A stop closes the stream, but a source that only ever reads nothing would not notice.
        if (m_Stop.load(std::memory_order_acquire))
            return ByteSource::Status::Failed;
        // While nothing arrives the pauses run 1, 2, 4 and so on up to 64 ms; pause is local, so
        // the next call starts at 1 again.
        m_Source.Pause(pause);
        pause = std::min(pause * 2, kMaxEmptyReadPauseMs);
    }
}

ByteSource::Status MessageFrameReader::ReadExactly(void* buffer, uint64_t size)
{
    char* out = static_cast<char*>(buffer);
    while (size > 0)
    {
        uint32_t ask = uint32_t(std::min<uint64_t>(size, 0xFFFFFFFFu));
        uint32_t got = 0;
        ByteSource::Status status = ReadSome(out, ask, got);
        if (status != ByteSource::Status::Ok)
            return status;
        out += got;
        size -= got;
    }
    return ByteSource::Status::Ok;
}

ByteSource::Status MessageFrameReader::ReadPayload(uint64_t length)
{
    while (m_Received < length)
    {
        if (m_Received == m_Buffer.size())
        {
            uint64_t grown = m_Buffer.empty() ? kInitialPayloadBuffer : uint64_t(m_Buffer.size()) * 2;
            // Growth stops at the announced length: 200000 bytes take sizes 65536, 131072 and
            // 200000. This also keeps the read below from running into the next message's prefix.
            m_Buffer.resize(size_t(std::min(length, grown)));
        }
        uint32_t ask = uint32_t(std::min<size_t>(m_Buffer.size() - m_Received, 0xFFFFFFFFu));
        uint32_t got = 0;
        ByteSource::Status status = ReadSome(m_Buffer.data() + m_Received, ask, got);
        if (status != ByteSource::Status::Ok)
            return status;
        m_Received += got;
    }
    return ByteSource::Status::Ok;
}

void MessageFrameReader::ReleaseBuffer()
{
    m_Buffer.clear();
    m_Buffer.shrink_to_fit();
    m_Received = 0;
}

FrameReadOutcome MessageFrameReader::EndWith(ByteSource::Status status)
{
    ReleaseBuffer();
    if (status == ByteSource::Status::EndOfStream)
        return {FrameReadOutcome::Kind::EndOfStream, 0};
    // Stop closes the stream under a read, which then fails: that is the stop, not an error.
    if (m_Stop.load(std::memory_order_acquire))
        return {FrameReadOutcome::Kind::Stopped, 0};
    return {FrameReadOutcome::Kind::ReadFailed, m_Source.LastError()};
}

FrameReadOutcome MessageFrameReader::Run()
{
    for (;;)
    {
        if (m_Stop.load(std::memory_order_acquire))
        {
            ReleaseBuffer();
            return {FrameReadOutcome::Kind::Stopped, 0};
        }

        m_Buffer.clear();
        m_Received = 0;
        unsigned char prefix[8];
        ByteSource::Status status = ReadExactly(prefix, sizeof prefix);
        if (status != ByteSource::Status::Ok)
            return EndWith(status);

        uint64_t length = 0;
        // The last byte is the most significant: 05 01 followed by six zero bytes gives 0x105, or
        // 261.
        for (int i = 7; i >= 0; --i)
            length = length << 8 | prefix[i];
        if (length > kMaxFrameLength)
        {
            ReleaseBuffer();
            return {FrameReadOutcome::Kind::FrameTooLong, 0};
        }

        if (length > 0)
        {
            status = ReadPayload(length);
            if (status != ByteSource::Status::Ok)
                return EndWith(status);
        }
        // ReadPayload ends with the buffer's size equal to length, so back() is the last payload
        // byte and not a zero left by resize.
        if (m_Buffer.empty() || m_Buffer.back() != '\0')
            m_Buffer.push_back('\0');

        m_Sink.OnMessage(m_Buffer.data(), m_Buffer.size());
    }
}
