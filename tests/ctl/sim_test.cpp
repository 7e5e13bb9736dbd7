// Controller operations end to end on a simulated bench: the bus state they
// leave behind, seen from the instruments.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fake_driver.h"
#include "sim_bench.h"

namespace {

// Each test gets a fresh fixture that puts instruments on a simulated bus, serves that bus as a
// channel and opens a handle on it as controller at address 30 with remote enable on. A test
// prepares an instrument, calls operations through c, then checks what came back, the instruments'
// own fields or the bus state. Status lives in c and a later transfer can replace an earlier fail,
// so good() is mostly checked right after the calls it concerns.
const time_val ti1{1, 0};
const time_val tiSettle{0, 10000};

// The secondary counts only when both addresses carry one: 7/2 differs from 7/5 and from a plain
// 7, while two plain addresses match whatever their iSa holds.
bool same(const bus_addr& a, const bus_addr& b) {
    return a.iPa == b.iPa && a.fSa == b.fSa && (!a.fSa || a.iSa == b.iSa);
}

std::string show(const addr_list& l) {
    std::string s;
    for (const bus_addr& a : l) s += std::to_string(a.iPa) + (a.fSa ? "/" + std::to_string(a.iSa) : "") + " ";
    return s;
}

// Six instruments, two of them behind one primary address with secondaries.
struct on_bench : ::testing::Test {
    // Declared first because the references below are initialised from it, and destroyed last,
    // after the handle.
    sim_bench b;
    sim_generic& gen5 = b.add_generic(5);
    sim_generic& gen7s2 = b.add_generic(sim_addr(7, 2), "GUSIM,SECOND,0,1.0");
    sim_silent& sil7s5 = b.add_silent(sim_addr(7, 5));
    sim_dmm& dmm9 = b.add_dmm(9);
    sim_silent& sil12 = b.add_silent(12);
    sim_silent& sil20s4 = b.add_silent(sim_addr(20, 4));
    std::unique_ptr<gu_handle> h;
    gu_ctl* c = nullptr;
    const term_out toEnd = term_out().set_end(true);

    void SetUp() override {
        // The name served here is the one the handle asks for after k:, so the channel has to be
        // up before the handle is made. A fatal failure in SetUp keeps the test body from running
        // with c still null.
        ASSERT_TRUE(b.serve("ctlsim"));
        h.reset(new gu_handle("k:ctlsim"));
        ASSERT_TRUE(h->good()) << h->stat();
        c = h->ctl();
        c->open(true, pa(30)).ifc().ren(true);
        ASSERT_TRUE(c->good()) << c->stat();
    }
    void TearDown() override { h.reset(); }

