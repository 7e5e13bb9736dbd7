// Command bytes and data writes: chunks, pieces, replies and their failures.
#include <cstring>

#include <gtest/gtest.h>

#include "fake_driver.h"

namespace {

// The tests queue the requests the fake driver should see, with the replies it gives, then call
// the controller and check the returned count, the status and the transaction number. Data goes
// out in chunks of at most 512 bytes; only the final one is flagged as last, and one reply answers
// the whole transaction. A channel failure makes the controller bad, while an error in the reply
// makes it fail, and a later transfer can clear a fail.
const time_val ti1{1, 0};

// Neighbouring bytes differ by 7 modulo 256, so a shifted or swapped byte shows: b[37] is 259 -
// 256 = 3 with seed 0.
bytes pattern(std::size_t n, uint8_t seed = 0) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

bytes part(const bytes& b, std::size_t from, std::size_t n) { return bytes(b.begin() + from, b.begin() + from + n); }

struct write : ::testing::Test {
    rig r;
    gu_ctl& c = r.c;
    fake_driver& drv = r.drv;
    void SetUp() override { c.addrOwn = pa(30); }
};

TEST_F(write, cmd_of_512_is_one_chunk_and_513_two) {
    const bytes b = pattern(513);
    drv.on_send(rq_cmd(1, true, ti1), part(b, 0, 512)).on_receive(rp_out(0, 512), {}, 512);
    drv.on_send(rq_cmd(2, false, ti1), part(b, 0, 512))
        .on_send(rq_cmd(2, true, ti1), part(b, 512, 1))
        .on_receive(rp_out(0, 513), {}, 512);
    EXPECT_EQ(c.cmd(b.data(), 512, ti1), 512);
    EXPECT_EQ(c.cmd(b.data(), 513, ti1), 513);
    EXPECT_TRUE(c.good());
    // Counts transactions, not requests: the 513 bytes took two requests, both numbered 2.
    EXPECT_EQ(c.iSeq, 2);
}

TEST_F(write, cmd_of_nothing_sends_nothing_even_when_bad) {
    const uint8_t b = 0x3F;
    // Null with a count of 5 and a pointer with a count of 0 both mean no data: the call returns 0
    // without touching the status or the sequence number.
    c.fail("earlier", 2);
    EXPECT_EQ(c.cmd(nullptr, 5, ti1), 0);
    EXPECT_EQ(c.cmd(&b, 0, ti1), 0);
    EXPECT_EQ(c.number, 2);
    c.bad("earlier", 3);
    EXPECT_EQ(c.cmd(&b, 0, ti1), 0);
    EXPECT_EQ(c.iSeq, 0);
    EXPECT_TRUE(drv.calls.empty());
}

TEST_F(write, cmd_controller_form_writes_the_count_back) {
    const bytes b = hex("3f5f");
    drv.on_cmd(b, 0, 1);
    // In: bytes offered. Out: bytes the reply says were taken, here 1 of 2.
    int32_t count = 2;
    c.cmd_ctl(b.data(), count, ti1);
    EXPECT_EQ(count, 1);
}

TEST_F(write, channel_failure_on_the_second_of_three_chunks_returns_the_first) {
    const bytes b = pattern(1100);
    drv.on_send(rq_cmd(1, false, ti1), part(b, 0, 512)).on_send(rq_cmd(1, false, ti1), part(b, 512, 512));
    // Calls count from 0, so the second send fails. Of 512 + 512 + 76 bytes only the first chunk
    // counts as sent, and the third is not tried.
    drv.iFailCall = 1;
    EXPECT_EQ(c.cmd(b.data(), 1100, ti1), 512);
    EXPECT_EQ(c.kind, gu_stat::kBad);
    EXPECT_STREQ(c.text, "gu_c");
    EXPECT_EQ(c.number, 155);
    EXPECT_EQ(drv.calls.size(), 2u);
}

TEST_F(write, channel_failure_on_the_reply_returns_every_byte_sent) {
    const bytes b = pattern(600);
    drv.on_send(rq_cmd(1, false, ti1), part(b, 0, 512))
        .on_send(rq_cmd(1, true, ti1), part(b, 512, 88))
        .on_receive(rp_out(0, 600));
    // Calls 0 and 1 are the sends and call 2 is the receive, so all 600 bytes have gone out by
    // then.
    drv.iFailCall = 2;
    EXPECT_EQ(c.cmd(b.data(), 600, ti1), 600);
    EXPECT_EQ(c.number, 155);
}

TEST_F(write, the_reply_count_is_the_result_and_eerr_decides) {
    struct row {
        uint32_t eErr;
        int32_t kind;
    };
    const bytes b = pattern(100);
    const row rows[] = {{0, gu_stat::kGood}, {9, gu_stat::kFail}};
    for (const row& w : rows) {
        SCOPED_TRACE(w.eErr);
        // 60 of 100 bytes is no failure in itself; the status follows eErr.
        drv.on_cwr({b}, term_out(), w.eErr, 60);
        EXPECT_EQ(c.cwr(b.data(), 100, ti1, nullptr), 60);
        EXPECT_EQ(c.kind, w.kind);
        EXPECT_EQ(c.bus_err(), static_cast<int32_t>(w.eErr));
    }
}

TEST_F(write, body_and_trailer_are_chunked_separately_options_on_the_last) {
    const bytes body = pattern(600);
    const char szTrailer[] = "\n";
    term_out to = term_out().set_end(true);
    to.chEos = 10;
    // The 88 bytes left of the body are not merged with the trailer, and the options go only with
    // the final chunk.
    drv.on_send(rq_cwr(1, false, ti1), part(body, 0, 512))
        .on_send(rq_cwr(1, false, ti1), part(body, 512, 88))
        .on_send(rq_cwr(1, true, ti1, to), hex("0a"))
        .on_receive(rp_out(0, 601), {}, 512);
    int32_t count = 600;
    c.cwr(body.data(), count, szTrailer, to, ti1);
    EXPECT_EQ(count, 601);
    EXPECT_TRUE(c.good());
}

TEST_F(write, pieces_that_are_empty_are_left_out) {
    struct row {
        const char* name;
        const uint8_t* data;
        int32_t count;
        const char* trailer;
        bytes sent;  // one request with fLast 1, or nothing
    };
    const bytes b512 = pattern(512);
    const row rows[] = {
        {"null body with trailer", nullptr, 5, "\n", hex("0a")},
        {"empty body with trailer", b512.data(), 0, "\n", hex("0a")},
        {"512 bytes without trailer", b512.data(), 512, nullptr, b512},
        {"512 bytes with an empty trailer", b512.data(), 512, "", b512},
        {"null body and null trailer", nullptr, 0, nullptr, {}},
    };
    const term_out to = term_out().set_end(true);
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        rig x;
        // 7 matches no row's size, so the count can only have come from the reply.
        if (!w.sent.empty()) x.drv.on_send(rq_cwr(1, true, ti1, to), w.sent).on_receive(rp_out(0, 7));
        x.c.fail("earlier", 4);
        int32_t count = w.count;
        x.c.cwr(w.data, count, w.trailer, to, ti1);
        EXPECT_EQ(count, w.sent.empty() ? 0 : 7);
        EXPECT_EQ(x.c.iSeq, w.sent.empty() ? 0 : 1);
        // With nothing to send the earlier fail stays.
        EXPECT_EQ(x.c.kind, w.sent.empty() ? gu_stat::kFail : gu_stat::kGood);
    }
}

