/*
 * Formats log text and sends it down one of two separate paths. The LogPrintf functions all reach
 * LogPrintfV, which offers the line to the installed callback and then, if allowed, writes it to
 * standard output. BroadcastToLogListeners instead calls the registered listeners and prints
 * nothing itself. Both paths share FormatLine, and whoever calls it must free the text when it is
 * not the stack buffer.
 */
#include "Core/LogOutput.h"

#include "Core/AlignedHeap.h"
#include "Core/ReentrantLock.h"

#include <atomic>

namespace
{
std::atomic<LogOutputCallback> g_LogOutputCallback{nullptr};
std::atomic<FILE*> g_LogStream{nullptr};

ReentrantLock g_LogListenersLock;
// Points at the tail of the ring. The tail's next is the head, so one pointer reaches both ends.
LogListener* g_LogListeners = nullptr; // guarded by g_LogListenersLock

FILE* TakeLogStream()
{
    FILE* stream = g_LogStream.load(std::memory_order_acquire);
    if (stream == nullptr)
    {
        stream = stdout;
        // Threads that both find null store the same stdout, so the order of their stores does not
        // matter.
        g_LogStream.store(stream, std::memory_order_release);
    }
    return stream;
}

// Formats into the caller's stack buffer when the text fits, else into a heap block that the
// caller frees. Gives the length, or -1 when the run time rejects the format.
int FormatLine(char* stackBuffer, int stackSize, char*& text, const char* format, va_list arguments)
{
    va_list counting;
    // A pass over a va_list uses it up, so measuring and writing each work on their own copy.
    va_copy(counting, arguments);
    const int count = vsnprintf(nullptr, 0, format, counting);
    va_end(counting);
    if (count < 0)
        return -1;
    text = stackBuffer;
    // With a 1999-byte buffer, 1998 characters and the terminator just fit; 1999 characters need a
    // heap block of 2000 bytes.
    if (count + 1 > stackSize)
        text = static_cast<char*>(AlignedMalloc(size_t(count) + 1));
    va_list writing;
    va_copy(writing, arguments);
    vsnprintf(text, size_t(count) + 1, format, writing);
    va_end(writing);
    return count;
}
} // namespace

void SetLogOutputCallback(LogOutputCallback callback)
{
    g_LogOutputCallback.store(callback, std::memory_order_release);
}

LogOutputCallback GetLogOutputCallback()
{
    return g_LogOutputCallback.load(std::memory_order_acquire);
}

FILE* GetLogStream()
{
    return g_LogStream.load(std::memory_order_acquire);
}

void LogPrintfV(int type, const char* format, va_list arguments)
{
    alignas(16) char stackBuffer[kLogStackBufferSize];
    char* text = nullptr;
    const int count = FormatLine(stackBuffer, kLogStackBufferSize, text, format, arguments);
    if (count < 0)
        return;
    const LogOutputCallback callback = GetLogOutputCallback();
    // With no callback the line goes straight to the stream. A callback that returns false keeps
    // it from being printed.
    if (callback == nullptr || callback(type, text, count))
    {
        FILE* stream = TakeLogStream();
        fputs(text, stream);
        // Flushed for each line, so that text does not sit in the stdio buffer if the process ends
        // abruptly.
        fflush(stream);
    }
    if (text != stackBuffer)
        AlignedFree(text);
}

void LogPrintf(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    LogPrintfV(kLogTypePlain, format, arguments);
    va_end(arguments);
}

void LogPrintfType(int type, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    LogPrintfV(type, format, arguments);
    va_end(arguments);
}

void AddLogListener(LogListener* listener)
{
    ReentrantLock::AutoLock guard(g_LogListenersLock);
    if (g_LogListeners == nullptr)
    {
        // A lone listener is its own successor, which keeps the ring closed.
        listener->next = listener;
        g_LogListeners = listener;
        return;
    }
    // The new node goes between tail and head and then becomes the tail. With A, B in the ring and
    // B as tail, adding C sets C to A and B to C, so calls keep the order A, B, C.
    listener->next = g_LogListeners->next;
    g_LogListeners->next = listener;
    g_LogListeners = listener;
}

void RemoveLogListener(LogListener* listener)
{
    ReentrantLock::AutoLock guard(g_LogListenersLock);
    if (g_LogListeners == nullptr)
        return;
    // Starting at the tail makes the head the first candidate and keeps each candidate's
    // predecessor at hand for unlinking. A listener that is not in the ring ends the loop after
    // one lap.
    LogListener* previous = g_LogListeners;
    do
    {
        if (previous->next == listener)
        {
            if (previous == listener)
            {
                g_LogListeners = nullptr;
            }
            else
            {
                previous->next = listener->next;
                // Removing the tail makes its predecessor the new tail; otherwise the list pointer
                // would keep naming an unlinked node.
                if (g_LogListeners == listener)
                    g_LogListeners = previous;
            }
            listener->next = nullptr;
            return;
        }
        previous = previous->next;
    } while (previous != g_LogListeners);
}

void BroadcastToLogListeners(int type, const char* format, ...)
{
    // Held until the last listener returns, so a removal on another thread waits for the broadcast
    // to finish.
    ReentrantLock::AutoLock guard(g_LogListenersLock);
    if (g_LogListeners == nullptr)
        return;
    alignas(16) char stackBuffer[kLogStackBufferSize];
    char* text = nullptr;
    va_list arguments;
    va_start(arguments, format);
    const int count = FormatLine(stackBuffer, kLogStackBufferSize, text, format, arguments);
    va_end(arguments);
    if (count < 0)
        return;
    // The tail is the newest listener, so its successor is the first one added.
    LogListener* listener = g_LogListeners->next;
    do
    {
        listener->function(type, text, count);
        listener = listener->next;
    } while (listener != g_LogListeners->next);
    if (text != stackBuffer)
        AlignedFree(text);
}
