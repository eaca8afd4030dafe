/*
 * Records what a stack walk reports, so that a test can inspect it afterwards. Each override
 * stores its data in a public field and then calls Note, which adds a tagged line to a log that
 * several listeners may share. The fields are kept apart by kind, so the order between different
 * kinds of event shows only in that log. The log belongs to the caller and has to outlive the last
 * event.
 */
#pragma once

#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/StackWalkListener.h"

#include <cstdint>
#include <string>
#include <vector>

// A listener that keeps a copy of every event, for the walker's tests. An optional shared log
// receives "<name>:<event>" for each event, so that the order across listeners can be checked.
class RecordingWalkListener final : public StackWalkListener
{
public:
    // Holds the texts as its own strings, so a frame stays readable once the callback has
    // returned.
    struct Frame
    {
        FrameEventKind kind;
        uint64_t address;
        std::string symbolName;
        std::string moduleName;
        std::string lineFileName;
        uint32_t lineNumber;
        uint64_t baseOfImage;
        std::string loadedImageName;
        uint32_t managed;
        std::string debugId;
        std::string pdbPath;
        std::string managedImagePath;
        // Keeps only whether a type text was given, not the text itself.
        bool hasSymbolTypeText;
    };
    struct Error
    {
        std::string function;
        std::string text;
        uint64_t address;
    };

    explicit RecordingWalkListener(std::string name = "", std::vector<std::string>* order = nullptr)
        : m_Name(std::move(name)),
          m_Order(order)
    {
    }

    void OnDbgHelpError(const char* function, const char* text, uint64_t address) override
    {
        errors.push_back(Error{function, text, address});
        Note("error");
    }
    void OnOutput(const char* text) override
    {
        output += text;
        Note("output");
    }
    void OnCallstackEntry(FrameEventKind kind, const CallstackEntry& entry) override
    {
        // Filled by position, so the values must stay in the order of Frame's declarations.
        frames.push_back(Frame{kind, entry.address, entry.symbolName, entry.moduleName, entry.lineFileName,
                               entry.lineNumber, entry.baseOfImage, entry.loadedImageName, entry.managed, entry.debugId,
                               entry.pdbPath, entry.managedImagePath, entry.symbolTypeText != nullptr});
        // The kind's number is part of the event: a kind with value 1 is logged as "frame1".
        Note("frame" + std::to_string(uint32_t(kind)));
    }
    void OnBeginThread(uint32_t index, const EngineString& name, bool crashed) override
    {
        // Index 3, name "Worker" and a crash give "3 Worker crashed".
        begins.push_back(std::to_string(index) + " " + name.c_str() + (crashed ? " crashed" : ""));
        Note("begin");
    }
    void OnEndThread() override
    {
        ++ends;
        Note("end");
    }

    // Leaves the shared log alone, so its earlier events stay in place.
    void Clear()
    {
        frames.clear();
        errors.clear();
        output.clear();
        begins.clear();
        ends = 0;
    }
    // How many frames carry a symbol name that contains the text.
    size_t CountFrames(const char* symbol) const
    {
        size_t count = 0;
        for (const Frame& frame : frames)
            count += frame.symbolName.find(symbol) != std::string::npos ? 1 : 0;
        return count;
    }

    std::vector<Frame> frames;
    std::vector<Error> errors;
    std::string output;
    std::vector<std::string> begins;
    int ends = 0;

private:
    // Does nothing without a shared log. With an empty name the event starts with the colon, as in
    // ":end".
    void Note(const std::string& event)
    {
        if (m_Order != nullptr)
            m_Order->push_back(m_Name + ":" + event);
    }

    std::string m_Name;
    std::vector<std::string>* m_Order;
};
