# Shared part of the mingw-w64 cross toolchains; the per-target files set GU_MINGW_TRIPLE first.
set(CMAKE_SYSTEM_NAME Windows)

# The posix-threads variant carries std::thread and std::mutex, which
# GoogleTest needs; the plain name is the fallback where only one is present.
find_program(GU_MINGW_CXX NAMES ${GU_MINGW_TRIPLE}-g++-posix ${GU_MINGW_TRIPLE}-g++ REQUIRED)
find_program(GU_MINGW_CC NAMES ${GU_MINGW_TRIPLE}-gcc-posix ${GU_MINGW_TRIPLE}-gcc)
find_program(GU_MINGW_RC NAMES ${GU_MINGW_TRIPLE}-windres)
set(CMAKE_CXX_COMPILER ${GU_MINGW_CXX})
if(GU_MINGW_CC)
  set(CMAKE_C_COMPILER ${GU_MINGW_CC})
endif()
if(GU_MINGW_RC)
  set(CMAKE_RC_COMPILER ${GU_MINGW_RC})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${GU_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Fully static programs: Wine, or a user's machine, needs no mingw DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# No GoogleTest package exists for this target: build it from Debian's sources.
set(GU_GTEST_FROM_SOURCE ON CACHE BOOL "Build GoogleTest from its sources")
