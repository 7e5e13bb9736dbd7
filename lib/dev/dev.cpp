// The device layer: the in-process namespace first, then the system.
#include "dev/dev.h"

#include <cstring>

#include "dev/dev_sys.h"

namespace {

// A fixed table: serving allocates nothing, and the table is ready during
// static initialisation, where a simulator may serve its default bench.
struct served_path {
    char szPath[cDevPathMax + 1];
    dev_driver* pDrv;
};
constexpr int cServedMax = 32;
served_path aServed[cServedMax];
// Shared by the whole layer. Success doesn't clear it, so its value means something only right
// after a call that returned false.
uint32_t errLast = 0;

served_path* find(const char* path) {
    // A null driver marks a free slot. Withdrawing leaves gaps, so the whole table is scanned and
    // not just a leading run.
    for (served_path& s : aServed)
        if (s.pDrv && std::strcmp(s.szPath, path) == 0) return &s;
    return nullptr;
}

bool too_long(const char* path) { return std::strlen(path) > static_cast<std::size_t>(cDevPathMax); }

}  // namespace

dev_driver::~dev_driver() = default;

bool dev_open(const char* path, dev_file& f) {
    // Cleared first, so every failure below leaves f closed. An open f would lose its driver or
    // handle here; close it before reuse.
    f = dev_file{};
    if (too_long(path)) {
        errLast = dev_err_name_too_long();
        return false;
    }
    // A served path hides a system device of the same name, and a driver's refusal is final: the
    // system isn't tried next.
    if (served_path* s = find(path)) {
        uint32_t err = s->pDrv->dev_open();
        if (err != 0) {
            errLast = err;
            return false;
        }
        f.pDrv = s->pDrv;
        return true;
    }
    intptr_t h = -1;
    if (!sys_open(path, h, errLast)) return false;
    f.hSys = h;
    return true;
}

bool dev_note_error(uint32_t err) {
    errLast = err;
    return false;
}

bool dev_control_system(dev_file& f, uint32_t code, void* in, uint32_t cbIn, void* out, uint32_t cbOut) {
    // No endless recursion: dev_control comes back here only when pDrv is null.
    if (f.pDrv) return dev_control(f, code, in, cbIn, out, cbOut);
    if (f.hSys == -1) {
        errLast = dev_err_invalid_data();
        return false;
    }
    return sys_control(f.hSys, code, in, cbIn, out, cbOut, errLast);
}

void dev_close(dev_file& f) {
    if (f.pDrv)
        f.pDrv->dev_close();
    else if (f.hSys != -1)
        sys_close(f.hSys);
    f = dev_file{};
}

uint32_t dev_last_error() { return errLast; }
uint32_t dev_err_name_too_long() { return sys_err_name_too_long(); }
uint32_t dev_err_invalid_data() { return sys_err_invalid_data(); }

bool dev_serve(const char* path, dev_driver* drv) {
    // The length check makes the strcpy below fit, and refusing duplicates lets dev_withdraw clear
    // a single slot.
    if (!drv || too_long(path) || find(path)) return false;
    for (served_path& s : aServed) {
        if (!s.pDrv) {
            std::strcpy(s.szPath, path);
            s.pDrv = drv;
            return true;
        }
    }
    return false;
}

void dev_withdraw(const char* path) {
    if (served_path* s = find(path)) *s = served_path{};
}

dev_driver* dev_served(const char* path) {
    served_path* s = find(path);
    return s ? s->pDrv : nullptr;
}

dev_serving::dev_serving(const char* path, dev_driver* drv) : szPath{}, fOk(dev_serve(path, drv)) {
    if (fOk) std::strcpy(szPath, path);
}

dev_serving::~dev_serving() {
    // A refused object must not withdraw, since the path may belong to another driver.
    if (fOk) dev_withdraw(szPath);
}
