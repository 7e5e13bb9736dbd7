# Native 32-bit Linux build with the host compiler and g++-multilib (-m32).
# No system name is set: the host runs the programs itself, so CMake treats
# this as a native build and tests are discovered as usual.
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)

# Debian's GoogleTest package is 64-bit only: build it from its sources.
set(GU_GTEST_FROM_SOURCE ON CACHE BOOL "Build GoogleTest from its sources")
