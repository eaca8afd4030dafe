// The dispatchers: one indirect jump through the kernel's KernelEntryTable slot, so every
// argument (registers, stack, widths) and the result pass through untouched whatever the
// signature. No checks: torvo.initialize is a precondition of every call.
#include "JobKernels/Frame/KernelTable.h"

namespace jobkernels
{

constinit KernelEntryTable g_KernelEntryTable = {};

#ifdef __ELF__
#define JOBKERNELS_DISPATCHER_TYPE(symbol) ".type " symbol ", @function\n"
#define JOBKERNELS_DISPATCHER_SIZE(symbol) ".size " symbol ", . - " symbol "\n"
__asm__(".hidden g_KernelEntryTable\n");
#else
#define JOBKERNELS_DISPATCHER_TYPE(symbol)
#define JOBKERNELS_DISPATCHER_SIZE(symbol)
#endif

// The hash label is the exported name; the second label lets in-process code call it, since a
// name that begins with a digit cannot be referenced from compiled code.
#define JOBKERNEL(k, hash, name, kind, functions, statics, signature)                                                  \
    __asm__(".text\n"                                                                                                  \
            ".p2align 4\n"                                                                                             \
            ".globl \"" hash "\"\n"                                                                                    \
            ".globl JobKernelsDispatch_" #name "\n" JOBKERNELS_DISPATCHER_TYPE(                                        \
                "JobKernelsDispatch_" #name) "\"" hash "\":\n"                                                         \
                                             "JobKernelsDispatch_" #name ":\n"                                         \
                                             "\tjmp *g_KernelEntryTable+8*" #k                                         \
                                             "(%rip)\n" JOBKERNELS_DISPATCHER_SIZE("JobKernelsDispatch_" #name));
#include "JobKernels/Frame/KernelTable.def"
#undef JOBKERNEL

} // namespace jobkernels
