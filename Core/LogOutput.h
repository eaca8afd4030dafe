#pragma once

#include <cstdarg>
#include <cstdio>

// Log types passed with every line.
constexpr int kLogTypeError = 0;
constexpr int kLogTypePlain = 5;

// The one installable sink. It sees every line first; returning true lets the line go on to
// standard output as well.
using LogOutputCallback = bool (*)(int type, const char* text, int length);

// Installed and removed on the main thread while no other thread logs.
void SetLogOutputCallback(LogOutputCallback callback);
LogOutputCallback GetLogOutputCallback();

// Null until the first line reaches standard output; never closed.
FILE* GetLogStream();

// The text is the caller's, unchanged: no prefix, time stamp, level or newline is added. A
// format the run time rejects outputs nothing.
void LogPrintf(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
void LogPrintfType(int type, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
void LogPrintfV(int type, const char* format, va_list arguments) __attribute__((format(gnu_printf, 2, 0)));

// Lines of this many bytes, terminator included, are formatted without touching the heap.
constexpr int kLogStackBufferSize = 1999;

struct LogListener
{
    LogListener* next; // circular; guarded by the listeners' lock
    void (*function)(int type, const char* text, int length);
};

void AddLogListener(LogListener* listener);
void RemoveLogListener(LogListener* listener);
void BroadcastToLogListeners(int type, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
