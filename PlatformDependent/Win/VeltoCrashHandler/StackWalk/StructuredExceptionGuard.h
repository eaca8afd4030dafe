#pragma once

#include <cstdint>

// GCC has no __try. This runs a function inside a frame of our own whose language handler is the
// last stop for structured exceptions raised below it (access violations, stack faults, the
// runtime's RaiseException): a handler nearer the fault, such as one inside the system's own
// libraries, still sees it first. A caught exception unwinds the stack back to the guard, which
// then returns false with the exception's code.
//
// C++ exceptions are not structured exceptions here: they are left to the unwinder of the
// compiler, so the function must not let one escape (a catch inside it turns it into a result).
// Frames between the fault and the guard may be left without their destructors having run; a
// caller that holds resources across the call releases them itself after a caught exception.
//
// onlyCode 0 catches every code but the compiler's own; any other value catches only that code.
using GuardedFunction = bool (*)(void* context);
bool CallWithStructuredExceptionGuard(GuardedFunction function, void* context, uint32_t onlyCode, bool& result,
                                      uint32_t& exceptionCode);

// Exceptions caught by every guard of the process since it started.
uint64_t GetCaughtStructuredExceptionCount();
