// The gateway's log of failures: the controller's status line and what it
// means, for a failed bus operation and for a board that does not open.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "bus_ops.h"
#include "bus_worker.h"
#include "sim_bench.h"
#include "vxi11.h"

namespace {

// Standard error, where the log goes, caught for the test's length.
struct caught_log {
    // Declared before pOld, because members are initialised in order and pOld's initialiser
    // already needs this buffer.
    std::ostringstream os;
    std::streambuf* pOld = std::cerr.rdbuf(os.rdbuf());
    // Puts the old buffer back while os still exists; otherwise std::cerr would go on writing into
    // a destroyed stream.
    ~caught_log() { std::cerr.rdbuf(pOld); }
};

TEST(GatewayLog, FailedOperationsAreLoggedWithTheirMeaning) {
    sim_bench b;
    b.add_silent(5);
    ASSERT_TRUE(b.serve("gwlogsim"));
    gu_handle h("k:gwlogsim");
    ASSERT_TRUE(h.good()) << h.stat();
    gu_ctl& c = *h.ctl();
    c.open(true, bus_addr{30, false, 0}).ifc().ren(true);
    ASSERT_TRUE(c.good()) << c.stat();

    struct log_case {
        const char* what;
        int32_t pa;
        bool fRead;
        const char* line;
        int32_t vxe;
    };
    // Address 5 is the silent device added above, so the read runs out of time; nothing was added
    // at 20, so the write finds no listener.
    const log_case aCases[] = {
        {"device_read", 5, true, "gpib-gateway: device_read: stat=fail (bus error no) 6: time limit expired\n",
         vxeTimeout},
        {"device_write", 20, false, "gpib-gateway: device_write: stat=fail (bus error no) 2: no listener on the bus\n",
         vxeIo},
    };
    for (const log_case& k : aCases) {
        SCOPED_TRACE(k.what);
        char ab[16];
        int32_t n = sizeof ab;
        if (k.fRead)
            c.receive(ab, n, bus_addr{k.pa, false, 0}, term_in(), time_val{0, 20000000});
        else
            c.send(bus_addr{k.pa, false, 0}, "x", "\n", term_out().set_end(true), time_val{0, 20000000});
        // Catching starts after the bus operation, so the comparison sees just what vxi_error
        // writes. Each case gets a new catcher, which keeps the first line out of the second
        // comparison.
        caught_log log;
        EXPECT_EQ(vxi_error(c, k.what), k.vxe);
        EXPECT_EQ(log.os.str(), k.line);
    }
}

// A failed start must return false and fill err with text that holds the interface name and the
// controller's status.
TEST(GatewayLog, ABoardThatDoesNotOpenIsNamed) {
    asio::io_context io;
    loop_relay relay(io, 1);
    bus_worker w(0, "k:gwlog-nothing", 10, [] {}, io, relay);
    std::string err;
    EXPECT_FALSE(w.start(err));
    EXPECT_EQ(err, "can't open k:gwlog-nothing stat=fail (gu_c) 821: no such interface: k:gwlog-nothing");
}

}  // namespace
