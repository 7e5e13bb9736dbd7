// The open and close trace lines of the console script's controller, on a bench.
#include <gtest/gtest.h>

#include <sstream>

#include "gu_c.h"
#include "sim_bench.h"

namespace {

TEST(console_trace, open_and_close_lines) {
    sim_bench bench;
    sim_default_bench(bench);
    ASSERT_TRUE(bench.serve("tropen"));
    gu_handle h("k:tropen");
    ASSERT_TRUE(h.good());
    std::ostringstream trace;
    h.ctl()->set_trace(&trace);
    EXPECT_TRUE(h.ctl()->open(true, bus_addr{30, false, 0}).good());
    EXPECT_TRUE(h.ctl()->close().good());
    EXPECT_EQ(trace.str(), "open type=9 ifConfig= fSc=1 iPa=1e fSa=0 iSa=0\nclose \n");
}

}  // namespace
