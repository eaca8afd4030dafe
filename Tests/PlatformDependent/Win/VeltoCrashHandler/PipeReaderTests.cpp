/*
 * Runs the real reader thread on operating system handles: anonymous pipes, a file and the NUL
 * device. A test starts the reader with a handle and a sink, feeds or closes the input, waits on
 * the thread handle and then reads the exit code from Stop. Waiting first proves that the thread
 * ended by itself; one test instead calls Stop while the thread is blocked.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/PipeReader.h"

#include "Tests/Support/SampleGameRun.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace
{
// OnMessage runs on the reader's thread while the test thread may be polling Messages, so both
// take the lock and Messages returns a copy.
class CollectingSink : public MessageSink
{
public:
    void OnMessage(const char* data, size_t size) override
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Messages.emplace_back(data, size);
    }
    std::vector<std::string> Messages()
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_Messages;
    }

private:
    std::mutex m_Lock;
    std::vector<std::string> m_Messages;
};

struct Pipe
{
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    Pipe() { EXPECT_TRUE(CreatePipe(&read, &write, nullptr, 0)); }
    ~Pipe()
    {
        if (write != nullptr)
            CloseHandle(write);
    }
    void Write(const std::string& bytes)
    {
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(write, bytes.data(), DWORD(bytes.size()), &written, nullptr));
        ASSERT_EQ(written, bytes.size());
    }
    // Closing the only write handle is what lets the reader see the end of the pipe. The member is
    // then set to null so that the destructor does not close it a second time.
    void CloseWriteEnd()
    {
        CloseHandle(write);
        write = nullptr;
    }
};

TEST(PipeReader, ClosedPipeEndsTheThreadWithZeroAfterDelivering)
{
    // Locals are destroyed in reverse, so the reader goes first, while the sink and the pipe it
    // uses still exist.
    Pipe pipe;
    CollectingSink sink;
    PipeReader reader;
    ASSERT_TRUE(reader.Start(pipe.read, &sink));
    pipe.Write(MakeFrame(std::string("SetVendor\0V\0", 12)));
    pipe.CloseWriteEnd();
    ASSERT_EQ(WaitForSingleObject(reader.GetThreadHandle(), 10000), WAIT_OBJECT_0);
    EXPECT_EQ(reader.Stop(), 0u);
    EXPECT_EQ(sink.Messages(), std::vector<std::string>{std::string("SetVendor\0V\0", 12)});
}

TEST(PipeReader, LengthOverTheLimitEndsTheThreadWithAFixedNonZeroCode)
{
    Pipe pipe;
    CollectingSink sink;
    PipeReader reader;
    ASSERT_TRUE(reader.Start(pipe.read, &sink));
    // The length is 0x100000000, whose low 32 bits are zero: a reader that looked at only half of
    // the prefix would deliver an empty message instead of refusing the frame.
    pipe.Write(std::string("\x00\x00\x00\x00\x01\x00\x00\x00", 8));
    ASSERT_EQ(WaitForSingleObject(reader.GetThreadHandle(), 10000), WAIT_OBJECT_0);
    EXPECT_EQ(reader.Stop(), PipeReader::kFrameTooLongExitCode);
    EXPECT_NE(PipeReader::kFrameTooLongExitCode, 0u);
    EXPECT_TRUE(sink.Messages().empty());
}

TEST(PipeReader, StopEndsAThreadBlockedInARead)
{
    Pipe pipe;
    CollectingSink sink;
    auto reader = std::make_unique<PipeReader>();
    ASSERT_TRUE(reader->Start(pipe.read, &sink));
    pipe.Write(MakeFrame("first"));
    // Half a frame: the thread now blocks for the rest.
    pipe.Write(std::string("\x10\x00\x00", 3));
    // Waits up to 500 * 10 ms, five seconds, for the first message, which shows that the thread is
    // running and has moved on to the half frame.
    for (int i = 0; i < 500 && sink.Messages().empty(); ++i)
        Sleep(10);
    ASSERT_EQ(sink.Messages().size(), 1u);

    // Stop runs on a thread of its own so that a hang fails the test instead of blocking it.
    struct StopCall
    {
        PipeReader* reader;
        // A value Stop is not expected to return, so the later check for 0 shows that the result
        // was really stored.
        uint32_t code = 99;
    } call{reader.get()};
    HANDLE stopper = CreateThread(
        nullptr, 0,
        [](void* parameter) -> DWORD
        {
            auto* c = static_cast<StopCall*>(parameter);
            c->code = c->reader->Stop();
            return 0;
        },
        &call, 0, nullptr);
    ASSERT_NE(stopper, nullptr);
    ASSERT_EQ(WaitForSingleObject(stopper, 30000), WAIT_OBJECT_0) << "Stop did not return";
    CloseHandle(stopper);
    EXPECT_EQ(call.code, 0u);
    // A zero timeout only asks for the state: the thread must have ended by the time Stop
    // returned, and its handle must still be usable.
    EXPECT_EQ(WaitForSingleObject(reader->GetThreadHandle(), 0), WAIT_OBJECT_0);
}

TEST(PipeReader, StopOfAReaderNeverStartedReturnsZero)
{
    PipeReader reader;
    EXPECT_EQ(reader.Stop(), 0u);
}
} // namespace

namespace
{
// Runs the real reader on a handle that is not a pipe and waits for it to end by itself.
std::vector<std::string> ReadToTheEnd(HANDLE input, uint32_t& exitCode)
{
    CollectingSink sink;
    PipeReader reader;
    // Non-fatal checks, because the fatal ones of GoogleTest cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(reader.Start(input, &sink));
    EXPECT_EQ(WaitForSingleObject(reader.GetThreadHandle(), 10000), WAIT_OBJECT_0) << "the reader did not end";
    exitCode = reader.Stop();
    return sink.Messages();
}

// At the end of a file ReadFile succeeds with 0 bytes, just as it does for an empty write to a
// pipe. The reader has to tell the two apart, or it would wait here forever.
TEST(PipeReader, FileAtItsEndEndsTheReaderWithZeroAfterDelivering)
{
    std::wstring folder = MakeTestFolder(L"PipeReader");
    std::wstring path = folder + L"\\frames.bin";
    ASSERT_TRUE(WriteTestFile(path, MakeFrame(std::string("SetInfo\0v1\0", 11)) + MakeFrame("")));
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    uint32_t exitCode = 99;
    std::vector<std::string> messages = ReadToTheEnd(file, exitCode);
    EXPECT_EQ(exitCode, 0u);
    EXPECT_EQ(messages, (std::vector<std::string>{std::string("SetInfo\0v1\0", 11), std::string(1, '\0')}));
    RemoveTestFolder(folder);
}

// Reading NUL gives 0 bytes from the first call on, so the reader has to finish without any
// message.
TEST(PipeReader, NulDeviceEndsTheReaderWithZeroAtOnce)
{
    HANDLE nul =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(nul, INVALID_HANDLE_VALUE);
    uint32_t exitCode = 99;
    EXPECT_TRUE(ReadToTheEnd(nul, exitCode).empty());
    EXPECT_EQ(exitCode, 0u);
}
} // namespace
