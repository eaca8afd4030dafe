# Third-party code of the Windows build. Nothing here is committed: headers come from Debian's
# packages, and the source packages are fetched by Scripts/setup.sh into ThirdParty/src.

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# Header-only packages live in the host's /usr/include, which must not be on the cross
# compiler's search path as a whole; expose just their headers.
set(velto_host_include ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${velto_host_include})
file(CREATE_LINK /usr/include/rapidjson ${velto_host_include}/rapidjson SYMBOLIC)
file(CREATE_LINK /usr/include/xxhash.h ${velto_host_include}/xxhash.h SYMBOLIC)
add_library(rapidjson INTERFACE)
target_include_directories(rapidjson SYSTEM INTERFACE ${velto_host_include})
target_compile_definitions(rapidjson INTERFACE RAPIDJSON_HAS_STDSTRING=1)
add_library(xxhash INTERFACE)
target_include_directories(xxhash SYSTEM INTERFACE ${velto_host_include})
target_compile_definitions(xxhash INTERFACE XXH_INLINE_ALL)

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

file(GLOB velto_mbedtls_dir LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/ThirdParty/src/mbedtls-*)
if(NOT velto_mbedtls_dir)
  message(FATAL_ERROR "mbedtls sources missing: run Scripts/setup.sh")
endif()
# The digest functions only: MD5, SHA-1, SHA-224/256 and the generic digest layer over them.
set(velto_mbedtls_sources md.c md5.c sha1.c sha256.c sha512.c ripemd160.c platform.c platform_util.c)
list(TRANSFORM velto_mbedtls_sources PREPEND ${velto_mbedtls_dir}/library/)
add_library(mbedcrypto_digest STATIC ${velto_mbedtls_sources})
target_include_directories(mbedcrypto_digest SYSTEM PUBLIC ${velto_mbedtls_dir}/include)
target_compile_options(mbedcrypto_digest PRIVATE -w)

file(GLOB velto_mimalloc_dir LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/ThirdParty/src/mimalloc-*)
if(NOT velto_mimalloc_dir)
  message(FATAL_ERROR "mimalloc sources missing: run Scripts/setup.sh")
endif()
# Built as objects that go into VeltoRuntime, beside the page layer they call: the forced header
# sends mimalloc's operating-system memory calls there without touching its sources.
set(velto_mimalloc_include ${velto_mimalloc_dir}/include)
add_library(mimalloc OBJECT ${velto_mimalloc_dir}/src/static.c)
target_include_directories(mimalloc SYSTEM PUBLIC ${velto_mimalloc_include})
target_compile_options(
  mimalloc PRIVATE -w -include
  ${CMAKE_SOURCE_DIR}/PlatformDependent/Win/Modules/NativeKernel/Source/Allocator/MimallocOsRedirect.h)
