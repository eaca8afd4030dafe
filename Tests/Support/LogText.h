#pragma once

#include "Tests/Support/FileSystemFixtures.h"

#include <optional>
#include <string>

// Everything logged since construction or the last Clear, as one text: a line that the code
// writes with several LogPrintf calls reads back whole.
class LogText
{
public:
    LogText() { m_Capture.emplace(); }
    void Clear()
    {
        m_Capture.reset();
        m_Capture.emplace();
    }
    std::string Text() const
    {
        std::string text;
        for (const std::string& line : m_Capture->Lines())
            text += line;
        return text;
    }

private:
    std::optional<LogCapture> m_Capture;
};
