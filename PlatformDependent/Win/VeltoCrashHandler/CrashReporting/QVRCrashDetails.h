#pragma once

#include "Core/EngineString.h"
#include "Core/HashMap.h"
#include "CrashReporting/CrashDetailsData.h"
#include "PlatformDependent/Win/CrashReporting/NameHasher.h"
#include "PlatformDependent/Win/VeltoCrashHandler/SharedCrashData.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/StackWalkListener.h"

#include <cstdint>

// Gathers the crash-metrics record of one crash: its identity (set at construction), the
// exception from the crash record, and the crashing thread's frames with the modules they belong
// to, each kept twice, hashed and plain (modules numbered 0, 1, 2, ... in the order their first
// frame was seen; every frame names its module by that index).
//
// In the editor ProcessCrash adds it to the walk's listener list; frames are collected only
// between OnBeginThread of the crashing thread and OnEndThread, and only once SetException has
// made the thread entries. The owner reaches the record directly to add stages, errors, device
// information and the crash hash. Lives on ProcessCrash's stack; main thread only, frame events
// arrive under DbgHelpLock.
class QVRCrashDetails : public StackWalkListener
{
public:
    QVRCrashDetails();
    QVRCrashDetails(const QVRCrashDetails&) = delete;
    QVRCrashDetails& operator=(const QVRCrashDetails&) = delete;
    ~QVRCrashDetails();

    // Records the crashing thread and its exception as the one entry of both thread lists.
    void SetException(const SharedCrashData& record);

    void OnDbgHelpError(const char* function, const char* text, uint64_t address) override {}
    void OnOutput(const char* text) override {}
    void OnCallstackEntry(FrameEventKind kind, const CallstackEntry& entry) override;
    void OnBeginThread(uint32_t index, const EngineString& name, bool crashed) override;
    void OnEndThread() override;

    CrashDetailsData& GetData() { return m_Data; }
    const CrashDetailsData& GetData() const { return m_Data; }
    bool IsCollecting() const { return m_Collecting; }
    uint32_t GetCrashingThreadId() const { return m_CrashingThreadId; }

private:
    // The hasher for the hashed copies: never null, so a hashed copy can never come out plain.
    const NameHasher* HashedCopyHasher() const;

    CrashDetailsData m_Data;
    NameHasherHolder m_NameHasher; // its handle is null when BCrypt could not be opened
    bool m_Collecting = false;
    uint32_t m_CrashingThreadId = 0;
    HashMap<EngineString, uint64_t> m_ModuleKeys; // module key -> index in both module lists
};
