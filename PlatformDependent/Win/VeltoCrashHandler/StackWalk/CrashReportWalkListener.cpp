/*
 * Builds the thread list of a crash report from the events of a stack walk. Frames gather in a
 * Thread held by the listener, and OnEndThread copies it into the report, so a thread whose end
 * event never comes is absent there. Frames that arrive while no thread is open are dropped.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/CrashReportWalkListener.h"

#include "Core/PathNameUtility.h"
#include "Runtime/VirtualFileSystem/LocalFileHandler.h"
#include "Runtime/VirtualFileSystem/VirtualFileSystem.h"

#include <cstring>

namespace
{
// The walk listener's threads and their frames carry their own label.
constexpr MemoryLabel kMemWalkedThread{113};

EngineString MakeUserCodeFolder()
{
    // The view need not be NUL-terminated, so it is copied by length. The slashes are turned so
    // that the folder can be found in image paths written with backslashes.
    const StringView folder = GetGrandparentPath(GetVirtualFileSystem()->GetLocalHandler()->GetExecutableFolder());
    EngineString out(folder.data(), folder.size(), kMemString);
    char* text = out.data_writable();
    for (uint64_t i = 0; i < out.size(); ++i)
    {
        if (text[i] == '/')
            text[i] = '\\';
    }
    return out;
}

StackFrame MakeFrame(const CallstackEntry& entry)
{
    StackFrame frame;
    if (entry.managed != 0)
    {
        // A managed frame is known by its description alone.
        frame.managed = true;
        frame.managed_frame_desc = entry.symbolName;
        return frame;
    }
    frame.image_uuid = entry.debugId;
    frame.image_name = entry.moduleName;
    frame.image_base_address = entry.baseOfImage;
    frame.pdb_name = entry.pdbPath;
    frame.absolute_pc = entry.address;
    // With the base at 0x140000000, an address of 0x140001234 gives 0x1234. Outside every module
    // the base is 0 and the full address remains.
    frame.relative_pc = entry.address - entry.baseOfImage; // wraps when the base lies above
    return frame;
}
} // namespace

CrashReportWalkListener::CrashReportWalkListener(CrashReport* report) : m_Report(report), m_UserCodeFolder(kMemString)
{
    if (m_Report == nullptr)
        return;
    m_Report->has_native_crash = true;
    if (m_Report->is_editor)
        m_UserCodeFolder = MakeUserCodeFolder();
}

CrashReportWalkListener::~CrashReportWalkListener() = default;

void CrashReportWalkListener::OnBeginThread(uint32_t index, const EngineString& name, bool crashed)
{
    // A begin event while a thread is still open is ignored, and the frames that follow go to the
    // open thread.
    if (m_Report == nullptr || m_OpenThread != nullptr)
        return;
    m_OpenThread = std::make_unique<Thread>(kMemWalkedThread, kMemWalkedThread);
    m_OpenThread->number = index;
    m_OpenThread->name = name;
    m_OpenThread->crashed = crashed;
}

void CrashReportWalkListener::OnCallstackEntry(FrameEventKind kind, const CallstackEntry& entry)
{
    if (m_OpenThread == nullptr)
        return;
    StackFrame frame = MakeFrame(entry);
    // Set here and not in MakeFrame, which returns early for managed frames. The search is
    // case-sensitive and accepts the folder anywhere in the path.
    frame.in_user_folder = m_UserCodeFolder.empty() || strstr(entry.loadedImageName, m_UserCodeFolder.c_str());
    if (m_OpenThread->frames.size() < kMaxFramesPerThread)
        m_OpenThread->frames.push_back(std::move(frame));
}

void CrashReportWalkListener::OnEndThread()
{
    if (m_Report == nullptr || m_OpenThread == nullptr)
        return;
    dynamic_array<Thread>& threads = m_Report->native_crash.threads;
    if (threads.size() < kMaxThreads)
        threads.push_back(*m_OpenThread);
    // Closed even when the report was full, so that the next begin event can open a thread.
    m_OpenThread.reset();
}
