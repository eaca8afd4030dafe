/*
 * Runs a MessageFrameReader on a thread of its own over a Windows handle and ends that thread in
 * bounded steps. Start stores the handle and sink and creates the thread; ThreadMain builds the
 * source and the locked sink on its stack and turns the outcome into an exit code. Stop sets the
 * flag, cancels a blocked read, closes the pipe and waits, and only then resorts to force.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/PipeReader.h"

#include "PlatformDependent/Win/VeltoCrashHandler/MessageFrameReader.h"

namespace
{
class PipeByteSource : public ByteSource
{
public:
    // The handle's type is fetched once, because it decides whether a read of 0 bytes is Empty or
    // the end of the stream.
    explicit PipeByteSource(HANDLE pipe) : m_Pipe(pipe), m_IsPipe(GetFileType(pipe) == FILE_TYPE_PIPE) {}

    Status Read(void* buffer, uint32_t size, uint32_t& bytesRead) override
    {
        DWORD got = 0;
        if (!ReadFile(m_Pipe, buffer, size, &got, nullptr))
        {
            m_Error = GetLastError();
            return Status::Failed;
        }
        bytesRead = got;
        if (got == 0)
            return m_IsPipe ? Status::Empty : Status::EndOfStream;
        return Status::Ok;
    }

    uint32_t LastError() const override { return m_Error; }
    void Pause(uint32_t milliseconds) override { Sleep(milliseconds); }

private:
    HANDLE m_Pipe; // not owned: the reader's
    bool m_IsPipe;
    uint32_t m_Error = 0;
};

// Errors that count as a normal end become exit code 0; a broken pipe means the writer closed its
// end, and an aborted operation is what a cancelled read returns. Other errors become the thread's
// exit code unchanged.
uint32_t MapReadError(uint32_t error)
{
    switch (error)
    {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_MORE_ITEMS:
    case ERROR_OPERATION_ABORTED:
        return 0;
    default:
        return error;
    }
}

using CancelSynchronousIoFunction = BOOL(WINAPI*)(HANDLE);
} // namespace

class PipeReader::LockedSink : public MessageSink
{
public:
    explicit LockedSink(PipeReader& reader) : m_Reader(reader) {}

    void OnMessage(const char* data, size_t size) override
    {
        EnterCriticalSection(&m_Reader.m_DeliveryLock);
        m_Reader.m_Sink->OnMessage(data, size);
        LeaveCriticalSection(&m_Reader.m_DeliveryLock);
    }

private:
    PipeReader& m_Reader;
};

PipeReader::PipeReader() : m_Pipe(INVALID_HANDLE_VALUE), m_Thread(INVALID_HANDLE_VALUE), m_Sink(nullptr), m_Stop(false)
{
    InitializeCriticalSection(&m_DeliveryLock);
}

PipeReader::~PipeReader()
{
    // The thread reads the pipe and the delivery lock: it ends before either goes.
    if (m_Thread.IsValid())
        Stop();
    m_Thread.Reset();
    ClosePipe();
    DeleteCriticalSection(&m_DeliveryLock);
}

bool PipeReader::Start(HANDLE pipe, MessageSink* sink)
{
    m_Pipe.Reset(pipe);
    m_Sink = sink;
    m_Stop.store(false);
    // The new thread uses the pipe, the sink and the stop flag at once, so all three must be set
    // before this call.
    m_Thread.Reset(CreateThread(nullptr, 0, &PipeReader::ThreadMain, this, 0, nullptr));
    return m_Thread.IsValid();
}

DWORD WINAPI PipeReader::ThreadMain(void* parameter)
{
    PipeReader& reader = *static_cast<PipeReader*>(parameter);
    PipeByteSource source(reader.m_Pipe.Get());
    LockedSink sink(reader);
    MessageFrameReader frames(source, sink, reader.m_Stop);
    FrameReadOutcome outcome = frames.Run();
    switch (outcome.kind)
    {
    case FrameReadOutcome::Kind::Stopped:
    case FrameReadOutcome::Kind::EndOfStream:
        return 0;
    case FrameReadOutcome::Kind::FrameTooLong:
        return kFrameTooLongExitCode;
    case FrameReadOutcome::Kind::ReadFailed:
        break;
    }
    return MapReadError(outcome.error);
}

bool PipeReader::WaitForThread(DWORD milliseconds) const
{
    return WaitForSingleObject(m_Thread.Get(), milliseconds) == WAIT_OBJECT_0;
}

uint32_t PipeReader::ReadThreadExitCode() const
{
    DWORD code = 0;
    if (!GetExitCodeThread(m_Thread.Get(), &code))
        return 0;
    return code;
}

void PipeReader::ClosePipe()
{
    m_Pipe.Reset(INVALID_HANDLE_VALUE);
}

// True means that the cancel function exists, not that a read was cancelled; Stop uses it to
// choose the longer wait.
bool PipeReader::CancelBlockingRead()
{
    HMODULE kernel32 = LoadLibraryA("Kernel32.dll");
    if (kernel32 == nullptr)
        return false;
    auto cancel = reinterpret_cast<CancelSynchronousIoFunction>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "CancelSynchronousIo")));
    bool available = cancel != nullptr;
    for (int attempt = 0; available && attempt < kMaxCancelAttempts; ++attempt)
    {
        if (WaitForThread(0))
            break;
        // Clears any earlier error, so that 0 after a failed cancel can only come from that call.
        SetLastError(0);
        if (cancel(m_Thread.Get()) || GetLastError() == 0)
            break;
        // A cancel finds nothing while the thread is between reads, so it is tried again after a
        // second unless the thread has ended by then.
        if (WaitForThread(kStopWaitMs))
            break;
    }
    FreeLibrary(kernel32);
    return available;
}

uint32_t PipeReader::EndThreadByForce()
{
    // Holding the delivery lock guarantees the thread is not inside the sink when it dies.
    EnterCriticalSection(&m_DeliveryLock);
    // The thread may have finished while this one waited for the lock, so it is checked again.
    if (!WaitForThread(0))
        TerminateThread(m_Thread.Get(), 0);
    LeaveCriticalSection(&m_DeliveryLock);
    // TerminateThread returns before the thread is gone; this wait gives it up to a second.
    WaitForThread(kStopWaitMs);
    return 0;
}

uint32_t PipeReader::Stop()
{
    if (!m_Thread.IsValid())
    {
        ClosePipe();
        return 0;
    }

    if (m_Pipe.IsValid())
        FlushFileBuffers(m_Pipe.Get());
    // Set before the cancel, so that when the aborted read returns, EndWith sees the flag and
    // reports Stopped instead of a read error.
    m_Stop.store(true, std::memory_order_release);
    // Cancel before closing: closing a handle that another thread reads synchronously can wait
    // for that read to end.
    bool cancelled = CancelBlockingRead();
    ClosePipe();

    DWORD bound = cancelled ? kCancelledExitWaitMs : kStopWaitMs;
    if (WaitForThread(bound))
        return ReadThreadExitCode();
    return EndThreadByForce();
}