    const sim_node& node(const sim_addr& a) { return *b.bus().node(a); }
};

TEST_F(on_bench, find_listeners_returns_exactly_the_bench) {
    addr_list candidates;
    // Only primaries are offered, so the secondaries in the result come from the search itself.
    // Address 30 is the controller's own and is not expected back.
    for (int i = 0; i <= 30; ++i) candidates.push_back(pa(i));
    addr_list found;
    c->find_listeners(found, candidates, tiSettle, ti1);
    ASSERT_TRUE(c->good()) << c->stat();
    const addr_list expected{pa(5), pa_sa(7, 2), pa_sa(7, 5), pa(9), pa(12), pa_sa(20, 4)};
    ASSERT_EQ(found.size(), expected.size()) << show(found);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(same(found[i], expected[i])) << show(found);
    // The search ends with UNL: nobody is left listening.
    EXPECT_FALSE(node(12).fListen);
}

TEST_F(on_bench, find_rqs_finds_the_requester_and_answers_it) {
    sil12.request_service(0x01);
    const addr_list list{pa(5), pa(9), pa(12), pa_sa(20, 4)};
    uint8_t stb = 0;
    std::size_t pos = 0;
    c->find_rqs(stb, pos, list, ti1);
    ASSERT_TRUE(c->good()) << c->stat();
    EXPECT_EQ(pos, 2u);
    // The poll returns 0x01 with the request bit 0x40 added.
    EXPECT_EQ(stb, 0x41);
    EXPECT_FALSE(sil12.requests_service());
    EXPECT_FALSE(b.bus().serial_poll_mode());
    // Answered, it no longer asks: the search runs to the end.
    c->find_rqs(stb, pos, list, ti1);
    EXPECT_EQ(pos, list.size());
}

TEST_F(on_bench, spoll_all_returns_every_status_byte_in_order) {
    // The answer is left unread, so gen5 has a message waiting when it is polled.
    c->send(pa(5), "*IDN?", "\n", toEnd, ti1);
    ASSERT_TRUE(c->good()) << c->stat();
    sil12.stb = 0x05;
    sil20s4.stb = 0x22;
    stb_list stbs;
    c->spoll_all(stbs, {pa(5), pa(12), pa_sa(20, 4)}, ti1);
    ASSERT_TRUE(c->good()) << c->stat();
    EXPECT_EQ(stbs, (stb_list{sim_generic::stbMessage, 0x05, 0x22}));
    EXPECT_FALSE(b.bus().serial_poll_mode());
    uint8_t stb = 0;
    c->spoll(stb, pa_sa(20, 4), ti1);
    EXPECT_EQ(stb, 0x22);
}

TEST_F(on_bench, ppoll_after_ppc_shows_the_configured_lines) {
    sil12.fIst = true;
    sil20s4.fIst = false;
    c->ppc(pa(12), 3, 1, ti1).ppc(pa_sa(20, 4), 5, 0, ti1);
    ASSERT_TRUE(c->good()) << c->stat();
    uint32_t ppr = 0;
    c->ppoll(&ppr, ti1);
    EXPECT_EQ(ppr, 0x28u);
    // The sense no longer matches: line 3 falls silent.
    sil12.fIst = false;
    c->ppoll(&ppr, ti1);
    EXPECT_EQ(ppr, 0x20u);
    c->ppd_list({pa_sa(20, 4)}, ti1);
    c->ppoll(&ppr, ti1);
    EXPECT_EQ(ppr, 0u);
    EXPECT_TRUE(c->good()) << c->stat();
}

TEST_F(on_bench, reset_sys_resets_the_listed_devices_and_leaves_them_remote) {
    // SetUp turned remote enable on, so it is dropped first to show that reset_sys raises it
    // again.
    c->ren_off();
    c->reset_sys({pa(5), pa(12)}, ti1);
    ASSERT_TRUE(c->good()) << c->stat();
    EXPECT_EQ(gen5.resets(), 1);
    EXPECT_EQ(std::string(sil12.heard.begin(), sil12.heard.end()), "*RST\n");
    // Five bytes with END on the last, index 4.
    EXPECT_EQ(sil12.ends, (std::vector<std::size_t>{4}));
    EXPECT_EQ(sil12.cClears, 1);
    EXPECT_TRUE(sil12.fRemote);
    EXPECT_TRUE(node(5).fRemote);
    EXPECT_TRUE(b.bus().ren_on());
    // Not listed: cleared by DCL like everyone, but sent nothing.
    EXPECT_TRUE(sil20s4.heard.empty());
    EXPECT_EQ(gen7s2.resets(), 0);
}

TEST_F(on_bench, device_operations_reach_the_addressed_devices_only) {
    c->clear(pa(12), ti1);
    EXPECT_EQ(sil12.cClears, 1);
    EXPECT_EQ(sil20s4.cClears, 0);
    c->trigger_list({pa(12), pa_sa(20, 4)}, ti1);
    EXPECT_EQ(sil12.cTriggers, 1);
    EXPECT_EQ(sil20s4.cTriggers, 1);
    EXPECT_EQ(sil7s5.cTriggers, 0);
    c->lockout_list({pa(12)}, ti1);
    EXPECT_TRUE(sil12.fRemote);
    EXPECT_TRUE(sil12.fLockout);
    c->local_list({pa(12)}, ti1);
    EXPECT_FALSE(sil12.fRemote);
    c->remote_list({pa_sa(7, 5)}, ti1);
    EXPECT_TRUE(sil7s5.fRemote);
    EXPECT_FALSE(gen7s2.resets());
    c->ren_off();
    EXPECT_FALSE(sil7s5.fRemote);
    EXPECT_TRUE(c->good()) << c->stat();
}

TEST_F(on_bench, send_and_receive_talk_to_an_instrument) {
    c->send(pa_sa(7, 2), "*IDN?", "\n", toEnd, ti1);
    char buf[64] = {};
    // In: room in the buffer. Out: bytes received, which bounds the string below.
    int32_t count = sizeof buf;
    int32_t term = 0;
    c->receive(buf, count, pa_sa(7, 2), term_in(), ti1, &term);
    ASSERT_TRUE(c->good()) << c->stat();
    EXPECT_EQ(std::string(buf, count), "GUSIM,SECOND,0,1.0\n");
    EXPECT_EQ(term, 'E');
}

TEST_F(on_bench, a_write_with_no_listener_reports_the_bus_error) {
    int32_t count = 2;
    c->send(pa(3), "AB", count, nullptr, toEnd, ti1);
    EXPECT_EQ(c->kind, gu_stat::kFail);
    EXPECT_STREQ(c->text, "bus error no");
    EXPECT_EQ(c->number, static_cast<int32_t>(errNoListener));
    // The count now holds what was accepted, none of the 2 bytes offered.
    EXPECT_EQ(count, 0);
}

}  // namespace
