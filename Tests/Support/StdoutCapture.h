#pragma once

#include <string>

// Sends this process's standard output into a temporary file until Finish, which restores it and
// returns what was written.
class StdoutCapture
{
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    bool IsActive() const { return m_SavedFd >= 0; }
    std::string Finish();

private:
    std::wstring m_Path;
    int m_SavedFd = -1;
};
