/*
 * Swaps the descriptor beneath stdout for a temporary file, then puts the saved one back and reads
 * the file.
 */
#include "Tests/Support/StdoutCapture.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

StdoutCapture::StdoutCapture()
{
    wchar_t folder[MAX_PATH];
    wchar_t file[MAX_PATH];
    if (GetTempPathW(MAX_PATH, folder) == 0 || GetTempFileNameW(folder, L"out", 0, file) == 0)
        return;
    m_Path = file;
    const int fd = _wopen(file, _O_WRONLY | _O_TRUNC | _O_BINARY);
    if (fd < 0)
        return;
    // Text still buffered belongs to the old target, so it has to leave before the descriptor
    // changes.
    fflush(stdout);
    m_SavedFd = _dup(_fileno(stdout));
    _dup2(fd, _fileno(stdout));
    _close(fd);
}

StdoutCapture::~StdoutCapture()
{
    Finish();
    if (!m_Path.empty())
        DeleteFileW(m_Path.c_str());
}

// Returns an empty string when the capture never began or has already been finished.
std::string StdoutCapture::Finish()
{
    if (m_SavedFd < 0)
        return std::string();
    fflush(stdout);
    _dup2(m_SavedFd, _fileno(stdout));
    _close(m_SavedFd);
    m_SavedFd = -1;
    std::string contents;
    FILE* file = _wfopen(m_Path.c_str(), L"rb");
    if (file == nullptr)
        return contents;
    char buffer[4096];
    size_t read;
    while ((read = fread(buffer, 1, sizeof buffer, file)) > 0)
        contents.append(buffer, read);
    fclose(file);
    return contents;
}
