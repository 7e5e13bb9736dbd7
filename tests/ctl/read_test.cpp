// Data reads: windows, delimiters, errors, and the read's missing gate.
#include <gtest/gtest.h>

#include "fake_driver.h"

namespace {

// Checks reads made with crd and receive against a scripted driver. A read is one request followed
// by replies, each collected through a window of at most 512 bytes, until a delimiter, the full
// count or an error ends it. The tests compare the returned count, the bytes and the termination
// character, while the script checks the requests and window sizes.
const time_val ti1{1, 0};

bytes pattern(std::size_t n, uint8_t seed = 0) {
    bytes b(n);
    // Values wrap modulo 256, and as 13 is odd all 256 occur before one repeats, so data stored a
    // few bytes off shows in the comparison.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

struct read : ::testing::Test {
    rig r;
    gu_ctl& c = r.c;
    fake_driver& drv = r.drv;
    uint8_t buf[2048] = {};
    // No read produces '?', so finding it afterwards means the termination character was not
    // written.
    int32_t term = '?';
    void SetUp() override { c.addrOwn = pa(30); }
};

TEST_F(read, the_delimiter_decides_the_termination_character) {
    struct row {
        const char* name;
        bool fDel;
        bool fDelEnd;
        int32_t term;
    };
    const row rows[] = {
        {"END", true, true, 'E'},
        {"EOS", true, false, 'e'},
    };
    const bytes data = pattern(10);
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        rig x;
        x.drv.on_read(2048).on_receive(rp_crd(0, w.fDel, w.fDelEnd), data, 512);
        uint8_t b[2048] = {};
        int32_t t = '?';
        EXPECT_EQ(x.c.crd(b, 2048, ti1, term_in(), &t), 10);
        EXPECT_EQ(t, w.term);
        EXPECT_EQ(bytes(b, b + 10), data);
    }
}

TEST_F(read, a_read_of_1000_takes_windows_of_512_and_488) {
    const bytes data = pattern(1000);
    drv.on_read(1000)
        .on_receive(rp_crd(0, false, false), bytes(data.begin(), data.begin() + 512), 512)
        .on_receive(rp_crd(0, false, false), bytes(data.begin() + 512, data.end()), 488);
    EXPECT_EQ(c.crd(buf, 1000, ti1, term_in(), &term), 1000);
    EXPECT_EQ(term, ' ');
    EXPECT_EQ(bytes(buf, buf + 1000), data);
}

TEST_F(read, a_short_reply_moves_the_window_by_what_arrived) {
    const bytes data = pattern(700);
    // After 300 bytes 700 remain, so the window is 512 again; after 400 more it is the remaining
    // 300. The empty reply with END then finishes the read at 700.
    drv.on_read(1000)
        .on_receive(rp_crd(0, false, false), bytes(data.begin(), data.begin() + 300), 512)
        .on_receive(rp_crd(0, false, false), bytes(data.begin() + 300, data.end()), 512)
        .on_receive(rp_crd(0, true, true), {}, 300);
    EXPECT_EQ(c.crd(buf, 1000, ti1, term_in(), &term), 700);
    EXPECT_EQ(bytes(buf, buf + 700), data);
    EXPECT_EQ(term, 'E');
}

TEST_F(read, an_error_after_300_bytes_keeps_the_bytes_and_the_termination_character) {
    const bytes data = pattern(320);
    drv.on_read(1000)
        .on_receive(rp_crd(0, false, false), bytes(data.begin(), data.begin() + 300), 512)
        .on_receive(rp_crd(8, false, false), bytes(data.begin() + 300, data.end()), 512);
    EXPECT_EQ(c.crd(buf, 1000, ti1, term_in(), &term), 320);
    EXPECT_EQ(term, '?');
    EXPECT_EQ(c.kind, gu_stat::kFail);
    EXPECT_STREQ(c.text, "bus error no");
    EXPECT_EQ(c.number, 8);
    EXPECT_EQ(c.bus_err(), 8);
}

TEST_F(read, max_0_still_awaits_one_reply_with_no_room) {
    // The reply must be collected even for a count of 0. It ends as a full count without a
    // delimiter does, with ' '.
    drv.on_read(0).on_receive(rp_crd(0, false, false), {}, 0);
    EXPECT_EQ(c.crd(buf, 0, ti1, term_in(), &term), 0);
    EXPECT_EQ(term, ' ');
}

TEST_F(read, crd_leaves_an_earlier_fail_and_tries_even_when_bad) {
    drv.on_read(4).on_receive(rp_crd(0, true, true), hex("31 32"), 4);
    // crd does not clear the earlier status: 3 survives a good read, while bus_err() reports the
    // new reply's 0.
    c.fail("earlier", 3);
    EXPECT_EQ(c.crd(buf, 4, ti1, term_in()), 2);
    EXPECT_EQ(c.kind, gu_stat::kFail);
    EXPECT_EQ(c.number, 3);
    EXPECT_EQ(c.bus_err(), 0);
    // With a bad status the read still asks the channel.
    drv.on_read(4).on_receive(rp_crd(0, true, true), hex("33"), 4);
    c.bad("earlier", 4);
    EXPECT_EQ(c.crd(buf, 4, ti1, term_in()), 1);
    EXPECT_TRUE(drv.used_up());
}

TEST_F(read, the_read_request_carries_every_option) {
    term_in tin;
    tin.cEos = 2;
    tin.fDelEnd = 0;
    tin.fEos7 = 1;
    tin.chEos[0] = 10;
    tin.chEos[1] = 13;
    tin.chEos[2] = 0;
    // The script builds its expected request from tiScript, so this must equal the time limit
    // passed to crd below.
    drv.tiScript = time_val{3, 500};
    drv.on_read(16, tin).on_receive(rp_crd(0, true, false), hex("0d"), 16);
    int32_t count = 16;
    c.crd(buf, count, tin, time_val{3, 500}, &term);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(term, 'e');
}

TEST_F(read, channel_failures_of_a_read) {
    drv.on_read(600).on_receive(rp_crd(0, false, false), pattern(512), 512).on_receive(rp_crd(0, true, true), {}, 88);
    // Calls count from 0: the request, the 512-byte reply, then the reply with room for 88, which
    // fails. The 512 bytes already received are still returned. In the second rig the request
    // itself fails, so no reply is awaited and the status is bad rather than fail.
    drv.iFailCall = 2;
    EXPECT_EQ(c.crd(buf, 600, ti1, term_in(), &term), 512);
    EXPECT_EQ(c.number, 155);
    EXPECT_EQ(term, '?');
    rig x;
    x.drv.on_read(10);
    x.drv.iFailCall = 0;
    EXPECT_EQ(x.c.crd(buf, 10, ti1, term_in(), &term), 0);
    EXPECT_EQ(x.c.kind, gu_stat::kBad);
}

TEST_F(read, receive_addresses_the_talker_then_reads) {
    // Unlisten, listen address 30, talk address 9. Unlike crd, receive starts by clearing the
    // earlier failure.
    drv.on_cmd(hex("3f 3e 49")).on_read(64).on_receive(rp_crd(0, true, true), hex("2b 31 2e 30"), 64);
    int32_t count = 64;
    c.fail("earlier", 1);
    c.receive(buf, count, pa(9), term_in(), ti1, &term);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(term, 'E');
    EXPECT_TRUE(c.good());
}

TEST_F(read, receive_whose_addressing_fails_reads_nothing) {
    drv.on_cmd(hex("3f 3e 49"), 6);
    int32_t count = 64;
    c.receive(buf, count, pa(9), term_in(), ti1, &term);
    // count is both the limit and the result, so after failed addressing it still holds the limit,
    // not a number of bytes read.
    EXPECT_EQ(count, 64);
    EXPECT_EQ(term, '?');
    EXPECT_EQ(c.number, 6);
}

}  // namespace
