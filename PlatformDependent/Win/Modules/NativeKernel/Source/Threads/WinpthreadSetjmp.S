# The static thread library that the compiler ships was built for msvcrt.dll and calls
# "_setjmp", which the universal C run time names "__intrinsic_setjmp". A tail jump keeps the
# caller's frame and return address, as setjmp needs.
    .text
    .globl _setjmp
_setjmp:
    jmp __intrinsic_setjmp