TEST_F(write, one_buffer_cwr_without_options_carries_zero_options) {
    const bytes b = pattern(3);
    drv.on_send(rq_cwr(1, true, ti1), b).on_receive(rp_out(0, 3));
    EXPECT_EQ(c.cwr(b.data(), 3, ti1, nullptr), 3);
}

TEST_F(write, send_addresses_then_writes_with_two_transactions) {
    const char szBody[] = "F0R7Z0P0Q0X";
    const term_out to = term_out().set_end(true);
    drv.on_cmd(hex("5e 3f 29")).on_cwr({bytes(szBody, szBody + 11), hex("0a")}, to);
    int32_t count = 11;
    c.send(pa(9), szBody, count, "\n", to, ti1);
    EXPECT_EQ(count, 12);
    EXPECT_EQ(c.iSeq, 2);
    EXPECT_TRUE(c.good());
}

TEST_F(write, send_text_and_send_to_a_list) {
    const term_out to = term_out().set_end(true);
    drv.on_cmd(hex("5e 3f 29")).on_cwr({hex("2a 49 44 4e 3f"), hex("0a")}, to);
    c.send(pa(9), "*IDN?", "\n", to, ti1);
    // Listen addresses are 0x20 plus the primary; 64 is secondary 4, 0x60 + 4, right after its
    // primary 29.
    drv.on_cmd(hex("5e 3f 25 27 29 64")).on_cwr({hex("41")}, to);
    int32_t count = 1;
    c.send(addr_list{pa(5), pa(7), pa_sa(9, 4)}, "A", count, nullptr, to, ti1);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(c.good());
}

TEST_F(write, send_whose_addressing_fails_writes_nothing) {
    // The reply carries error 5, so no data write follows and count keeps its input value.
    drv.on_cmd(hex("5e 3f 29"), 5);
    int32_t count = 11;
    c.send(pa(9), "F0R7Z0P0Q0X", count, "\n", term_out(), ti1);
    EXPECT_EQ(count, 11);
    EXPECT_EQ(c.kind, gu_stat::kFail);
    EXPECT_STREQ(c.text, "bus error no");
    EXPECT_EQ(c.number, 5);
}

TEST_F(write, send_to_an_empty_list_keeps_an_earlier_fail_and_sends_nothing) {
    c.fail("earlier", 4);
    int32_t count = 2;
    c.send(addr_list(), "AB", count, "\n", term_out(), ti1);
    // Untouched, unlike a cwr with nothing to send, which sets the count to 0.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(c.number, 4);
    EXPECT_TRUE(drv.calls.empty());
}

TEST_F(write, address_listeners_and_talker) {
    // The controller talks to the listeners as 5e and listens to the talker as 3e, both derived
    // from addrOwn 30.
    drv.on_cmd(hex("5e 3f 25 27")).on_cmd(hex("3f 3e 49 62"));
    c.address_listeners(addr_list{pa(5), pa(7)}, ti1);
    c.address_talker(pa_sa(9, 2), ti1);
    EXPECT_TRUE(c.good());
}

TEST_F(write, pass_control_reports_standby_not_the_transfer_error) {
    // The status request that follows replaces the command's error 7, so the call ends good.
    drv.on_cmd(hex("3f 3e 49 09"), 7).on_status(rq_ca(false, false));
    c.pass_control(pa(9), ti1);
    EXPECT_TRUE(c.good()) << c.stat();
}

}  // namespace
