// Device operations: the command bytes each one sends, and REN before them.
#include <functional>

#include <gtest/gtest.h>

#include "fake_driver.h"

namespace {

// Has to match the fake's tiScript, which on_cmd and on_cwr write into the requests they expect.
const time_val ti1{1, 0};

struct dev_case {
    const char* name;
    std::function<void(fake_driver&)> script;
    std::function<void(gu_ctl&)> op;
};

const dev_case kDeviceOps[] = {
    {"clear", [](fake_driver& d) { d.on_cmd(hex("5e 3f 29 04")); }, [](gu_ctl& c) { c.clear(pa(9), ti1); }},
    {"clear_list", [](fake_driver& d) { d.on_cmd(hex("5e 3f 25 27 64 04")); },
     [](gu_ctl& c) { c.clear_list({pa(5), pa_sa(7, 4)}, ti1); }},
    {"clear_list empty", [](fake_driver& d) { d.on_cmd(hex("04")); }, [](gu_ctl& c) { c.clear_list({}, ti1); }},
    {"clear_all", [](fake_driver& d) { d.on_cmd(hex("14")); }, [](gu_ctl& c) { c.clear_all(ti1); }},
    {"local_list", [](fake_driver& d) { d.on_cmd(hex("5e 3f 25 01")); },
     [](gu_ctl& c) { c.local_list({pa(5)}, ti1); }},
    {"remote_list", [](fake_driver& d) { d.on_status(rq_ren(true)).on_cmd(hex("5e 3f 25 27")); },
     [](gu_ctl& c) { c.remote_list({pa(5), pa(7)}, ti1); }},
    {"remote_list empty", [](fake_driver& d) { d.on_status(rq_ren(true)); },
     [](gu_ctl& c) { c.remote_list({}, ti1); }},
    {"lockout_list", [](fake_driver& d) { d.on_status(rq_ren(true)).on_cmd(hex("5e 3f 25 11")); },
     [](gu_ctl& c) { c.lockout_list({pa(5)}, ti1); }},
    {"lockout_all", [](fake_driver& d) { d.on_status(rq_ren(true)).on_cmd(hex("11")); },
     [](gu_ctl& c) { c.lockout_all(ti1); }},
    {"ppc line 3 sense 1", [](fake_driver& d) { d.on_cmd(hex("5e 3f 29 05 6b")); },
     [](gu_ctl& c) { c.ppc(pa(9), 3, 1, ti1); }},
    {"ppc line 9 sense 0", [](fake_driver& d) { d.on_cmd(hex("5e 3f 29 05 61")); },
     [](gu_ctl& c) { c.ppc(pa(9), 9, 0, ti1); }},
    {"ppd_list with a secondary", [](fake_driver& d) { d.on_cmd(hex("5e 3f 29 62 05 70")); },
     [](gu_ctl& c) { c.ppd_list({pa_sa(9, 2)}, ti1); }},
    {"ppu_all", [](fake_driver& d) { d.on_cmd(hex("15")); }, [](gu_ctl& c) { c.ppu_all(ti1); }},
    {"trigger_list", [](fake_driver& d) { d.on_cmd(hex("5e 3f 25 27 08")); },
     [](gu_ctl& c) { c.trigger_list({pa(5), pa(7)}, ti1); }},
};

// One on_cmd in a script stands for one transfer with one number, so an operation that split
// addressing and command into two transfers would not match. REN takes no transfer number.
TEST(device_ops, send_their_command_bytes_in_one_transfer) {
    for (const dev_case& tc : kDeviceOps) {
        SCOPED_TRACE(tc.name);
        rig r;
        r.c.addrOwn = pa(30);
        tc.script(r.drv);
        // Steps left over need no check here: the fake's destructor reports them.
        tc.op(r.c);
        EXPECT_TRUE(r.c.good()) << r.c.stat();
    }
}

TEST(device_ops, the_transfer_after_ren_decides_the_outcome) {
    struct row {
        const char* name;
        uint32_t eErrRen;
        bool fRenChannelFails;
        int32_t kind;
        int32_t number;
    };
    // A bus error from REN leaves a fail status, which the following transfer clears. A channel
    // failure leaves a bad one, and the gate then refuses the transfer.
    const row rows[] = {
        {"ren bus error is forgotten", 3, false, gu_stat::kGood, 0},
        {"ren channel failure stops the transfer", 0, true, gu_stat::kBad, 155},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        rig r;
        r.c.addrOwn = pa(30);
        r.drv.on_status(rq_ren(true), w.eErrRen);
        // Call 0 is the REN request. In this row the command is deliberately not scripted, so an
        // attempt to send it would be reported.
        if (w.fRenChannelFails)
            r.drv.iFailCall = 0;
        else
            r.drv.on_cmd(hex("5e 3f 25"));
        r.c.remote_list({pa(5)}, ti1);
        EXPECT_EQ(r.c.kind, w.kind);
        EXPECT_EQ(r.c.number, w.number);
    }
}

TEST(device_ops, remote_list_of_nobody_reports_the_ren_outcome) {
    rig r;
    // With nobody to address no transfer follows, so nothing replaces the error from REN and the
    // caller sees number 3.
    r.drv.on_status(rq_ren(true), 3);
    r.c.remote_list({}, ti1);
    EXPECT_EQ(r.c.kind, gu_stat::kFail);
    EXPECT_EQ(r.c.number, 3);
}

TEST(reset_sys, ren_ifc_dcl_then_the_reset_command_with_end) {
    rig r;
    r.c.addrOwn = pa(30);
    // The order is part of the contract: remote enable, an interface clear of 100000 ns, the clear
    // for all devices, then addressing and data as separate transfers. The data ends with both a
    // newline and the end signal.
    r.drv.on_status(rq_ren(true))
        .on_status(rq_ifc(0, 100000))
        .on_cmd(hex("14"))
        .on_cmd(hex("5e 3f 25 27"))
        .on_cwr({hex("2a 52 53 54 0a")}, term_out().set_end(true));
    r.c.reset_sys({pa(5), pa(7)}, ti1);
    EXPECT_TRUE(r.c.good()) << r.c.stat();
}

TEST(reset_sys, stops_at_the_first_failing_step) {
    struct row {
        const char* name;
        std::function<void(fake_driver&)> script;
        uint32_t number;
    };
    // Each script ends at the step that fails, so a further request would be reported by the fake.
    // The differing error numbers show which step decided the status. Here a bus error from REN
    // does stop the sequence, unlike in remote_list.
    const row rows[] = {
        {"ren", [](fake_driver& d) { d.on_status(rq_ren(true), 4); }, 4},
        {"ifc", [](fake_driver& d) { d.on_status(rq_ren(true)).on_status(rq_ifc(0, 100000), 5); }, 5},
        {"dcl",
         [](fake_driver& d) { d.on_status(rq_ren(true)).on_status(rq_ifc(0, 100000)).on_cmd(hex("14"), 6); }, 6},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        rig r;
        r.c.addrOwn = pa(30);
        w.script(r.drv);
        r.c.reset_sys({pa(5)}, ti1);
        EXPECT_EQ(r.c.kind, gu_stat::kFail);
        EXPECT_STREQ(r.c.text, "bus error no");
        EXPECT_EQ(r.c.number, static_cast<int32_t>(w.number));
    }
}

}  // namespace
