// Serial polls, the service-request search and the listener search.
#include <gtest/gtest.h>

#include "fake_driver.h"

namespace {

// Runs serial polls, the search for a service requester and the search for listeners against a
// scripted driver. A test queues the commands, reads and line states it expects, then calls the
// controller and checks the results. The driver matches requests to the script in order, so a step
// missing from the script also checks that the controller sends nothing there.
const time_val ti1{1, 0};
const time_val tiSettle{0, 20000};

struct poll : ::testing::Test {
    rig r;
    gu_ctl& c = r.c;
    fake_driver& drv = r.drv;
    void SetUp() override { c.addrOwn = pa(30); }
    // A one-byte status read answered with stb.
    void on_stb(uint8_t stb, uint32_t eErr = 0) {
        // An error reply carries no data byte, so stb is ignored when eErr is set.
        drv.on_read(1).on_receive(rp_crd(eErr, false, false), eErr ? bytes() : bytes{stb}, 1);
    }
};

TEST_F(poll, spoll_of_one_device) {
    // 3f unlistens, 3e makes address 30 listen, 18 enables serial polling and 49 (0x40 + 9) makes
    // device 9 talk; 19 5f later disables polling and untalks.
    drv.on_cmd(hex("3f 3e 18 49"));
    on_stb(0x41);
    drv.on_cmd(hex("19 5f"));
    drv.on_cmd(hex("3f 3e 18 49 64"));
    on_stb(0x02);
    drv.on_cmd(hex("19 5f"));
    uint8_t stb = 0;
    c.spoll(stb, pa(9), ti1);
    EXPECT_EQ(stb, 0x41);
    c.spoll(stb, pa_sa(9, 4), ti1);
    EXPECT_EQ(stb, 0x02);
    EXPECT_TRUE(c.good());
}

TEST_F(poll, spoll_read_error_sends_no_disable) {
    // The script ends at the failed read, so a 19 5f sent after it would fail the test.
    drv.on_cmd(hex("3f 3e 18 49"));
    on_stb(0, 5);
    uint8_t stb = 0x77;
    c.spoll(stb, pa(9), ti1);
    EXPECT_EQ(stb, 0x77);
    EXPECT_EQ(c.kind, gu_stat::kFail);
    EXPECT_STREQ(c.text, "bus error no");
    EXPECT_EQ(c.number, 5);
}

TEST_F(poll, spoll_all_appends_every_byte_in_order) {
    drv.on_cmd(hex("3f 3e 18")).on_cmd(hex("43"));
    on_stb(0x10);
    drv.on_cmd(hex("49"));
    on_stb(0x20);
    drv.on_cmd(hex("19 5f"));
    stb_list stbs{0x99};
    c.spoll_all(stbs, {pa(3), pa(9)}, ti1);
    EXPECT_EQ(stbs, (stb_list{0x99, 0x10, 0x20}));
    EXPECT_TRUE(c.good());
}

TEST_F(poll, spoll_all_and_find_rqs_over_an_empty_list) {
    // Enable and disable go out even with nobody to poll. find_rqs then sets pos to the list size,
    // 0, and clears stb, so the old 0x40 cannot pass for a request.
    drv.on_cmd(hex("3f 3e 18")).on_cmd(hex("19 5f"));
    drv.on_cmd(hex("3f 3e 18")).on_cmd(hex("19 5f"));
    stb_list stbs;
    c.spoll_all(stbs, {}, ti1);
    EXPECT_TRUE(stbs.empty());
    uint8_t stb = 0x40;
    std::size_t pos = 7;
    c.find_rqs(stb, pos, {}, ti1);
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(stb, 0);
}

TEST(find_rqs, polls_from_the_first_and_stops_at_the_requester) {
    struct row {
        const char* name;
        int requester;  // position in the list, or -1
    };
    const row rows[] = {{"first", 0}, {"middle", 1}, {"last", 2}, {"absent", -1}};
    const addr_list list{pa(3), pa(5), pa(7)};
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        // Declared after the trace, the rig is destroyed before it, so steps left over are still
        // reported under the row's name.
        rig r;
        r.c.addrOwn = pa(30);
        r.drv.on_cmd(hex("3f 3e 18"));
        for (int i = 0; i < 3; ++i) {
            r.drv.on_cmd(bytes{static_cast<uint8_t>(0x40 + list[i].iPa)});
            const uint8_t stb = i == w.requester ? 0x41 : 0x01;
            r.drv.on_read(1).on_receive(rp_crd(0, false, false), bytes{stb}, 1);
            // Nobody past the requester is polled: "middle" scripts 43 and 45, then the disable,
            // and no 47.
            if (i == w.requester) break;
        }
        r.drv.on_cmd(hex("19 5f"));
        // A stale requester byte from before must not stop the search.
        uint8_t stb = 0x40;
        std::size_t pos = 99;
        r.c.find_rqs(stb, pos, list, ti1);
        // With no requester pos is the list size, 3, and stb holds the last byte polled.
        EXPECT_EQ(pos, w.requester < 0 ? list.size() : static_cast<std::size_t>(w.requester));
        EXPECT_EQ(stb, w.requester < 0 ? 0x01 : 0x41);
        EXPECT_TRUE(r.c.good());
    }
}

