/*
 * Builds the crash-metrics data in two parallel copies, one with hashed names and one with plain
 * ones. SetException must come first, as it creates the thread entry that frames are added to.
 * OnBeginThread then opens collection for the crashed thread, OnCallstackEntry adds its frames and
 * the modules they refer to, and OnEndThread closes it. Both copies grow in step, so one module
 * index is valid in either.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/QVRCrashDetails.h"

#include "Core/LogOutput.h"
#include "CrashReporting/CiJobId.h"
#include "PlatformDependent/Win/CrashReporting/CrashMetricsBuilders.h"

#include <windows.h>

#include <chrono>
#include <cstring>

namespace
{
constexpr MemoryLabel kMemModuleKeys{9};

// SetException copies this many raw bytes into an EXCEPTION_RECORD, so a difference in size must
// stop the build.
static_assert(sizeof(EXCEPTION_RECORD) == kExceptionRecordSize);

uint64_t CurrentUnixMilliseconds()
{
    // The run time's clock counts 100-nanosecond units since 1970.
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    const auto ticks = std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch());
    // 10000 units of 100 ns make one millisecond: 10,000,000 units (one second) become 1000. A
    // remainder is dropped.
    return uint64_t(ticks.count()) / 10000;
}

// A module without a CodeView record still gets a debug id from the symbol engine, formed from a
// zero GUID and age: all "0". Every such module would share it, so it identifies none of them.
bool IdentifiesModule(const char* debugId)
{
    if (debugId[0] == '\0')
        return false;
    for (const char* c = debugId; *c != '\0'; ++c)
    {
        if (*c != '0')
            return true;
    }
    return false;
}

// The debug id, else the managed image path, else the module name.
const char* ModuleKey(const CallstackEntry& entry)
{
    // An all-zero id falls through to the path or name, so two modules without debug records stay
    // separate entries.
    if (IdentifiesModule(entry.debugId))
        return entry.debugId;
    if (entry.managedImagePath[0] != '\0')
        return entry.managedImagePath;
    return entry.moduleName;
}
} // namespace

QVRCrashDetails::QVRCrashDetails() : m_NameHasher(OpenNameHasher()), m_ModuleKeys(kMemModuleKeys)
{
    m_Data.timestamp = CurrentUnixMilliseconds();
    m_Data.ci.job_id = GetCiJobId();
    m_Data.arch = "x86_64";
}

QVRCrashDetails::~QVRCrashDetails() = default;

const NameHasher* QVRCrashDetails::HashedCopyHasher() const
{
    static const NameHasher kWithoutHandle;
    return m_NameHasher != nullptr ? m_NameHasher.get() : &kWithoutHandle;
}

void QVRCrashDetails::SetException(const SharedCrashData& record)
{
    m_Collecting = false;
    m_CrashingThreadId = record.crashingThreadId;
    EXCEPTION_RECORD exception;
    // Copies the stored bytes into a properly typed and aligned local before its fields are read.
    memcpy(&exception, record.exceptionRecord, sizeof(exception));
    ThreadInfoData thread;
    thread.thread_id = m_CrashingThreadId;
    thread.exception_code = uint64_t(uint32_t(exception.ExceptionCode));
    thread.exception_flags = 0;
    thread.exception_address = uint64_t(reinterpret_cast<uintptr_t>(exception.ExceptionAddress));
    m_Data.hashed_threads.push_back(thread);
    m_Data.plain_threads.push_back(thread);
}

void QVRCrashDetails::OnBeginThread(uint32_t index, const EngineString& name, bool crashed)
{
    // Other threads leave the flag alone; it is OnEndThread that clears it, so their frames are
    // skipped.
    if (crashed)
        m_Collecting = true;
}

void QVRCrashDetails::OnEndThread()
{
    m_Collecting = false;
}

void QVRCrashDetails::OnCallstackEntry(FrameEventKind kind, const CallstackEntry& entry)
{
    // Without the entries SetException makes there is no stack trace to add to.
    if (!m_Collecting || m_Data.hashed_threads.empty() || m_Data.plain_threads.empty())
        return;
    const StringView key(ModuleKey(entry));
    // Such a frame is dropped from both stack traces, since it has no module to point to.
    if (key.empty())
    {
        LogPrintf("WARNING: QVRCrashDetails::OnCallstackEntry: No valid key for entry: %p\n",
                  reinterpret_cast<void*>(uintptr_t(entry.baseOfImage)));
        return;
    }
    uint64_t index = 0;
    auto found = m_ModuleKeys.find(key);
    if (found != m_ModuleKeys.end())
    {
        index = found->second;
    }
    else
    {
        // The next free position, taken before the push. Frames from modules A, B, A get the
        // indices 0, 1, 0 and leave two module entries.
        index = m_Data.hashed_modules.size();
        m_Data.hashed_modules.push_back(BuildModuleData(entry, HashedCopyHasher(), index));
        m_Data.plain_modules.push_back(BuildModuleData(entry, nullptr, index));
        m_ModuleKeys.insert(key, index);
    }
    // Entry 0 is the crashing thread that SetException added.
    m_Data.hashed_threads[0].stacktrace.push_back(BuildStackFrameData(entry, uint32_t(index), HashedCopyHasher()));
    m_Data.plain_threads[0].stacktrace.push_back(BuildStackFrameData(entry, uint32_t(index), nullptr));
}
