/*
 * Adds the scripting runtime's knowledge to the native stack walk and passes the walk's events to
 * a listener. The constructor hooks the runtime's function tables into unwinding,
 * RegisterManagedCode announces the same code ranges to the symbol engine, and TryResolveFrame
 * names single frames. All three rest on the reader and do nothing managed when it is null, which
 * leaves a purely native walk.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/CrashStackWalker.h"

#include "Core/LogOutput.h"
#include "Core/Win32Utility.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/DbgHelpLock.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/PdbInfo.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/StackWalkListener.h"

#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/DbgHelpDeclarations.h"

#include <cstdio>
#include <cstring>

namespace
{
// Must not exceed CallstackEntry::kTextSize: TryResolveFrame gives the runtime this capacity for
// entry.moduleName, which it writes directly.
constexpr uint64_t kNameCapacity = 1024;

// Plain functions that fit the pointers in CodeRangeLookup; context is the reader that the
// constructor stores beside them.
const RUNTIME_FUNCTION* FindManagedEntry(void* context, uint64_t address)
{
    return static_cast<const OutOfProcessMono::RuntimeReader*>(context)->FindEntry(address);
}

uint64_t FindManagedBase(void* context, uint64_t address)
{
    return static_cast<const OutOfProcessMono::RuntimeReader*>(context)->FindTableBase(address);
}
} // namespace

CrashStackWalker::CrashStackWalker(HANDLE process, uint32_t options, int32_t maxRecursion,
                                   OutOfProcessMono::RuntimeReader* reader)
    : NativeStackWalker(process, options, maxRecursion),
      m_Reader(reader)
{
    // Threads of one game share most of their frames: each address is looked up once per crash.
    SetSymbolCacheEnabled(true);
    SetMemoryCacheEnabled(true);
    // The symbol engine may not call a registered function-entry callback while it unwinds, so
    // the walk's own routines consult the runtime's tables first.
    if (m_Reader != nullptr)
        SetCodeRangeLookup(CodeRangeLookup{&FindManagedEntry, &FindManagedBase, m_Reader});
}

CrashStackWalker::~CrashStackWalker() = default;

void CrashStackWalker::RegisterManagedCode()
{
    if (m_Reader == nullptr)
        return;
    // DbgHelp functions are not thread-safe, so the lock covers the whole registration.
    ReentrantLock::AutoLock hold(DbgHelpLock());
    for (const OutOfProcessMono::FunctionTable& table : m_Reader->GetTables())
    {
        // SymLoadModuleEx takes a 32-bit size, so a table's range must be shorter than 4 GiB. A
        // range from 0x10000 to 0x18000 gives 0x8000.
        const DWORD size = DWORD(table.end - table.begin);
        // Generated code has no image file, so the module is virtual and no symbols are looked
        // for. A range that fails is reported, and the loop goes on with the next.
        const DWORD64 base = SymLoadModuleEx(GetProcess(), nullptr, "Mono JIT Code", nullptr, table.begin, size,
                                             nullptr, SLMFLAG_VIRTUAL | SLMFLAG_NO_SYMBOLS);
        OutputFormatted(base != 0 ? "Loaded virtual Mono module at 0x%llx-0x%llx[%d].\r\n"
                                  : "Failed to load virtual Mono module at 0x%llx-0x%llx[%d].\r\n",
                        static_cast<unsigned long long>(table.begin), static_cast<unsigned long long>(table.end),
                        int(size));
    }
    // The reader's address is handed to the callback on each lookup, so the reader must stay alive
    // as long as the registration can be used.
    if (!SymRegisterFunctionEntryCallback64(GetProcess(), &OutOfProcessMono::LookupFunctionEntry,
                                            reinterpret_cast<ULONG64>(m_Reader)))
        OutputFormatted("Failed to register the managed symbol callback.\n");
}

void CrashStackWalker::OnCallstackEntry(FrameEventKind kind, CallstackEntry& entry)
{
    // The base class goes first because it may still alter the entry; the listener then gets the
    // finished record.
    NativeStackWalker::OnCallstackEntry(kind, entry);
    if (m_Listener != nullptr)
        m_Listener->OnCallstackEntry(kind, entry);
}

void CrashStackWalker::OnDbgHelpError(const char* function, uint32_t win32Error, uint64_t address)
{
    if (m_Listener == nullptr)
        return;
    EngineString text = GetWin32ErrorText(win32Error);
    // The system's sentence ends with "." and a line break; the break goes.
    const char* last = strrchr(text.c_str(), '.');
    // "Access is denied." has its dot at index 16 and is cut to 17 characters. Searching for the
    // last dot keeps all sentences of a longer text, and a text without one stays whole.
    if (last != nullptr)
        text.resize(uint64_t(last - text.c_str()) + 1);
    m_Listener->OnDbgHelpError(function, text.c_str(), address);
}

void CrashStackWalker::OnOutput(const char* text)
{
    if (m_Listener != nullptr)
        m_Listener->OnOutput(text);
}

int32_t CrashStackWalker::TryResolveFrame(uint64_t address, CallstackEntry& entry)
{
    // A result of 0 means the frame is not managed and leaves it to the symbol engine; 1 claims
    // it. The runtime is asked for names first, and its function tables decide when it has none.
    if (m_Reader == nullptr)
        return 0;
    char methodName[kNameCapacity] = {};
    char className[kNameCapacity] = {};
    char imagePath[kNameCapacity] = {};
    // The module name goes straight into the entry while the other texts land in locals, so each
    // path that rejects the runtime's answer has to clear entry.moduleName again.
    OutOfProcessMono::FrameDetailsRequest request{methodName,
                                                  kNameCapacity,
                                                  className,
                                                  kNameCapacity,
                                                  entry.moduleName,
                                                  kNameCapacity,
                                                  imagePath,
                                                  kNameCapacity,
                                                  -1,
                                                  0};
    bool named = false;
    if (m_Reader->GetRuntimeContext() != 0)
    {
        auto details = reinterpret_cast<OutOfProcessMono::GetFrameDetailsFunction>(
            reinterpret_cast<void*>(GetProcAddress(m_Reader->GetLibrary(), "mono_velto_oop_get_stack_frame_details")));
        // A library without this export leaves named false, and the tables below decide.
        if (details != nullptr)
            named = details(m_Reader->GetRuntimeContext(), address, &request) != 0;
        // The runtime reads a crashed process: its texts are terminated here whatever it wrote.
        methodName[kNameCapacity - 1] = '\0';
        className[kNameCapacity - 1] = '\0';
        imagePath[kNameCapacity - 1] = '\0';
        entry.moduleName[kNameCapacity - 1] = '\0';
    }
    if (!named)
    {
        // An address inside a table is generated code even if the runtime could not name it. Such
        // a frame is kept with filler names instead of being passed on as native.
        if (m_Reader->FindEntry(address) == nullptr)
        {
            entry.moduleName[0] = '\0';
            return 0;
        }
        // A failed call may have left partial texts; emptying them lets the fillers below take
        // their place, giving "<unknown class>.<unknown method>".
        methodName[0] = '\0';
        className[0] = '\0';
        imagePath[0] = '\0';
        entry.moduleName[0] = '\0';
    }

    if (methodName[0] == '\0')
        strcpy(methodName, "<unknown method>");
    if (className[0] == '\0')
        strcpy(className, "<unknown class>");
    if (entry.moduleName[0] == '\0')
        CopyCallstackText(entry.moduleName, "Mono JIT Code");
    // Class and method can each hold 1023 bytes, so the joined name may be cut at the field's end
    // in the middle of a character. The trim that follows removes such a remainder.
    snprintf(entry.symbolName, sizeof entry.symbolName, "%s.%s", className, methodName);
    TrimCallstackTextToWholeCodePoints(entry.symbolName);
    if (imagePath[0] != '\0')
    {
        CopyCallstackText(entry.managedImagePath, imagePath);
        // Failing to read the PDB details costs only those two fields and a warning; the frame
        // still counts as managed.
        const PdbInfo pdb = ReadPdbInfo(EngineString(imagePath, kMemString));
        if (pdb.valid)
        {
            CopyCallstackText(entry.pdbPath, pdb.pdbPath.c_str());
            CopyCallstackText(entry.debugId, pdb.debugId.c_str());
        }
        else
            LogPrintf("WARNING:  Failed to resolve PDB info for %s\n", imagePath);
    }
    // CrashReportWalkListener tests this flag and then takes symbolName as the frame's
    // description, so the name has to be complete by now.
    entry.managed = 1;
    return 1;
}
