// Bus-management operations: the gate, the single exchange and its trace.
#include <functional>

#include <gtest/gtest.h>

#include "fake_driver.h"

namespace {

// Must equal the fake's tiScript: on_cmd and on_cwr put that value in the requests they expect,
// and records are compared byte for byte, so a different limit here would make the scripted
// transfers mismatch.
const time_val ti1{1, 0};

// The outputs an operation may write; sentinels show what it left alone.
struct outs {
    uint32_t lines = 0xDEAD;
    uint8_t ppr = 0xAB;
    uint32_t pprWord = 0xBEEF;
    int32_t count = 3;
    uint8_t buf[8] = {};
};

// One operation seen from both sides. The bad-status test runs op without a script and expects no
// driver call; the fail-status test runs script first, which proves that the same op does send
// something when the gate lets it through.
struct gate_case {
    const char* name;
    std::function<void(fake_driver&)> script;  // what a good run sends
    std::function<void(gu_ctl&, outs&)> op;
};

// Sent both as command bytes and as data in the cases below, where hex("3f5f") is the same pair.
const uint8_t abTwo[2] = {0x3F, 0x5F};

// A new operation that must respect the gate belongs here, since both gate tests walk this table.
// The script has to name the requests in the order sent, and ppoll appears twice because its byte
// and word forms are separate overloads.
const gate_case kGateCases[] = {
    {"open", [](fake_driver& d) { d.on_exchange(uc_open(), rp_info(0, ifc_arch())); },
     [](gu_ctl& c, outs&) { c.open(false, bus_addr()); }},
    {"close", [](fake_driver& d) { d.on_status(uc_close()); }, [](gu_ctl& c, outs&) { c.close(); }},
    {"transact", [](fake_driver& d) { d.on_status(uc_gco_19()); },
     [](gu_ctl& c, outs&) { c.transact(uc_gco_19()); }},
    {"take_control", [](fake_driver& d) { d.on_status(rq_ca(true, true)); },
     [](gu_ctl& c, outs&) { c.take_control(true); }},
    {"go_to_standby", [](fake_driver& d) { d.on_status(rq_ca(false, false)); },
     [](gu_ctl& c, outs&) { c.go_to_standby(); }},
    {"set_ist",
     [](fake_driver& d) {
         uc_ist r;
         r.fIst = 1;
         d.on_status(r);
     },
     [](gu_ctl& c, outs&) { c.set_ist(true); }},
    {"iblines", [](fake_driver& d) { d.on_exchange(uc_lines(), rp_lines(0, 0x12)); },
     [](gu_ctl& c, outs& o) { c.iblines(o.lines); }},
    {"request_19", [](fake_driver& d) { d.on_status(uc_gco_19()); }, [](gu_ctl& c, outs&) { c.request_19(); }},
    {"local_ppc",
     [](fake_driver& d) {
         uc_ppc r;
         // The argument 0x6A is split in two: it is not zero, so enable is 1, and its low four
         // bits give 0xA.
         r.fEnable = 1;
         r.fSPPP = 0xA;
         d.on_status(r);
     },
     [](gu_ctl& c, outs&) { c.local_ppc(0x6A); }},
    {"ppoll byte", [](fake_driver& d) { d.on_exchange(uc_pp(), rp_pp(0, 0x21)); },
     [](gu_ctl& c, outs& o) { c.ppoll(o.ppr, ti1); }},
    {"ppoll word", [](fake_driver& d) { d.on_exchange(uc_pp(), rp_pp(0, 0x21)); },
     [](gu_ctl& c, outs& o) { c.ppoll(&o.pprWord, ti1); }},
    {"ifc", [](fake_driver& d) { d.on_status(rq_ifc(2, 5)); }, [](gu_ctl& c, outs&) { c.ifc(time_val{2, 5}); }},
    {"ifc default", [](fake_driver& d) { d.on_status(rq_ifc(0, 100000)); }, [](gu_ctl& c, outs&) { c.ifc(); }},
    {"ren", [](fake_driver& d) { d.on_status(rq_ren(true)); }, [](gu_ctl& c, outs&) { c.ren(true); }},
    {"ren_off", [](fake_driver& d) { d.on_status(rq_ren(false)); }, [](gu_ctl& c, outs&) { c.ren_off(); }},
    {"wait", [](fake_driver& d) { d.on_status(rq_wait(0x100, ti1)); },
     [](gu_ctl& c, outs&) { c.wait(0x100, ti1, false); }},
    {"cmd", [](fake_driver& d) { d.on_cmd(hex("3f5f")); }, [](gu_ctl& c, outs&) { c.cmd(abTwo, 2, ti1); }},
    {"cwr", [](fake_driver& d) { d.on_cwr({hex("3f5f")}, term_out()); },
     [](gu_ctl& c, outs& o) {
         // The count goes in and comes back through the same variable. It starts at 3 in outs, one
         // more than abTwo holds, so it has to be lowered before the call.
         o.count = 2;
         c.cwr(abTwo, o.count, nullptr, term_out(), ti1);
     }},
    {"send", [](fake_driver& d) { d.on_cmd(hex("5e3f29")).on_cwr({hex("3f5f")}, term_out()); },
     [](gu_ctl& c, outs& o) {
         // Set to the length of abTwo as above. The addressing goes out first as a command
         // transfer, 5e (0x40 + 30, own talk address), 3f, 29 (0x20 + 9), and the data follows as
         // a second transfer.
         o.count = 2;
         c.send(pa(9), abTwo, o.count, nullptr, term_out(), ti1);
     }},
    {"pass_control", [](fake_driver& d) { d.on_cmd(hex("3f3e4909")).on_status(rq_ca(false, false)); },
     [](gu_ctl& c, outs&) { c.pass_control(pa(9), ti1); }},
    {"receive",
     [](fake_driver& d) {
         // The roles are reversed from send: 3e is 0x20 + 30, own address as listener, and 49 is
         // 0x40 + 9, the device as talker. Only then comes the read request, and its reply must be
         // offered a window of the same 8 bytes.
         d.on_cmd(hex("3f3e49")).on_read(8).on_receive(rp_crd(0, true, true), hex("41"), 8);
     },
     [](gu_ctl& c, outs& o) {
         o.count = 8;
         c.receive(o.buf, o.count, pa(9), term_in(), ti1);
     }},
    {"find_listeners", [](fake_driver& d) { d.on_cmd(hex("3f")); },
     [](gu_ctl& c, outs&) {
         // The list of candidates is empty, so the only command byte expected is the leading 3f.
         addr_list found;
         c.arch.fLinec = 2;
         c.find_listeners(found, addr_list(), ti1, ti1);
     }},
};

// The scripts contain the controller's own address bytes, 5e as talker and 3e as listener, so
// operations that address devices only match once the own address is 30.
void own30(gu_ctl& c) { c.addrOwn = pa(30); }

TEST(gate, bad_status_refuses_everything) {
    const char szEarlier[] = "earlier";
    for (const gate_case& tc : kGateCases) {
        SCOPED_TRACE(tc.name);
        rig r;
        own30(r.c);
        r.c.set_trace(&r.trace);
        r.c.bad(szEarlier, 7);
        // Taken after bad() so that the later comparison shows a refused operation used up no
        // transfer number.
        const int32_t iSeq = r.c.iSeq;
        outs o;
        tc.op(r.c, o);
        EXPECT_TRUE(r.drv.calls.empty());
        EXPECT_EQ(r.c.kind, gu_stat::kBad);
        // Compares pointers, not characters: the status must still hold the very address passed to
        // bad(). That is why the text is a named array that outlives the loop.
        EXPECT_EQ(r.c.text, szEarlier);
        EXPECT_EQ(r.c.number, 7);
        EXPECT_EQ(r.c.iSeq, iSeq);
        EXPECT_EQ(r.trace.str(), "");
        // The sentinels of outs must survive, so a caller that ignores the status does not mistake
        // old data for an answer.
        EXPECT_EQ(o.lines, 0xDEADu);
        EXPECT_EQ(o.ppr, 0xAB);
        EXPECT_EQ(o.pprWord, 0xBEEFu);
    }
}

// A fail status, unlike a bad one, does not block the next operation. The operation sends its
// usual requests and its own outcome replaces the earlier one.
TEST(gate, fail_status_is_forgotten) {
    for (const gate_case& tc : kGateCases) {
        SCOPED_TRACE(tc.name);
        rig r;
        own30(r.c);
        tc.script(r.drv);
        r.c.fail("earlier", 7);
        outs o;
        tc.op(r.c, o);
        EXPECT_TRUE(r.c.good()) << r.c.stat();
        EXPECT_TRUE(r.drv.used_up());
    }
}

TEST(open, stores_before_exchange_and_takes_info_with_an_error) {
    rig r;
    // Stale values, so that the assertions can tell what open replaced and when.
    r.c.arch.eArch = 9;
    r.c.iSeq = 5;
    r.c.set_trace(&r.trace);
    uc_open req;
    req.ifConfig.fSc = 1;
    req.ifConfig.iPa = 21;
    ifc_arch info;
    info.eArch = 1;
    info.cIntr = 2;
    info.fLinec = 3;
    // The reply carries an error and the interface data together. The status must report error 3
    // while arch still takes over the new info.
    r.drv.on_exchange(req, rp_info(3, info));
    r.c.open(true, pa(21));
    EXPECT_EQ(r.c.kind, gu_stat::kFail);
    EXPECT_STREQ(r.c.text, "bus error no");
    EXPECT_EQ(r.c.number, 3);
    EXPECT_EQ(r.c.bus_err(), 3);
    EXPECT_EQ(r.c.arch.eArch, 1u);
    EXPECT_EQ(r.c.arch.cIntr, 2u);
    EXPECT_EQ(r.c.arch.fLinec, 3u);
    EXPECT_EQ(r.c.iSeq, 0);
    EXPECT_TRUE(r.c.fSc);
    EXPECT_EQ(r.c.addrOwn.iPa, 21);
    // The line shows type=9, the old arch value, so it is written before the reply is taken in.
    // The address is in hex: 21 appears as 15.
    EXPECT_EQ(r.trace.str(), "open type=9 ifConfig= fSc=1 iPa=15 fSa=0 iSa=0\n");
}

TEST(open, channel_failure_keeps_arch_and_makes_the_controller_bad) {
    rig r;
    r.c.arch.eArch = 9;
    r.c.iSeq = 5;
    r.c.eBusErr = 4;
    uc_open req;
    req.ifConfig.iPa = 21;
    req.ifConfig.fSa = 1;
    req.ifConfig.iSa = 2;
    r.drv.on_exchange(req, rp_info(0, ifc_arch()));
    // Makes the first driver call fail after it has matched the script. The fake returns before
    // copying the scripted reply, so arch and eBusErr must keep 9 and 4, while the sequence number
    // and own address, set before the exchange, are already new.
    r.drv.iFailCall = 0;
    r.c.open(false, pa_sa(21, 2));
    EXPECT_EQ(r.c.kind, gu_stat::kBad);
    EXPECT_STREQ(r.c.text, "gu_c");
    EXPECT_EQ(r.c.number, 155);
    EXPECT_EQ(r.c.arch.eArch, 9u);
    EXPECT_EQ(r.c.eBusErr, 4);
    EXPECT_EQ(r.c.iSeq, 0);
    EXPECT_FALSE(r.c.fSc);
    EXPECT_TRUE(r.c.addrOwn.fSa);
    EXPECT_EQ(r.c.addrOwn.iSa, 2);
    // The channel keeps the system's code; later operations send nothing.
    EXPECT_EQ(r.c.chan()->number, 31);
    r.c.ren(true);
    // Still only the call made by open: the bad status stops ren at the gate.
    EXPECT_EQ(r.drv.calls.size(), 1u);
}

TEST(close, traces_without_the_request) {
    rig r;
    r.c.set_trace(&r.trace);
    r.drv.on_status(uc_close(), 2);
    r.c.close();
    EXPECT_EQ(r.trace.str(), "close \n");
    EXPECT_EQ(r.c.number, 2);
}

TEST(wait, tolerate_forgives_only_an_expired_wait) {
    struct row {
        bool tolerate;
        uint32_t eErr;
        int32_t kind;
        int32_t eBusErr;
    };
    // Error 6 is the expired wait. With tolerate it leaves a good status and a bus error of 0, so
    // nothing of it remains visible; error 5 fails the wait even with tolerate set.
    const row rows[] = {
        {false, 6, gu_stat::kFail, 6},
        {true, 6, gu_stat::kGood, 0},
        {true, 5, gu_stat::kFail, 5},
        {false, 0, gu_stat::kGood, 0},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(testing::Message() << "tolerate " << w.tolerate << " eErr " << w.eErr);
        rig r;
        r.drv.on_status(rq_wait(0x100, time_val{0, 0}), w.eErr);
        r.c.wait(0x100, time_val{0, 0}, w.tolerate);
        EXPECT_EQ(r.c.kind, w.kind);
        EXPECT_EQ(r.c.bus_err(), w.eBusErr);
    }
}

TEST(local_ppc, enable_follows_the_value_and_keeps_four_bits) {
    struct row {
        uint32_t v;
        uint32_t fEnable;
        uint32_t fSPPP;
    };
    // Enable depends on the whole value, not on the four bits kept: 0x70 has a low nibble of 0 and
    // still enables.
    const row rows[] = {{0, 0, 0}, {0x6A, 1, 0xA}, {0x70, 1, 0}};
    for (const row& p : rows) {
        SCOPED_TRACE(testing::Message() << "v " << p.v);
        rig r;
        uc_ppc req;
        req.fEnable = p.fEnable;
        req.fSPPP = p.fSPPP;
        r.drv.on_status(req);
        r.c.local_ppc(p.v);
        EXPECT_TRUE(r.c.good());
    }
}

TEST(ppoll, word_form_stores_only_on_success_and_a_pointer) {
    struct row {
        const char* name;
        uint32_t eErr;
        bool fPointer;
        uint32_t expected;
    };
    const row rows[] = {
        {"good", 0, true, 0x21},
        {"null pointer", 0, false, 0xBEEF},
        {"error reply", 4, true, 0xBEEF},
    };
    for (const row& p : rows) {
        SCOPED_TRACE(p.name);
        rig r;
        // The reply has a bit above the low byte: 0x121 must be stored as 0x21. In the other two
        // rows the sentinel 0xBEEF stays, and a null pointer is accepted without turning the poll
        // into a failure.
        r.drv.on_exchange(uc_pp(), rp_pp(p.eErr, 0x121));
        uint32_t word = 0xBEEF;
        r.c.ppoll(p.fPointer ? &word : nullptr, ti1);
        EXPECT_EQ(word, p.expected);
        EXPECT_EQ(r.c.bus_err(), static_cast<int32_t>(p.eErr));
    }
}

TEST(ppoll, byte_form_stores_the_low_byte_even_with_an_error) {
    rig r;
    // Unlike the word form, this one writes its output when the reply reports an error: 0x1A5 is
    // cut to 0xA5 although the status becomes kFail.
    r.drv.on_exchange(uc_pp(), rp_pp(4, 0x1A5));
    uint8_t b = 0;
    r.c.ppoll(b, ti1);
    EXPECT_EQ(b, 0xA5);
    EXPECT_EQ(r.c.kind, gu_stat::kFail);
}

TEST(iblines, trace_line_shows_outcome_error_and_lines) {
    struct row {
        uint32_t eErr;
        uint32_t lines;
        const char* line;
    };
    // After the name come the outcome (1 for a failure), the error in decimal and the lines in
    // hex, so error 12 prints as 12 and 0x1F2 as 1f2. The caller's variable receives the lines in
    // the error row too.
    const row rows[] = {
        {0, 0x1F2, "iblines= 0 0 1f2\n"},
        {12, 0x3, "iblines= 1 12 3\n"},
    };
    for (const row& p : rows) {
        SCOPED_TRACE(p.line);
        rig r;
        r.c.set_trace(&r.trace);
        r.drv.on_exchange(uc_lines(), rp_lines(p.eErr, p.lines));
        uint32_t lines = 0;
        r.c.iblines(lines);
        EXPECT_EQ(lines, p.lines);
        EXPECT_EQ(r.trace.str(), p.line);
    }
}

TEST(line_caps, reads_arch_and_leaves_the_status) {
    rig r;
    r.c.arch.fLinec = 0x42;
    // Gives the test a status that would visibly change if line_caps went through the gate like an
    // exchange; the value comes straight from arch.
    r.c.fail("earlier", 1);
    uint32_t caps = 0;
    r.c.line_caps(caps);
    EXPECT_EQ(caps, 0x42u);
    EXPECT_EQ(r.c.kind, gu_stat::kFail);
}

TEST(set_bus_timing, always_fails_with_error_no_14_but_keeps_bad) {
    rig r;
    r.c.set_bus_timing(1, 2, ti1);
    EXPECT_EQ(r.c.kind, gu_stat::kFail);
    EXPECT_STREQ(r.c.text, "error no");
    EXPECT_EQ(r.c.number, 14);
    EXPECT_EQ(r.c.bus_err(), 14);
    // The second half shows the precedence: a bad status is not lowered to the fail that this call
    // otherwise produces.
    r.c.bad("earlier", 1);
    r.c.set_bus_timing(1, 2, ti1);
    EXPECT_EQ(r.c.kind, gu_stat::kBad);
    EXPECT_TRUE(r.drv.calls.empty());
}

// A controller whose channel never opened is not run into a null channel.
TEST(no_channel, operations_turn_bad_instead_of_crashing) {
    // No fake serves this path, so the handle has a controller but its channel pointer is null.
    gu_handle h("k:nobody-serves-this");
    ASSERT_NE(h.ctl(), nullptr);
    gu_ctl& c = *h.ctl();
    ASSERT_EQ(c.chan(), nullptr);
    const uint8_t b = 0x3F;
    uint8_t buf[4];
    const std::function<void()> ops[] = {
        [&] { c.ren(true); },
        [&] { c.cmd(&b, 1, ti1); },
        [&] { c.crd(buf, 4, ti1, term_in()); },
    };
    for (const auto& op : ops) {
        // Without a reset the bad status left by one operation would stop the next at the gate,
        // and its own check for a missing channel would not be reached.
        c.reset();
        op();
        EXPECT_EQ(c.kind, gu_stat::kBad);
        EXPECT_EQ(c.number, 155);
    }
}

}  // namespace
