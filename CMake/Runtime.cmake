# Subsystem 1, the core runtime linked into the crash handler.
velto_add_test(HarnessTests SOURCES ${CMAKE_SOURCE_DIR}/Tests/Harness/HarnessTests.cpp
               LIBS rapidjson xxhash ZLIB::ZLIB mbedcrypto_digest)
