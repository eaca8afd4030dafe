#pragma once

#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/NativeStackWalker.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/OutOfProcessMono.h"

class StackWalkListener;

// The crash handler's walker: names managed frames through the scripting runtime before the
// symbol engine is asked, unwinds generated code through the runtime's function tables, and
// forwards every event to one listener. Without a listener, events go nowhere. Lives for one
// crash on the main thread.
class CrashStackWalker : public NativeStackWalker
{
public:
    static constexpr uint32_t kCrashOptions = 0x3F;
    static constexpr int32_t kCrashMaxRecursion = 1000;

    // reader: null when the runtime did not load; not owned, and its tables must not change while
    // the walker lives.
    CrashStackWalker(HANDLE process, uint32_t options, int32_t maxRecursion, OutOfProcessMono::RuntimeReader* reader);
    ~CrashStackWalker() override;

    // Not owned; attached once, before the first thread is walked.
    void SetListener(StackWalkListener* listener) { m_Listener = listener; }
    StackWalkListener* GetListener() const { return m_Listener; }
    OutOfProcessMono::RuntimeReader* GetRuntimeReader() const { return m_Reader; }

    // Registers each code range of the runtime's tables with the symbol engine as the virtual
    // module "Mono JIT Code" and the runtime's function-entry callback, reporting each step to
    // OnOutput. Call after the first LoadModules.
    void RegisterManagedCode();

    void OnCallstackEntry(FrameEventKind kind, CallstackEntry& entry) override;
    void OnDbgHelpError(const char* function, uint32_t win32Error, uint64_t address) override;
    void OnOutput(const char* text) override;
    int32_t TryResolveFrame(uint64_t address, CallstackEntry& entry) override;

private:
    OutOfProcessMono::RuntimeReader* m_Reader; // not owned
    StackWalkListener* m_Listener = nullptr;   // not owned
};
