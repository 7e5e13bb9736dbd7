# Cross toolchain for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(GU_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# Tests and test discovery run the programs under Wine when it is installed.
find_program(GU_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_CMAKE_FIND_ROOT_PATH)
if(GU_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${GU_WINE64})
endif()
