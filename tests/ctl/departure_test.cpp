// Inputs and replies the controller refuses: negative counts, command bytes
// that do not fit, and replies of an unexpected type.
#include <functional>

#include <gtest/gtest.h>

#include "fake_driver.h"

namespace {

const time_val ti1{1, 0};

struct op_case {
    const char* name;
    std::function<void(gu_ctl&)> op;
};

void expect_refused(const rig& r, int32_t number) {
    EXPECT_EQ(r.c.kind, gu_stat::kFail);
    EXPECT_STREQ(r.c.text, "gu_c");
    EXPECT_EQ(r.c.number, number);
    EXPECT_TRUE(r.drv.calls.empty());
    EXPECT_EQ(r.trace.str(), "");
}

// Serves as source and as target, hence not const. Its contents do not matter, because the
// operations using it are refused before any transfer.
uint8_t abData[16];

// Forms that return a count must return 0, and where a row checks a count passed by reference it
// must come back as 0. These checks sit inside the operations, so they also hold when the table is
// run again with a bad status. The read without a buffer is refused in the same way despite its
// positive count.
const op_case kNegative[] = {
    {"cmd", [](gu_ctl& c) { EXPECT_EQ(c.cmd(abData, -1, ti1), 0); }},
    {"cmd null", [](gu_ctl& c) { EXPECT_EQ(c.cmd(nullptr, -1, ti1), 0); }},
    {"cmd_ctl",
     [](gu_ctl& c) {
         int32_t n = -5;
         c.cmd_ctl(abData, n, ti1);
         EXPECT_EQ(n, 0);
     }},
    {"cwr one buffer", [](gu_ctl& c) { EXPECT_EQ(c.cwr(abData, -1, ti1, nullptr), 0); }},
    {"cwr body", [](gu_ctl& c) { EXPECT_EQ(c.cwr(abData, -1, abData, 1, ti1, nullptr), 0); }},
    {"cwr trailer", [](gu_ctl& c) { EXPECT_EQ(c.cwr(abData, 1, abData, -1, ti1, nullptr), 0); }},
    {"cwr controller",
     [](gu_ctl& c) {
         int32_t n = -1;
         c.cwr(abData, n, "\n", term_out(), ti1);
         EXPECT_EQ(n, 0);
     }},
    {"send device",
     [](gu_ctl& c) {
         int32_t n = -1;
         c.send(pa(9), abData, n, "\n", term_out(), ti1);
         EXPECT_EQ(n, 0);
     }},
    {"send list",
     [](gu_ctl& c) {
         int32_t n = -1;
         c.send(addr_list{pa(9)}, abData, n, nullptr, term_out(), ti1);
     }},
    {"crd", [](gu_ctl& c) { EXPECT_EQ(c.crd(abData, -1, ti1, term_in()), 0); }},
    {"crd without a buffer", [](gu_ctl& c) { EXPECT_EQ(c.crd(nullptr, 4, ti1, term_in()), 0); }},
    {"crd controller",
     [](gu_ctl& c) {
         int32_t n = -1;
         c.crd(abData, n, term_in(), ti1);
         EXPECT_EQ(n, 0);
     }},
    {"receive",
     [](gu_ctl& c) {
         int32_t n = -1;
         c.receive(abData, n, pa(9), term_in(), ti1);
     }},
};

TEST(departure, a_negative_count_is_refused_before_anything_is_sent) {
    for (const op_case& tc : kNegative) {
        SCOPED_TRACE(tc.name);
        rig r;
        r.c.set_trace(&r.trace);
        tc.op(r.c);
        expect_refused(r, 901);
        // A refused call must not use up a transfer number, or the next transfer would carry a
        // number higher than expected.
        EXPECT_EQ(r.c.iSeq, 0);
    }
}

TEST(departure, a_refusal_keeps_a_bad_status) {
    for (const op_case& tc : kNegative) {
        SCOPED_TRACE(tc.name);
        rig r;
        // The gate's outcome outranks the refusal: number 9 must remain where 901 would otherwise
        // be stored.
        r.c.bad("earlier", 9);
        tc.op(r.c);
        EXPECT_EQ(r.c.kind, gu_stat::kBad);
        EXPECT_EQ(r.c.number, 9);
        EXPECT_TRUE(r.drv.calls.empty());
    }
}

TEST(departure, a_write_list_with_an_empty_piece_awaits_no_reply) {
    rig r;
    // The empty piece comes first and a valid one follows, so the test also shows that the list is
    // refused as a whole and the four good bytes are not sent.
    xfer_seg segs[2] = {xfer_seg(abData, 0), xfer_seg(abData, 4)};
    xfer_list list(segs, 2);
    uc_cwr req;
    // Waiting for a reply would be a driver call, which the empty script would report.
    EXPECT_EQ(r.c.xfer_out(list, ti1, nullptr, req), 0);
    expect_refused(r, 901);
}

// Addresses wrap after 30, which gives lists longer than 31 without producing an invalid address.
// Duplicates count like other entries.
addr_list primaries(int n) {
    addr_list l;
    for (int i = 0; i < n; ++i) l.push_back(pa(i % 31));
    return l;
}

// 37 devices without secondaries take 39 bytes: no room is left for a
// command byte, and devs_listen alone already overflows.
const addr_list kTooMany = primaries(37);

// ppd_list overflows with one device fewer than the others, because two bytes follow its list: 2 +
// 36 + 2 = 40, one above the 39 that fit. In the send row the count stays 2, unlike a negative
// count, which is set to 0.
const op_case kOverflow[] = {
    {"address_listeners", [](gu_ctl& c) { c.address_listeners(kTooMany, ti1); }},
    {"send list",
     [](gu_ctl& c) {
         int32_t n = 2;
         c.send(kTooMany, "AB", n, "\n", term_out(), ti1);
         EXPECT_EQ(n, 2);
     }},
    {"clear_list", [](gu_ctl& c) { c.clear_list(kTooMany, ti1); }},
    {"local_list", [](gu_ctl& c) { c.local_list(kTooMany, ti1); }},
    {"remote_list", [](gu_ctl& c) { c.remote_list(kTooMany, ti1); }},
    {"lockout_list", [](gu_ctl& c) { c.lockout_list(kTooMany, ti1); }},
    {"ppd_list", [](gu_ctl& c) { c.ppd_list(primaries(36), ti1); }},
    {"trigger_list", [](gu_ctl& c) { c.trigger_list(kTooMany, ti1); }},
    {"reset_sys", [](gu_ctl& c) { c.reset_sys(kTooMany, ti1); }},
};

// Operations that normally begin with REN, such as remote_list and reset_sys, must make no call
// here either. The command bytes are therefore built and checked before the first request goes
// out.
TEST(departure, command_bytes_that_do_not_fit_are_not_sent_at_all) {
    for (const op_case& tc : kOverflow) {
        SCOPED_TRACE(tc.name);
        rig r;
        r.c.addrOwn = pa(30);
        r.c.set_trace(&r.trace);
        tc.op(r.c);
        expect_refused(r, 902);
    }
}

TEST(departure, the_longest_list_that_fits_is_sent) {
    rig r;
    r.c.addrOwn = pa(30);
    const addr_list list = primaries(36);
    // The largest case that passes: two bytes of addressing, 36 listeners and the final 04 make
    // exactly 39.
    bytes b = hex("5e 3f");
    for (const bus_addr& a : list) b.push_back(static_cast<uint8_t>(0x20 + a.iPa));
    b.push_back(0x04);
    r.drv.on_cmd(b);
    r.c.clear_list(list, ti1);
    EXPECT_TRUE(r.c.good());
}

struct reply_case {
    const char* name;
    std::function<void(fake_driver&)> script;
    std::function<void(gu_ctl&)> op;
};

// The replies are well formed but of the wrong type, and several carry error 5. If an operation
// read one before checking its type, that error would show up in bus_err.
const reply_case kWrongReplies[] = {
    {"open wants stat_info", [](fake_driver& d) { d.on_exchange(uc_open(), rp_stat(5)); },
     [](gu_ctl& c) { c.open(false, bus_addr()); }},
    {"iblines wants lines", [](fake_driver& d) { d.on_exchange(uc_lines(), rp_stat(5)); },
     [](gu_ctl& c) {
         uint32_t lines = 0xDEAD;
         c.iblines(lines);
         EXPECT_EQ(lines, 0xDEADu);
     }},
    {"ppoll wants pp_rep", [](fake_driver& d) { d.on_exchange(uc_pp(), rp_out(5, 0x77)); },
     [](gu_ctl& c) {
         uint8_t ppr = 0xAB;
         c.ppoll(ppr, ti1);
         EXPECT_EQ(ppr, 0xAB);
     }},
    {"ren wants the status family", [](fake_driver& d) { d.on_exchange(rq_ren(true), rq_ren(true)); },
     [](gu_ctl& c) { c.ren(true); }},
    {"wait wants the status family", [](fake_driver& d) { d.on_exchange(rq_wait(1, ti1), uc_gco_19()); },
     [](gu_ctl& c) { c.wait(1, ti1, true); }},
};

TEST(departure, a_single_request_with_an_unexpected_reply_fails_before_reading_it) {
    for (const reply_case& tc : kWrongReplies) {
        SCOPED_TRACE(tc.name);
        rig r;
        // Markers for the state a refused reply must leave alone: the bus error stays 2 and arch
        // stays 4.
        r.c.eBusErr = 2;
        r.c.arch.eArch = 4;
        tc.script(r.drv);
        tc.op(r.c);
        EXPECT_EQ(r.c.kind, gu_stat::kFail);
        EXPECT_STREQ(r.c.text, "gu_c");
        EXPECT_EQ(r.c.number, 903);
        EXPECT_EQ(r.c.bus_err(), 2);
        EXPECT_EQ(r.c.arch.eArch, 4u);
    }
}

TEST(departure, a_write_answered_by_another_reply_fails_with_zero) {
    rig r;
    r.c.set_trace(&r.trace);
    // Scripted by hand because on_cmd would add the matching reply. The first transfer of a fresh
    // controller has number 1, and its single byte is also the last chunk.
    r.drv.on_send(rq_cmd(1, true, ti1), hex("3f")).on_receive(rp_crd(0, true, true));
    const uint8_t b = 0x3F;
    EXPECT_EQ(r.c.cmd(&b, 1, ti1), 0);
    EXPECT_EQ(r.c.kind, gu_stat::kFail);
    EXPECT_STREQ(r.c.text, "gu_c");
    EXPECT_EQ(r.c.number, 904);
    // The request line comes before the complaint. The type is printed in hex, and f is the read
    // reply, as the trace of a normal read also shows.
    EXPECT_EQ(r.trace.str(), "cmd 1 1 1:0 3f\ncwr unexpected type=f\n");
}

TEST(departure, a_read_drops_an_unexpected_reply_and_awaits_the_next) {
    rig r;
    r.c.set_trace(&r.trace);
    // The dropped reply brings two data bytes, yet the next receive must again offer the full
    // window of 4. The bytes 99 99 are therefore not counted, and the good reply overwrites them.
    r.drv.on_read(4)
        .on_receive(rp_out(0, 3), hex("99 99"), 4)
        .on_receive(rp_crd(0, true, true), hex("31 32 33"), 4);
    uint8_t buf[4] = {};
    int32_t term = 0;
    EXPECT_EQ(r.c.crd(buf, 4, ti1, term_in(), &term), 3);
    EXPECT_EQ(bytes(buf, buf + 3), hex("31 32 33"));
    EXPECT_EQ(term, 'E');
    EXPECT_TRUE(r.c.good());
    EXPECT_EQ(r.trace.str(),
              "crr max=4 ti=1:0 gti= cEos=0 fDelEnd=1 fEos7=0 chEos= 0 0 0\n"
              "buf size 4\n"
              "crd unexpected type=10\n"
              "buf size 4\n"
              "crd 3 313233\n"
              "crd type=f eErr=0 iErr=0 fStat=0 fDel=1 fDelEnd=1\n");
}

// A driver that answers a read only with replies of another type: the read
// gives up after 64 in a row, keeping the bytes that arrived before them.
TEST(departure, a_read_ends_after_64_unexpected_replies_in_a_row) {
    struct row {
        const char* name;
        int cRun;    // unexpected replies before each data reply
        bool fEnds;  // whether the final data reply comes at all
    };
    // The limit concerns replies in a row, not their total: the second row drops 126 and still
    // succeeds, because the data reply between the two runs starts the count again.
    const row rows[] = {
        {"64 in a row fail the read", 64, false},
        {"63 in a row are dropped, and a data reply starts the count again", 63, true},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        rig r;
        r.c.set_trace(&r.trace);
        // Two bytes arrive without the delivered mark, so the read goes on with a window of 16 - 2
        // = 14. Dropped replies leave that window unchanged.
        r.drv.on_read(16).on_receive(rp_crd(0, false, false), hex("31 32"), 16);
        for (int i = 0; i < w.cRun; ++i) r.drv.on_receive(rp_out(0, 3), {}, 14);
        if (w.fEnds) {
            // One more byte shrinks the window to 13 for the second run. The closing reply adds
            // the last one, so the read returns 2 + 1 + 1 = 4.
            r.drv.on_receive(rp_crd(0, false, false), hex("33"), 14);
            for (int i = 0; i < w.cRun; ++i) r.drv.on_receive(rp_out(0, 3), {}, 13);
            r.drv.on_receive(rp_crd(0, true, true), hex("34"), 13);
        }
        uint8_t buf[16] = {};
        // A value the read does not produce here, so the failing row can show that no termination
        // reason is stored.
        int32_t term = '?';
        const int32_t n = r.c.crd(buf, 16, ti1, term_in(), &term);
        // The 64th unexpected reply must be fetched as well; a 65th receive would be reported by
        // the fake as not in the script.
        EXPECT_TRUE(r.drv.used_up());
        if (w.fEnds) {
            EXPECT_EQ(n, 4);
            EXPECT_TRUE(r.c.good());
            EXPECT_EQ(term, 'E');
            continue;
        }
        EXPECT_EQ(n, 2);
        EXPECT_EQ(bytes(buf, buf + 2), hex("31 32"));
        EXPECT_EQ(r.c.kind, gu_stat::kFail);
        EXPECT_STREQ(r.c.text, "gu_c");
        EXPECT_EQ(r.c.number, 905);
        EXPECT_EQ(term, '?');
        // Each dropped reply is traced; nothing follows the last.
        const std::string t = r.trace.str();
        const std::string sLast = "buf size 14\ncrd unexpected type=10\n";
        ASSERT_GE(t.size(), sLast.size());
        EXPECT_EQ(t.substr(t.size() - sLast.size()), sLast);
    }
}

}  // namespace
