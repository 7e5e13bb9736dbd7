// The device layer's system half on POSIX: open(2) and ioctl(2).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "dev/dev_sys.h"

bool sys_open(const char* path, intptr_t& h, uint32_t& err) {
    // Neither read nor write access is wanted; O_RDONLY is the closest POSIX asks for.
    int fd = ::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        err = static_cast<uint32_t>(errno);
        return false;
    }
    h = fd;
    return true;
}

bool sys_control(intptr_t h, uint32_t code, void* in, uint32_t, void*, uint32_t, uint32_t& err) {
    // The driver reads and writes the block in place, so in and out are one buffer.
    if (::ioctl(static_cast<int>(h), static_cast<unsigned long>(code), in) < 0) {
        err = static_cast<uint32_t>(errno);
        return false;
    }
    return true;
}

void sys_close(intptr_t h) { ::close(static_cast<int>(h)); }
uint32_t sys_err_name_too_long() { return ENAMETOOLONG; }
uint32_t sys_err_invalid_data() { return EBADMSG; }
