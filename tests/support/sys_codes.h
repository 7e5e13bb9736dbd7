// The operating system's error codes that a failed device open reports, named
// by cause, so tests state the cause and each platform supplies its number.
#ifndef GU_TEST_SYS_CODES_H
#define GU_TEST_SYS_CODES_H

#include <cstdint>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
constexpr uint32_t sys_err_no_file = ERROR_FILE_NOT_FOUND;
constexpr uint32_t sys_err_no_path = ERROR_PATH_NOT_FOUND;
// Windows names a path through a regular file a missing path.
constexpr uint32_t sys_err_not_dir = ERROR_PATH_NOT_FOUND;
#else
#include <cerrno>
constexpr uint32_t sys_err_no_file = ENOENT;
constexpr uint32_t sys_err_no_path = ENOENT;
constexpr uint32_t sys_err_not_dir = ENOTDIR;
#endif

#endif
