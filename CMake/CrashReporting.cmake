# Subsystem 3, crash reports and upload: the portable records under CrashReporting and their
# Windows side under PlatformDependent/Win/CrashReporting go into VeltoCrashReporting, which the
# handler and the tests link.

file(GLOB_RECURSE velto_reporting_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/CrashReporting/*.cpp
     ${CMAKE_SOURCE_DIR}/PlatformDependent/Win/CrashReporting/*.cpp)
add_library(VeltoCrashReporting STATIC ${velto_reporting_sources})
target_include_directories(VeltoCrashReporting PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(VeltoCrashReporting PUBLIC VeltoRuntime wininet)

file(GLOB_RECURSE velto_reporting_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Tests/CrashReporting/*Tests.cpp
     ${CMAKE_SOURCE_DIR}/Tests/PlatformDependent/Win/CrashReporting/*Tests.cpp)
if(velto_reporting_tests)
  velto_add_test(CrashReportingTests SOURCES ${velto_reporting_tests} LIBS VeltoCrashReporting VeltoTestSupport)
  # The upload cases post to the loopback collector, which sits beside the test program.
  add_dependencies(CrashReportingTests LoopbackCollector)
endif()
