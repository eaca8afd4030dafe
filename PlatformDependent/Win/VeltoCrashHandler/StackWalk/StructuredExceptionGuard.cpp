#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/StructuredExceptionGuard.h"

#include <windows.h>

#include <atomic>

extern "C"
{
    uint32_t VeltoGuardFrameCall(GuardedFunction function, void* context, uint32_t* code, uint32_t only);
    void VeltoGuardFrameRecover();
    EXCEPTION_DISPOSITION VeltoGuardFrameHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                                 DISPATCHER_CONTEXT* dispatch);
}

// The frame that CallWithStructuredExceptionGuard runs its function in. Its language handler is
// VeltoGuardFrameHandler; the handler finds the two words it needs at fixed places of this frame
// (the establisher frame is the stack pointer after the prologue):
//   [frame + 32]: uint32_t* that receives the exception code
//   [frame + 40]: uint32_t, the only code to catch, or 0
// A caught exception unwinds to VeltoGuardFrameRecover, which returns 2.
//
// uint32_t VeltoGuardFrameCall(bool (*function)(void*), void* context, uint32_t* code, uint32_t only)
// returns 0 or 1, the function's result, or 2 after a caught exception.
asm(R"(
    .text
    .globl VeltoGuardFrameCall
    .globl VeltoGuardFrameRecover
    .def VeltoGuardFrameCall; .scl 2; .type 32; .endef
    .seh_proc VeltoGuardFrameCall
VeltoGuardFrameCall:
    pushq %rbx
    .seh_pushreg %rbx
    pushq %rsi
    .seh_pushreg %rsi
    subq $56, %rsp
    .seh_stackalloc 56
    .seh_endprologue
    movq %r8, 32(%rsp)
    movl %r9d, 40(%rsp)
    movq %rcx, %rax
    movq %rdx, %rcx
    callq *%rax
    movzbl %al, %eax
    nop
VeltoGuardFrameDone:
    addq $56, %rsp
    popq %rsi
    popq %rbx
    retq
VeltoGuardFrameRecover:
    movl $2, %eax
    jmp VeltoGuardFrameDone
    .seh_handler VeltoGuardFrameHandler, @except
    .seh_endproc
)");

namespace
{
// The compiler runtime's own codes: a C++ throw, its unwind and a forced unwind. They belong to
// the C++ unwinder, which cannot hand over to a frame that is not its own.
constexpr DWORD kCompilerThrow = 0x20474343;
constexpr DWORD kCompilerUnwind = 0x21474343;
constexpr DWORD kCompilerForcedUnwind = 0x22474343;
constexpr uint32_t kRecovered = 2;

std::atomic<uint64_t> g_CaughtCount{0};
} // namespace

extern "C" EXCEPTION_DISPOSITION VeltoGuardFrameHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                                        DISPATCHER_CONTEXT* dispatch)
{
    if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0)
        return ExceptionContinueSearch;
    const DWORD code = record->ExceptionCode;
    if (code == kCompilerThrow || code == kCompilerUnwind || code == kCompilerForcedUnwind)
        return ExceptionContinueSearch;
    auto* words = static_cast<unsigned char*>(frame);
    const uint32_t only = *reinterpret_cast<uint32_t*>(words + 40);
    if (only != 0 && code != only)
        return ExceptionContinueSearch;
    uint32_t* codeOut = *reinterpret_cast<uint32_t**>(words + 32);
    *codeOut = code;
    g_CaughtCount.fetch_add(1, std::memory_order_relaxed);
    RtlUnwindEx(frame, reinterpret_cast<void*>(&VeltoGuardFrameRecover), record, nullptr, dispatch->ContextRecord,
                dispatch->HistoryTable);
    // RtlUnwindEx does not return to a frame it has unwound.
    return ExceptionContinueSearch;
}

bool CallWithStructuredExceptionGuard(GuardedFunction function, void* context, uint32_t onlyCode, bool& result,
                                      uint32_t& exceptionCode)
{
    exceptionCode = 0;
    const uint32_t outcome = VeltoGuardFrameCall(function, context, &exceptionCode, onlyCode);
    if (outcome == kRecovered)
    {
        result = false;
        return false;
    }
    result = outcome != 0;
    return true;
}

uint64_t GetCaughtStructuredExceptionCount()
{
    return g_CaughtCount.load(std::memory_order_relaxed);
}
