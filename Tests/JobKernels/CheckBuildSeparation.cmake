# Fails when the AVX2 and SSE2 builds of the kernels, or either of them and the baseline frame,
# define a function in common: the linker would keep one copy for both, and a
# processor without AVX2 could end up running AVX2 code. Run with -DNM=<nm> and the three
# object lists AVX2_OBJECTS, SSE2_OBJECTS, FRAME_OBJECTS.
cmake_minimum_required(VERSION 3.25)

function(defined_symbols objects out)
  execute_process(COMMAND ${NM} --defined-only ${objects} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${objects}")
  endif()
  string(REGEX MATCHALL "[0-9a-fA-F]+ [A-Za-z] [^\n]+" lines "${listing}")
  set(symbols)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[0-9a-fA-F]+ ([A-Za-z]) (.+)$" "\\1;\\2" fields "${line}")
    list(GET fields 0 kind)
    list(GET fields 1 name)
    # Only global code can be merged across objects; shared constant data is identical in every
    # build. Section and debug symbols are not code.
    if(NOT kind MATCHES "^[TW]$" OR name MATCHES "^\\." OR name MATCHES "^\\$")
      continue()
    endif()
    list(APPEND symbols "${name}")
  endforeach()
  list(REMOVE_DUPLICATES symbols)
  set(${out} "${symbols}" PARENT_SCOPE)
endfunction()

defined_symbols("${AVX2_OBJECTS}" avx2)
defined_symbols("${SSE2_OBJECTS}" sse2)
defined_symbols("${FRAME_OBJECTS}" frame)

set(shared)
foreach(symbol IN LISTS avx2)
  if(symbol IN_LIST sse2 OR symbol IN_LIST frame)
    list(APPEND shared "${symbol}")
  endif()
endforeach()
foreach(symbol IN LISTS sse2)
  if(symbol IN_LIST frame)
    list(APPEND shared "${symbol}")
  endif()
endforeach()
if(shared)
  list(JOIN shared "\n  " text)
  message(FATAL_ERROR "symbols defined by more than one build:\n  ${text}")
endif()
list(LENGTH avx2 n)
message(STATUS "the builds share no symbol (${n} global symbols per build)")
