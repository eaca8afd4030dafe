# Crash reports and their upload: the portable records under CrashReporting and their
# Windows glue under PlatformDependent/Win/CrashReporting (GUIDs, BCrypt, the WinINet transport) go into
# VeltoCrashReporting, which the crash handler's library links. The collectors that listen to the
# stack walk live with the handler and are built into its library.

file(GLOB_RECURSE velto_reporting_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/CrashReporting/*.cpp
     ${CMAKE_SOURCE_DIR}/PlatformDependent/Win/CrashReporting/*.cpp)

add_library(VeltoCrashReporting STATIC ${velto_reporting_sources})
target_include_directories(VeltoCrashReporting PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(VeltoCrashReporting PUBLIC VeltoRuntime mbedcrypto_digest bcrypt ole32 wininet)

# The record tests, and the tests of the handler's crash-metrics collector and of the records
# filled by a real walk of the sample game. The report walk listener's own tests sit with the
# stack walker's.
file(GLOB_RECURSE velto_reporting_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Tests/CrashReporting/*Tests.cpp
     ${CMAKE_SOURCE_DIR}/Tests/PlatformDependent/Win/CrashReporting/*Tests.cpp
     ${CMAKE_SOURCE_DIR}/Tests/PlatformDependent/Win/VeltoCrashHandler/CrashReporting/*Tests.cpp)
if(velto_reporting_tests)
  velto_add_test(CrashReportingTests SOURCES ${velto_reporting_tests} LIBS VeltoCrashHandlerLib VeltoTestSupport crypt32)
  # The golden JSON files go beside the test program, where it finds them under Wine.
  file(GLOB velto_reporting_golden CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Tests/CrashReporting/Data/*)
  foreach(golden IN LISTS velto_reporting_golden)
    get_filename_component(golden_name ${golden} NAME)
    configure_file(${golden} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/CrashReportingData/${golden_name} COPYONLY)
  endforeach()
  # The real walk starts the sample game from the test's own folder; the upload cases post to
  # the loopback collector, which sits there too.
  add_dependencies(CrashReportingTests SampleGame LoopbackCollector)
endif()
