// Kernels not built yet, one line each. Their entry reports "<Name> is not built yet" through
// torvo_abort (type System.NotImplementedException) instead of pretending to work.
// Building a kernel: delete its line here and define it in a kernel source (see KernelBuild.h).
// Lines are grouped by family, so branches that build different families merge cleanly.

