# Checks jobkernels.dll as a host would find it: AddressOfEntryPoint 0, no TLS callbacks, no
# imported library, torvo.initialize and five exports per kernel of the table, base relocations.
# Run with -DOBJDUMP=<objdump> -DDLL=<path> -DKERNEL_TABLE=<JobKernels/Frame/KernelTable.def>.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed: ${status}")
endif()

string(REGEX MATCH "AddressOfEntryPoint[ \t]+([0-9a-fA-F]+)" entry "${dump}")
if(NOT entry OR NOT CMAKE_MATCH_1 MATCHES "^0+$")
  message(FATAL_ERROR "jobkernels.dll has an entry point: '${entry}'")
endif()

# Thread-local storage callbacks would run code at load time too.
if(NOT dump MATCHES "Entry 9 0+ 0+ Thread Storage Directory")
  message(FATAL_ERROR "jobkernels.dll has a thread-local storage directory")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]*" imports "${dump}")
if(imports)
  message(FATAL_ERROR "jobkernels.dll imports: ${imports}")
endif()

string(REGEX MATCH "\\[Name Pointer/Ordinal\\] Table[ \t]+([0-9a-fA-F]+)" names "${dump}")
if(NOT names)
  message(FATAL_ERROR "jobkernels.dll has no export table")
endif()
math(EXPR count "0x${CMAKE_MATCH_1}")
file(STRINGS ${KERNEL_TABLE} kernels REGEX "^JOBKERNEL\\(")
list(LENGTH kernels kernel_count)
math(EXPR expected "1 + 5 * ${kernel_count}")
if(NOT count EQUAL expected)
  message(FATAL_ERROR "jobkernels.dll exports ${count} names, not ${expected}")
endif()

# Its tables hold absolute addresses, so it must carry relocations to load at any base.
string(REGEX MATCH "Entry 5 0+ 0+ Base Relocation" no_relocs "${dump}")
if(no_relocs)
  message(FATAL_ERROR "jobkernels.dll has no base relocations")
endif()
message(STATUS "jobkernels.dll: no entry point, no imports, ${count} exports")
