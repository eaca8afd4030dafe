#pragma once
// The patterns of the library's export names, spelled once: torvo.initialize, and per kernel of
// the table its dispatcher (the kernel's hash) and, per build, one externals and one statics
// initializer whose names end in the build's suffix. Macros only, so that every user builds
// its names as string literals: the export directives, the symbol names of the initializers
// and the table of kExportNames.

#define JOBKERNELS_INITIALIZE_EXPORT "torvo.initialize"
#define JOBKERNELS_DISPATCHER_EXPORT(hash) hash
#define JOBKERNELS_EXTERNALS_EXPORT(hash, suffix) JOBKERNELS_INITIALIZE_EXPORT ".externals." hash suffix
#define JOBKERNELS_STATICS_EXPORT(hash, suffix) JOBKERNELS_INITIALIZE_EXPORT ".statics." hash suffix

#define JOBKERNELS_SSE2_SUFFIX "_x64_sse2"
#define JOBKERNELS_AVX2_SUFFIX "_avx2"

// The suffix of a build, from the name of its namespace (avx2 or sse2).
#define JOBKERNELS_SUFFIX_OF_avx2 JOBKERNELS_AVX2_SUFFIX
#define JOBKERNELS_SUFFIX_OF_sse2 JOBKERNELS_SSE2_SUFFIX
#define JOBKERNELS_SUFFIX_OF_NAMESPACE(ns) JOBKERNELS_SUFFIX_OF_##ns
#define JOBKERNELS_SUFFIX_OF(ns) JOBKERNELS_SUFFIX_OF_NAMESPACE(ns)
