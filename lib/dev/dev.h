// The device services the kernel channel needs of the operating system:
// open by path, synchronous control request, close, last error code. It also
// serves an in-process namespace, where a path reaches a driver object of
// the program's own (a simulator, a test's fake) instead of the system.
#ifndef GU_DEV_H
#define GU_DEV_H

#include <cstdint>

// A driver served in-process. Calls arrive on the caller's thread and block
// until the driver returns; the driver reads and writes the caller's memory
// through the pointers it is given.
class dev_driver {
public:
    virtual ~dev_driver();
    // An open of the served path; return 0, or a system error code to refuse.
    virtual uint32_t dev_open() { return 0; }
    // A control request; return 0 on success, or a system error code.
    virtual uint32_t dev_control(uint32_t code, void* in, uint32_t cbIn, void* out, uint32_t cbOut) = 0;
    virtual void dev_close() {}
};

// An open device: a served driver, or a system handle.
struct dev_file {
    dev_driver* pDrv = nullptr;
    intptr_t hSys = -1;
    bool is_open() const { return pDrv != nullptr || hSys != -1; }
};

// Opens path with no read or write access, shared for reading and writing,
// existing devices only. False on failure; dev_last_error tells why.
bool dev_open(const char* path, dev_file& f);
// Records err as the last error and returns false.
bool dev_note_error(uint32_t err);
// The system half of dev_control.
bool dev_control_system(dev_file& f, uint32_t code, void* in, uint32_t cbIn, void* out, uint32_t cbOut);
// Issues one synchronous control request, in and out buffers as given. A
// served driver is called here, in line: every request of the controller
// comes this way.
inline bool dev_control(dev_file& f, uint32_t code, void* in, uint32_t cbIn, void* out, uint32_t cbOut) {
    if (!f.pDrv) return dev_control_system(f, code, in, cbIn, out, cbOut);
    const uint32_t err = f.pDrv->dev_control(code, in, cbIn, out, cbOut);
    return err == 0 || dev_note_error(err);
}
// Closes an open device and marks it closed; a closed one is left alone.
void dev_close(dev_file& f);
// The error code of the last failed call above.
uint32_t dev_last_error();

// The platform's codes for a name that is too long and for invalid data.
uint32_t dev_err_name_too_long();
uint32_t dev_err_invalid_data();

// The longest device path, in characters.
constexpr int cDevPathMax = 255;

// Serves path with drv until withdrawn; false if the path is taken, too
// long, or the namespace is full. The driver must outlive its serving.
bool dev_serve(const char* path, dev_driver* drv);
// Stops serving path; opens made before keep their driver.
void dev_withdraw(const char* path);
// The driver serving path, or null.
dev_driver* dev_served(const char* path);

// Serves a path for the life of the object (a test serves, runs, withdraws).
class dev_serving {
public:
    dev_serving(const char* path, dev_driver* drv);
    ~dev_serving();
    dev_serving(const dev_serving&) = delete;
    dev_serving& operator=(const dev_serving&) = delete;
    bool ok() const { return fOk; }

private:
    char szPath[cDevPathMax + 1];
    bool fOk;
};

#endif
