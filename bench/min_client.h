// A minimal correct hand-written client of the controller driver: the least
// a program does per operation, the floor the library's cost is set against.
#ifndef GU_BENCH_MIN_CLIENT_H
#define GU_BENCH_MIN_CLIENT_H

#include <cstdint>

#include "dev/dev.h"
#include "umigen.h"

// Each operation passes the status gate, builds its request record and one
// request block, gives every reply a fresh 136-byte buffer with the fill of
// an empty reply buffer, makes one call through the driver's interface per
// request, and checks every reply's type and eErr; a read also checks the
// data position the driver returns before it uses it. It traces nothing.
class min_client {
public:
    explicit min_client(dev_driver& drv) : drv(drv) {}

    bool ren(bool f);
    // Addresses the device at primary address pa as the only listener, then
    // writes body and trailer; the count the driver reports, or -1.
    int32_t send(uint32_t pa, const void* body, int32_t cBody, const char* trailer, const term_out& to,
                 const time_val& ti);
    int32_t cwr(const void* data, int32_t count, const time_val& ti, const term_out& to);
    int32_t crd(void* buf, int32_t max, const time_val& ti, const term_in& tin);

    enum : int32_t { kGood = 0, kFail = 1, kBad = 2 };
    int32_t kind = kGood;
    uint32_t eErr = 0;

private:
    bool gate();
    int32_t write(int32_t type, const uint8_t* p1, int32_t n1, const uint8_t* p2, int32_t n2,
                  const time_val& ti, const term_out* to);

    dev_driver& drv;
    uint32_t iSeq = 0;
};

#endif
