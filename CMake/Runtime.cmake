# The core runtime linked into the crash handler: every source file under its
# folders goes into VeltoRuntime, and every *Tests.cpp under the mirrored test folders into one
# test program per top folder (CoreTests, RuntimeTests, ModulesTests, ...).

set(velto_runtime_dirs Core Runtime Modules External/pelorin PlatformDependent/Win/Modules)

set(velto_runtime_globs)
foreach(dir IN LISTS velto_runtime_dirs)
  list(APPEND velto_runtime_globs ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
endforeach()
file(GLOB_RECURSE velto_runtime_sources CONFIGURE_DEPENDS ${velto_runtime_globs})

add_library(VeltoRuntime STATIC ${velto_runtime_sources})
target_include_directories(VeltoRuntime PUBLIC ${CMAKE_SOURCE_DIR})
# mimalloc's objects live in the same archive as the page layer and the set-up they call; a
# program links them as soon as it refers to the set-up (MimallocSetup.h).
target_sources(VeltoRuntime PRIVATE $<TARGET_OBJECTS:mimalloc>)
target_include_directories(VeltoRuntime SYSTEM PUBLIC ${velto_mimalloc_include})
target_link_libraries(VeltoRuntime PUBLIC rapidjson xxhash ZLIB::ZLIB mbedcrypto_digest
                      shell32 shlwapi ole32 uuid synchronization advapi32)

# Fixtures shared by the Windows tests.
file(GLOB velto_test_support_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Tests/Support/*.cpp)
add_library(VeltoTestSupport STATIC ${velto_test_support_sources})
target_link_libraries(VeltoTestSupport PUBLIC VeltoRuntime FrameBytesLib GTest::gtest)

velto_add_test(HarnessTests SOURCES ${CMAKE_SOURCE_DIR}/Tests/Harness/HarnessTests.cpp
               LIBS rapidjson xxhash ZLIB::ZLIB mbedcrypto_digest)

foreach(dir IN LISTS velto_runtime_dirs)
  file(GLOB_RECURSE velto_dir_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Tests/${dir}/*Tests.cpp)
  string(REGEX REPLACE "[/]" "" velto_test_name "${dir}")
  velto_add_test(${velto_test_name}Tests SOURCES ${velto_dir_tests} LIBS VeltoRuntime VeltoTestSupport)
endforeach()
