// The operating system's half of the device layer: one file per platform
// implements these, and only dev.cpp calls them.
#ifndef GU_DEV_SYS_H
#define GU_DEV_SYS_H

#include <cstdint>

// Each returns false on failure and stores the system's error code in err.
bool sys_open(const char* path, intptr_t& h, uint32_t& err);
bool sys_control(intptr_t h, uint32_t code, void* in, uint32_t cbIn, void* out, uint32_t cbOut,
                 uint32_t& err);
void sys_close(intptr_t h);
uint32_t sys_err_name_too_long();
uint32_t sys_err_invalid_data();

#endif