TEST_F(poll, find_rqs_keeps_pos_when_enabling_fails) {
    drv.on_cmd(hex("3f 3e 18"), 3);
    uint8_t stb = 0;
    std::size_t pos = 42;
    c.find_rqs(stb, pos, {pa(3)}, ti1);
    EXPECT_EQ(pos, 42u);
    EXPECT_EQ(c.number, 3);
}

TEST_F(poll, find_listeners_needs_the_ndac_capability) {
    c.arch.fLinec = 0xFD;
    addr_list found;
    c.find_listeners(found, {pa(9)}, tiSettle, ti1);
    EXPECT_TRUE(drv.calls.empty());
    EXPECT_EQ(c.bus_err(), 14);
    EXPECT_EQ(c.kind, gu_stat::kFail);
    EXPECT_STREQ(c.text, "error no");
    EXPECT_EQ(c.number, 14);
}

TEST_F(poll, find_listeners_over_no_candidates_unlistens) {
    c.arch.fLinec = 0x02;
    drv.on_cmd(hex("3f"));
    addr_list found;
    c.fail("earlier", 5);
    c.find_listeners(found, {}, tiSettle, ti1);
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(c.good()) << c.stat();
}

TEST_F(poll, find_listeners_records_a_primary_listener_once) {
    c.arch.fLinec = 0x02;
    // The candidate's secondary 5 is never sent: 29 (0x20 + 9) alone is answered on NDAC, bit
    // 0x02, so a plain primary is recorded, appended after pa(1).
    drv.on_cmd(hex("3f 29")).on_settle(0x02, tiSettle).on_cmd(hex("3f"));
    addr_list found{pa(1)};
    c.find_listeners(found, {pa_sa(9, 5)}, tiSettle, ti1);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].iPa, 9);
    EXPECT_FALSE(found[1].fSa);
    EXPECT_EQ(found[1].iSa, 0);
}

TEST_F(poll, find_listeners_probes_secondaries_one_by_one_after_a_group_answer) {
    c.arch.fLinec = 0x02;
    bytes all;
    for (int s = 0x60; s <= 0x7E; ++s) all.push_back(static_cast<uint8_t>(s));
    drv.on_cmd(hex("3f 29")).on_settle(0, tiSettle);
    drv.on_cmd(all).on_settle(0x02, tiSettle);
    drv.on_cmd(hex("3f 29"));
    for (int s = 0x60; s <= 0x7E; ++s) {
        drv.on_cmd(bytes{static_cast<uint8_t>(s)}).on_settle(s == 0x62 ? 0x02 : 0, tiSettle);
        // A hit is followed by an unlisten and the primary again. Otherwise the device at
        // secondary 2 would stay addressed and hold NDAC, and 0x63 would seem to answer too.
        if (s == 0x62) drv.on_cmd(hex("3f 29"));
    }
    // A primary where nobody answers at all: the group probe ends it.
    drv.on_cmd(hex("3f 2b")).on_settle(0, tiSettle).on_cmd(all).on_settle(0, tiSettle);
    drv.on_cmd(hex("3f"));
    addr_list found;
    c.find_listeners(found, {pa(9), pa(11)}, tiSettle, ti1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].iPa, 9);
    EXPECT_TRUE(found[0].fSa);
    EXPECT_EQ(found[0].iSa, 2);
    EXPECT_TRUE(c.good()) << c.stat();
}

TEST_F(poll, find_listeners_stops_at_a_failing_pause) {
    c.arch.fLinec = 0x02;
    // The steps of on_settle are written out so that its pause can fail with 9; no lines request
    // and no closing 3f may follow.
    drv.on_cmd(hex("3f 29")).on_status(rq_ca(false, false)).on_status(rq_wait(0, tiSettle), 9);
    addr_list found;
    c.find_listeners(found, {pa(9)}, tiSettle, ti1);
    EXPECT_EQ(c.number, 9);
    EXPECT_TRUE(found.empty());
}

}  // namespace
