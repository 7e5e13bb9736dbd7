// The device layer's system half on Windows: kernel32's device functions.
#include <windows.h>

#include "dev/dev_sys.h"

bool sys_open(const char* path, intptr_t& h, uint32_t& err) {
    HANDLE hDev = ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    // INVALID_HANDLE_VALUE is -1, the value dev_file uses for no handle, so a stored handle can't
    // be mistaken for a closed file.
    if (hDev == INVALID_HANDLE_VALUE) {
        err = ::GetLastError();
        return false;
    }
    h = reinterpret_cast<intptr_t>(hDev);
    return true;
}

bool sys_control(intptr_t h, uint32_t code, void* in, uint32_t cbIn, void* out, uint32_t cbOut,
                 uint32_t& err) {
    DWORD cbReturned = 0;
    // With no OVERLAPPED the call returns once the request is complete. Windows then requires the
    // byte count pointer, even though the count is dropped here.
    if (!::DeviceIoControl(reinterpret_cast<HANDLE>(h), code, in, cbIn, out, cbOut, &cbReturned, nullptr)) {
        err = ::GetLastError();
        return false;
    }
    return true;
}

void sys_close(intptr_t h) { ::CloseHandle(reinterpret_cast<HANDLE>(h)); }
uint32_t sys_err_name_too_long() { return ERROR_FILENAME_EXCED_RANGE; }
uint32_t sys_err_invalid_data() { return ERROR_INVALID_DATA; }
