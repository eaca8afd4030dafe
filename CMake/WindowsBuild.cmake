# Flags shared by every Windows binary: static run time (a program needs nothing beside it),
# DWARF-4 debug information that the symbol engine reads, C99 printf behaviour.
add_compile_options(-gdwarf-4 -O2 -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00
                        __USE_MINGW_ANSI_STDIO=1)
add_link_options(-static -static-libgcc -static-libstdc++)

# Every Windows program runs on the universal C run time (ucrtbase) rather than the old
# msvcrt.dll: the crash handler needs its abort behaviour call, and one program mixing both
# would share no stdio or heap between them. The compiler's default specs name msvcrt; a copy
# names ucrt instead, and _UCRT gives the headers' ucrt declarations.
execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpspecs OUTPUT_VARIABLE velto_specs RESULT_VARIABLE velto_specs_status)
if(NOT velto_specs_status EQUAL 0 OR NOT velto_specs MATCHES "-lmsvcrt")
  message(FATAL_ERROR "${CMAKE_C_COMPILER} -dumpspecs gave no C run time to replace")
endif()
string(REPLACE "-lmsvcrt" "-lucrt" velto_specs "${velto_specs}")
file(WRITE ${CMAKE_BINARY_DIR}/ucrt.specs "${velto_specs}")
add_compile_definitions(_UCRT)
add_link_options(-specs=${CMAKE_BINARY_DIR}/ucrt.specs)

# Programs (not the freestanding job library) also get the thread library's missing setjmp.
set(velto_setjmp_source ${CMAKE_SOURCE_DIR}/PlatformDependent/Win/Modules/NativeKernel/Source/Threads/WinpthreadSetjmp.S)
set(velto_setjmp_object ${CMAKE_BINARY_DIR}/WinpthreadSetjmp.obj)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${velto_setjmp_source})
execute_process(COMMAND ${CMAKE_C_COMPILER} -c ${velto_setjmp_source} -o ${velto_setjmp_object}
                RESULT_VARIABLE velto_setjmp_status)
if(NOT velto_setjmp_status EQUAL 0)
  message(FATAL_ERROR "Could not assemble ${velto_setjmp_source}")
endif()
add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:${velto_setjmp_object}>)
