#pragma once

#include "Core/DynamicArray.h"
#include "Core/EngineString.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/CallstackEntry.h"

#include <cstdint>

// What the crash stack walker reports, in the order of the virtual slots below. Listeners are
// owned by whoever created them; the walker and the list only point to them, so the interface
// has no virtual destructor. All calls come from the main thread during crash processing; frame
// events and symbol-engine errors arrive while DbgHelpLock is held, so a listener takes no lock of
// its own and never calls back into the symbol engine.
class StackWalkListener
{
public:
    // A symbol-engine function or walker message, the system text of its error, the address.
    virtual void OnDbgHelpError(const char* function, const char* text, uint64_t address) = 0;
    // Every diagnostic line of the walker.
    virtual void OnOutput(const char* text) = 0;
    // One frame; the entry is valid for the length of the call.
    virtual void OnCallstackEntry(FrameEventKind kind, const CallstackEntry& entry) = 0;
    // Before each thread's walk: index counts the walked threads of the crash from 0, name is
    // "Thread <id>", crashed tells whether it is the crashing thread.
    virtual void OnBeginThread(uint32_t index, const EngineString& name, bool crashed) = 0;
    // After each thread's walk, whatever its outcome.
    virtual void OnEndThread() = 0;

protected:
    ~StackWalkListener() = default;
};

// Fans every event out to its listeners, first added first, with the same arguments. It adds
// nothing, filters nothing and stops at nothing. The listeners are not owned.
class StackWalkListenerList : public StackWalkListener
{
public:
    StackWalkListenerList() = default;
    StackWalkListenerList(const StackWalkListenerList&) = delete;
    StackWalkListenerList& operator=(const StackWalkListenerList&) = delete;

    void Add(StackWalkListener* listener) { m_Listeners.push_back(listener); }
    uint64_t GetCount() const { return m_Listeners.size(); }

    void OnDbgHelpError(const char* function, const char* text, uint64_t address) override
    {
        for (StackWalkListener* listener : m_Listeners)
            listener->OnDbgHelpError(function, text, address);
    }
    void OnOutput(const char* text) override
    {
        for (StackWalkListener* listener : m_Listeners)
            listener->OnOutput(text);
    }
    void OnCallstackEntry(FrameEventKind kind, const CallstackEntry& entry) override
    {
        for (StackWalkListener* listener : m_Listeners)
            listener->OnCallstackEntry(kind, entry);
    }
    void OnBeginThread(uint32_t index, const EngineString& name, bool crashed) override
    {
        for (StackWalkListener* listener : m_Listeners)
            listener->OnBeginThread(index, name, crashed);
    }
    void OnEndThread() override
    {
        for (StackWalkListener* listener : m_Listeners)
            listener->OnEndThread();
    }

private:
    dynamic_array<StackWalkListener*> m_Listeners; // not owned, in the order they were added
};
