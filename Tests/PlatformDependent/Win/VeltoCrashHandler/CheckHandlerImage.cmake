# Checks the crash handler's imports: it runs on the universal C run time, whose abort() can be
# told to request a fault report at start-up, and never on the old msvcrt.dll, which lacks that
# call. Run with -DOBJDUMP=<objdump> -DEXE=<path>.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed: ${status}")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]*" imports "${dump}")
string(TOLOWER "${imports}" lowered)
if(lowered MATCHES "msvcrt")
  message(FATAL_ERROR "${EXE} imports the old C run time: ${imports}")
endif()
if(NOT lowered MATCHES "api-ms-win-crt-|ucrtbase")
  message(FATAL_ERROR "${EXE} imports no universal C run time: ${imports}")
endif()
if(NOT dump MATCHES "[ \t]_set_abort_behavior\n")
  message(FATAL_ERROR "${EXE} does not set the abort behaviour")
endif()
message(STATUS "${EXE}: universal C run time, abort behaviour set")
