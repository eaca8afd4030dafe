# Checks what VeltoCrashHandler64.exe costs every game before any crash, as the loader sees it:
# - the libraries imported at start are exactly those that start-up and watching call (kernel32,
#   the run time, advapi32, the synchronisation calls, ole32 for the COM set-up and shcore for
#   the command line); everything that only a crash or an upload uses is imported on first use;
# - each of those is still named by the image, as a library imported on first use;
# - sections are laid out on page boundaries in the file, so that Wine maps the image instead of
#   copying it into private memory.
# Run with -DOBJDUMP=<objdump> -DEXE=<path> -DDELAY_DEFS=<the .def files of the first-use imports>.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed: ${status}")
endif()

set(expected advapi32.dll api-ms-win-core-synch-l1-2-0.dll kernel32.dll msvcrt.dll ole32.dll shcore.dll)
string(REGEX MATCHALL "DLL Name: [^\n]*" lines "${dump}")
set(imports)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "DLL Name: *" "" name "${line}")
  string(STRIP "${name}" name)
  string(TOLOWER "${name}" name)
  list(APPEND imports ${name})
endforeach()
list(SORT imports)
if(NOT imports STREQUAL expected)
  message(FATAL_ERROR "VeltoCrashHandler64.exe imports at start: ${imports}\nexpected: ${expected}")
endif()

# The delay-import descriptors name their libraries as plain strings in the image.
file(STRINGS ${EXE} names REGEX "^[A-Za-z0-9_]+\\.dll$")
string(TOLOWER "${names}" names)
foreach(def IN LISTS DELAY_DEFS)
  get_filename_component(library ${def} NAME_WE)
  string(TOLOWER "${library}.dll" library)
  if(library IN_LIST imports)
    message(FATAL_ERROR "${library} is imported at start")
  endif()
  if(NOT library IN_LIST names)
    message(FATAL_ERROR "VeltoCrashHandler64.exe does not name ${library}, which it imports on first use")
  endif()
endforeach()

string(REGEX MATCH "FileAlignment[ \t]+([0-9a-fA-F]+)" alignment "${dump}")
if(NOT alignment OR NOT CMAKE_MATCH_1 MATCHES "^0*1000$")
  message(FATAL_ERROR "VeltoCrashHandler64.exe sections are not page-aligned in the file: '${alignment}'")
endif()

list(LENGTH DELAY_DEFS delayed)
message(STATUS "VeltoCrashHandler64.exe: imports at start ${imports}; ${delayed} libraries on first use")
