# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads, so
# std::thread and std::mutex work). Tests run under Wine through the emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORBELUNE_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORBELUNE_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORBELUNE_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ORBELUNE_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ORBELUNE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(ORBELUNE_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(ORBELUNE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORBELUNE_WINE})
endif()

# List the test cases when ctest runs, not at build time, so that building
# needs no Wine prefix.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# GCC 12 reports impossible overlaps inside std::basic_string copies at -O3
# (a known false positive of -Wrestrict); it would stop -Werror builds.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")
