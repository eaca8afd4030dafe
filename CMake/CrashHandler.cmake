# The crash handler VeltoCrashHandler64: everything under PlatformDependent/Win/VeltoCrashHandler but the
# program entry goes into VeltoCrashHandlerLib, which the program and its tests link.

set(velto_handler_dir ${CMAKE_SOURCE_DIR}/PlatformDependent/Win/VeltoCrashHandler)
file(GLOB_RECURSE velto_handler_sources CONFIGURE_DEPENDS ${velto_handler_dir}/*.cpp)
list(REMOVE_ITEM velto_handler_sources ${velto_handler_dir}/CrashHandlerWindows.cpp
     ${velto_handler_dir}/DelayLoadFailure.cpp)

add_library(VeltoCrashHandlerLib STATIC ${velto_handler_sources})
target_include_directories(VeltoCrashHandlerLib PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(VeltoCrashHandlerLib PUBLIC VeltoRuntime VeltoCrashReporting shell32 ole32 psapi dbghelp
                      version comctl32 gdi32)

# A GUI-subsystem program with no main window; the resources carry its manifest, its icons and
# the progress dialog. Resources are not taken from a static library, so the tests that show
# the dialog link its script themselves.
set(velto_progress_resources ${velto_handler_dir}/Resources/ProgressWindow.rc)
add_executable(VeltoCrashHandler64 ${velto_handler_dir}/CrashHandlerWindows.cpp ${velto_handler_dir}/DelayLoadFailure.cpp
               ${velto_handler_dir}/Resources/VeltoCrashHandler.rc ${velto_progress_resources})
# CommandLineToArgvW is taken from shcore, which it lives in, so that start-up needs no shell32.
target_link_libraries(VeltoCrashHandler64 PRIVATE VeltoCrashHandlerLib shcore)
# The libraries that only a crash or an upload uses are imported on first use, so that a handler
# that only watches never loads them: delay-import libraries made from the lists in DelayImports
# stand in for the toolchain's import libraries of the same names, found first on the program's
# library path. DelayLoadFailure.cpp turns a library that cannot be loaded into a failure of
# the call that needed it. The CrashHandlerImage test pins what stays imported at start.
find_program(VELTO_DLLTOOL x86_64-w64-mingw32-dlltool REQUIRED)
set(velto_delay_dir ${CMAKE_BINARY_DIR}/DelayImports)
file(GLOB velto_delay_defs CONFIGURE_DEPENDS ${velto_handler_dir}/DelayImports/*.def)
set(velto_delay_libs)
foreach(def IN LISTS velto_delay_defs)
  get_filename_component(dll ${def} NAME_WE)
  set(lib ${velto_delay_dir}/lib${dll}.a)
  add_custom_command(OUTPUT ${lib}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${velto_delay_dir}
                     COMMAND ${VELTO_DLLTOOL} --input-def ${def} --dllname ${dll}.dll --output-delaylib ${lib}
                     DEPENDS ${def} VERBATIM)
  list(APPEND velto_delay_libs ${lib})
endforeach()
add_custom_target(VeltoDelayImports DEPENDS ${velto_delay_libs})
add_dependencies(VeltoCrashHandler64 VeltoDelayImports)
target_link_directories(VeltoCrashHandler64 BEFORE PRIVATE ${velto_delay_dir})
set_property(TARGET VeltoCrashHandler64 APPEND PROPERTY LINK_DEPENDS ${velto_delay_libs})
target_link_options(VeltoCrashHandler64 PRIVATE -mwindows -Wl,--file-alignment=4096)
# The handler ships without its own debug information, which the loader would otherwise read into
# the private memory of every watching handler; it stays beside the program for debugging
# ("VeltoCrashHandler64.debug", named by the program's debug link).
add_custom_command(TARGET VeltoCrashHandler64 POST_BUILD
                   COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:VeltoCrashHandler64>
                           $<TARGET_FILE_DIR:VeltoCrashHandler64>/VeltoCrashHandler64.debug
                   COMMAND ${CMAKE_OBJCOPY} --strip-debug
                           --add-gnu-debuglink=$<TARGET_FILE_DIR:VeltoCrashHandler64>/VeltoCrashHandler64.debug
                           $<TARGET_FILE:VeltoCrashHandler64>
                   VERBATIM)

file(GLOB velto_handler_tests CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/Tests/PlatformDependent/Win/VeltoCrashHandler/*Tests.cpp)
velto_add_test(CrashHandlerTests SOURCES ${velto_handler_tests} ${velto_progress_resources}
               LIBS VeltoCrashHandlerLib VeltoTestSupport)
# The end-to-end cases start these from the test's own folder.
add_dependencies(CrashHandlerTests VeltoCrashHandler64 SampleGame BugReporterStub LoopbackCollector)

# The stack walker's tests walk the sample game's fixture threads with the stand-in runtimes.
file(GLOB velto_stackwalk_tests CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/Tests/PlatformDependent/Win/VeltoCrashHandler/StackWalk/*Tests.cpp)
velto_add_test(StackWalkTests SOURCES ${velto_stackwalk_tests} LIBS VeltoCrashHandlerLib VeltoTestSupport)
add_dependencies(StackWalkTests SampleGame DbgHelpStandIn DbgHelpStandInFailingInit MonoStandIn MonoStandInNoInit
                 MonoStandInNoTables MonoStandInNoDetails MonoStandInUnreadable MonoStandInHugeCount
                 MonoStandInLoopingCursor MonoStandInEndlessCursor MonoStandInReversedRange MonoStandInFault
                 MonoStandInThrow MonoStandInUnterminated MonoStandInManyTables MonoStandInInitFault
                 MonoStandInTableFault)

# What the handler loads before any crash: its imports at start, the libraries it imports on first
# use, and an image that Wine maps rather than copies.
add_test(NAME CrashHandlerImage
         COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DEXE=$<TARGET_FILE:VeltoCrashHandler64>
                 "-DDELAY_DEFS=${velto_delay_defs}"
                 -P ${CMAKE_SOURCE_DIR}/Tests/PlatformDependent/Win/VeltoCrashHandler/CheckHandlerImage.cmake)
