// The controller library on the simulated bench: the console program's
// measurement script on the default bench, the listener search, and the
// lab bench's instruments.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "gu_c.h"
#include "sim_bench.h"

namespace {

// Drives a gu_ctl controller against simulated instruments, checking both what its calls return
// and what the bus, the clock and the devices show. A bench is filled with devices, served under a
// name, and reached through a gu_handle on "k:" plus that name; the controller is then opened
// before it touches the bus. Test and controller share the bench, so assertions can look straight
// at a device while the commands travel through the handle. Time limits are measured with
// bench.now() while the bench clock is virtual, and with steady_clock once it follows the wall.
constexpr const char* szPrefix = "simctl";
// Primary address 30 without a secondary. The second-listener test builds the controller's listen
// byte from the same number, 0x20 + 30 = 0x3e, so the two must change together.
const bus_addr own{30, false, 0};
const bus_addr meterAddr{iDefaultDmmAddr, false, 0};

// The console script's cycles, step by step, with what each step must show.
std::string run_script(gu_ctl& c, sim_bench& bench, const sim_dmm& meter) {
    const term_out to = term_out().set_end(true);
    const term_in tin;
    const time_val sec1{1, 0}, sec10{10, 0}, now{0, 0};
    std::ostringstream out;
    char buf[2048];
    EXPECT_TRUE(c.open(true, own).good()) << c.stat();
    EXPECT_TRUE(c.ifc(sec1).good()) << c.stat();
    // REN has to be on before the meter is addressed: under IEEE 488 a device enters remote when
    // it is addressed to listen with REN true. Without this the closing check that the meter is
    // back in local would prove nothing.
    EXPECT_TRUE(c.ren(true).good()) << c.stat();
    EXPECT_TRUE(c.clear(meterAddr, sec1).good()) << c.stat();
    // The optional group takes a suffix of a comma, six digits, another comma and ten digits or
    // dots, so both NVDC+1.234567E+00 and the same with ,000001,0000000.10 match. CR LF is
    // required in either form.
    const std::regex reading("^NVDC[+-][0-9]\\.[0-9]{6}E[+-][0-9]{2}(,[0-9]{6},[0-9.]{10})?\r\n$");
    for (int cycle = 0; cycle < 10; ++cycle) {
        SCOPED_TRACE(cycle);
        EXPECT_TRUE(c.send(meterAddr, "F0R7Z0P0Q0X", "\n", to, sec10).good()) << c.stat();
        // count goes in as the room in buf and comes back as the bytes received, so it is set
        // again before the next receive.
        int32_t count = sizeof buf;
        int32_t term = 0;
        EXPECT_TRUE(c.receive(buf, count, meterAddr, tin, sec10, &term).good()) << c.stat();
        const std::string first(buf, static_cast<std::size_t>(count));
        EXPECT_TRUE(std::regex_match(first, reading)) << first;
        // 'E' says that the read ended on END and not because the buffer was full.
        EXPECT_EQ(term, 'E');
        // A zero time limit makes this a look at the bus, not a wait. The result goes unchecked
        // because either outcome is fine, and the send that follows must come out good regardless.
        c.wait(0x100, now, false);
        // The text between D and X in the first string, two spaces and RUN, is what the display
        // must still show after the last cycle.
        for (const char* psz : {"D  RUNX", "S0M4X", "R0X", "Q0X", "Q01X"})
            EXPECT_TRUE(c.send(meterAddr, psz, "\n", to, sec10).good()) << psz << ' ' << c.stat();
        const sim_time t0 = bench.now();
        EXPECT_TRUE(c.wait(0x100, sec10, false).good()) << c.stat();
        // Staying under the 10 s limit in bench time shows that the request ended the wait, not
        // the time limit.
        EXPECT_LT(bench.now() - t0, 10 * tiSecond);
        uint8_t stb = 0;
        EXPECT_TRUE(c.spoll(stb, meterAddr, sec10).good()) << c.stat();
        // 0x40 is the request-service bit of an IEEE 488 serial poll byte, so this ties the
        // service request to the meter.
        EXPECT_EQ(stb & 0x40, 0x40);
        EXPECT_FALSE(bench.bus().srq());  // the poll answered the request
        EXPECT_TRUE(c.send(meterAddr, "B1X", "\n", to, sec10).good()) << c.stat();
        count = sizeof buf;
        EXPECT_TRUE(c.receive(buf, count, meterAddr, tin, sec10).good()) << c.stat();
        EXPECT_GE(count, 24);
        // The transcript strings together the first answer, the status byte in hex and the second
        // answer, so two runs can be compared byte for byte.
        out << first << std::hex << static_cast<unsigned>(stb)
            << std::string(buf, static_cast<std::size_t>(count));
    }
    // '?' is 0x3f, unlisten, and '_' is 0x5f, untalk. cmd returns the number of command bytes
    // sent, hence 2.
    EXPECT_EQ(c.cmd("?_", 2, sec1), 2);
    EXPECT_TRUE(c.close().good()) << c.stat();
    EXPECT_EQ(meter.display(), "  RUN");
    EXPECT_FALSE(meter.is_remote());  // close released REN
    return out.str();
}

// Bench and handle live inside the loop body, so the handle and then the bench are destroyed
// before the same name is served again. The second run therefore starts from a fresh bench, and
// any dependence on real time or leftover state would show up as a difference between the
// transcripts.
TEST(controller_on_sim, console_script_on_the_default_bench) {
    std::string runs[2];
    for (std::string& s : runs) {
        sim_bench bench;
        const sim_dmm& meter = sim_default_bench(bench);
        ASSERT_TRUE(bench.serve(szPrefix));
        gu_handle h((std::string("k:") + szPrefix).c_str());
        ASSERT_TRUE(h.good()) << h.stat();
        s = run_script(*h.ctl(), bench, meter);
    }
    // The same bench gives the same readings.
    EXPECT_EQ(runs[0], runs[1]);
}

// The candidates are plain primary addresses, and the search tries secondaries where the primary
// alone gets no listener. Here 9 yields one entry, 12 yields two (secondaries 2 and 17) and 7
// yields none, so three results from three candidates is a coincidence.
TEST(controller_on_sim, find_listeners) {
    sim_bench bench;
    bench.add_dmm(9);
    bench.add_silent(sim_addr(12, 2));
    bench.add_generic(sim_addr(12, 17));
    ASSERT_TRUE(bench.serve(szPrefix));
    gu_handle h((std::string("k:") + szPrefix).c_str());
    ASSERT_TRUE(h.good());
    gu_ctl& c = *h.ctl();
    ASSERT_TRUE(c.open(true, own).good());
    const addr_list candidates{{9, false, 0}, {12, false, 0}, {7, false, 0}};
    addr_list found;
    c.find_listeners(found, candidates, time_val{0, 1000}, time_val{1, 0});
    ASSERT_TRUE(c.good()) << c.stat();
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].iPa, 9);
    EXPECT_FALSE(found[0].fSa);
    EXPECT_EQ(found[1].iPa, 12);
    EXPECT_TRUE(found[1].fSa);
    EXPECT_EQ(found[1].iSa, 2);
    EXPECT_EQ(found[2].iSa, 17);
}

// A bench built with 0 cannot sense lines, which a listener search depends on. The call log has
// the same length before and after, so the controller gives error 14 without a single call to the
// driver.
TEST(controller_on_sim, find_listeners_without_line_sensing) {
    sim_bench bench(0);
    bench.add_dmm(9);
    ASSERT_TRUE(bench.serve(szPrefix));
    gu_handle h((std::string("k:") + szPrefix).c_str());
    ASSERT_TRUE(h.good());
    gu_ctl& c = *h.ctl();
    ASSERT_TRUE(c.open(true, own).good());
    addr_list found;
    const std::size_t cCalls = bench.log().calls.size();
    c.find_listeners(found, addr_list{{9, false, 0}}, time_val{0, 1000}, time_val{1, 0});
    EXPECT_EQ(c.bus_err(), 14);
    EXPECT_EQ(bench.log().calls.size(), cCalls);
}

// The lab bench through the controller, as the gateway and shell use it.
class lab_bench_test : public ::testing::Test {
protected:
    // Declared ahead of h so that the handle is destroyed first, while the bench it talks to still
    // exists.
    sim_bench bench;
    // A pointer because the handle can be made only after SetUp has served the bench.
    std::unique_ptr<gu_handle> h;
    const term_out to = term_out().set_end(true);
    const time_val sec1{1, 0};

    void SetUp() override {
        sim_lab_bench(bench);
        ASSERT_TRUE(bench.serve(szPrefix));
        h.reset(new gu_handle((std::string("k:") + szPrefix).c_str()));
        ASSERT_TRUE(h->good()) << h->stat();
        ASSERT_TRUE(c().open(true, own).good()) << c().stat();
    }
    gu_ctl& c() { return *h->ctl(); }
    // The terminator is empty, so callers put any "\n" into out themselves and binary data goes
    // out unchanged. n comes back as the count sent, which must be the whole string.
    void write(int32_t pa, const std::string& out) {
        int32_t n = static_cast<int32_t>(out.size());
        EXPECT_TRUE(c().send(bus_addr{pa, false, 0}, out.data(), n, "", to, sec1).good()) << c().stat();
        EXPECT_EQ(n, static_cast<int32_t>(out.size()));
    }
    // What a read says, or "" when it failed.
    std::string write_read(int32_t pa, const std::string& out, std::size_t max = 4096) {
        const bus_addr a{pa, false, 0};
        write(pa, out);
        std::string in(max, '\0');
        int32_t count = static_cast<int32_t>(max);
        c().receive(&in[0], count, a, term_in(), sec1);
        // A failed read and an empty answer both give "", so a test that cares about the
        // difference also looks at c().failed().
        in.resize(c().good() ? static_cast<std::size_t>(count) : 0);
        return in;
    }
};

TEST_F(lab_bench_test, instruments_at_their_addresses) {
    EXPECT_EQ(write_read(iLabGenericAddr, "*IDN?\n"), "GUSIM,MESSAGE INSTRUMENT,0,1.0\n");
    const std::string block = write_read(iLabGenericAddr, "BLOCK? 1000\n", 2000);
    // The block is '#', the digit 4 for the length of the count, the count 1000, the data and a
    // newline: 6 + 1000 + 1 = 1007 bytes.
    ASSERT_EQ(block.size(), 6 + 1000 + 1u);
    EXPECT_EQ(block.substr(0, 6), "#41000");
    // Data byte i is i & 0xff, so the last one, i = 999, is 231.
    EXPECT_EQ(static_cast<uint8_t>(block[6 + 999]), 999 & 0xff);
    EXPECT_EQ(write_read(iDefaultDmmAddr, "F0R7Z0P0Q0X\n").substr(0, 4), "NVDC");
}

TEST_F(lab_bench_test, loopback_is_exact_across_chunks) {
    std::string data;
    // At 512 bytes a chunk, 1500 bytes make three: 512 + 512 + 476. Multiplying by 7 runs through
    // all 256 byte values, so the data holds newlines too, the first at i = 38 (266 & 0xff = 10),
    // and neither direction may stop there.
    for (int i = 0; i < 1500; ++i) data += static_cast<char>((i * 7) & 0xff);
    write(iLabLoopbackAddr, "RECEIVE\n");
    write(iLabLoopbackAddr, data);
    EXPECT_EQ(write_read(iLabLoopbackAddr, "SEND\n"), data);
}

// The write succeeds, since the silent device does listen; it is the read that runs into the limit
// of 1 s. The upper bound of 2 s in bench time leaves room for the write.
TEST_F(lab_bench_test, silent_device_read_times_out_in_its_limit) {
    const sim_time t0 = bench.now();
    EXPECT_EQ(write_read(iLabSilentAddr, "*IDN?\n"), "");
    EXPECT_TRUE(c().failed());
    EXPECT_GE(bench.now() - t0, tiSecond);
    EXPECT_LT(bench.now() - t0, 2 * tiSecond);
}

TEST_F(lab_bench_test, pass_control_hands_the_bus_to_the_device) {
    ASSERT_TRUE(c().pass_control(bus_addr{iLabSilentAddr, false, 0}, sec1).good()) << c().stat();
    EXPECT_FALSE(bench.bus().is_cic());
    EXPECT_FALSE(bench.bus().atn());
    // No longer in charge: command bytes are refused until IFC takes it back.
    EXPECT_EQ(c().cmd("?", 1, sec1), 0);
    EXPECT_TRUE(c().failed());
    // IFC belongs to the system controller, a role held since open(true, own), so it works even
    // while another device is in charge.
    EXPECT_TRUE(c().ifc(sec1).good()) << c().stat();
    EXPECT_TRUE(bench.bus().is_cic());
}

TEST_F(lab_bench_test, a_second_listener_hears_every_byte_of_a_read) {
    write(iLabGenericAddr, "BLOCK? 1000\n");
    // UNL, UNT, the controller and the silent device listen, the generic talks.
    const uint8_t addr[] = {0x3f, 0x5f, 0x20 + 30, 0x20 + iLabSilentAddr, 0x40 + iLabGenericAddr};
    ASSERT_EQ(c().cmd(addr, sizeof addr, sec1), static_cast<int32_t>(sizeof addr));
    std::string in(2000, '\0');
    // crd reads with the addressing that cmd has just set up. receive would address the bus again
    // for itself, and the extra listener would be lost.
    const int32_t n = c().crd(&in[0], 2000, sec1, term_in());
    ASSERT_TRUE(c().good()) << c().stat();
    ASSERT_EQ(n, 6 + 1000 + 1);
    in.resize(static_cast<std::size_t>(n));
    const sim_node* node = bench.bus().node(sim_addr(iLabSilentAddr));
    ASSERT_NE(node, nullptr);
    const sim_silent* s = dynamic_cast<const sim_silent*>(node->pDev);
    ASSERT_NE(s, nullptr);
    // The BLOCK? command went to the generic device alone, so what the silent one heard is exactly
    // this read.
    EXPECT_EQ(std::string(s->heard.begin(), s->heard.end()), in);
    ASSERT_EQ(s->ends.size(), 1u);
    // ends holds the positions at which END arrived: one entry, index 1006 of 1007 bytes.
    EXPECT_EQ(s->ends[0], in.size() - 1);
}

TEST_F(lab_bench_test, reads_of_an_answer_in_windows_of_any_size) {
    std::string want = "#41000";
    for (int i = 0; i < 1000; ++i) want += static_cast<char>(i & 0xff);
    want += '\n';
    const bus_addr a{iLabGenericAddr, false, 0};
    // The sizes sit around the edges of the 1007-byte answer and the 512-byte chunk. With 1007 the
    // window fills on the very byte that carries END, which must still be reported; 1006 leaves
    // one byte for a second read; 7 takes 144 reads, the last of 6 bytes; 1 takes 1007, within the
    // loop's bound of 2000.
    for (const int32_t max : {4096, 1007, 1006, 513, 512, 7, 1}) {
        SCOPED_TRACE(max);
        write(iLabGenericAddr, "BLOCK? 1000\n");
        std::string got;
        // Reset for each window size, as an 'E' left from the previous one would end the loop
        // before its first read.
        int32_t term = 0;
        for (int i = 0; i < 2000 && term != 'E'; ++i) {
            std::string in(static_cast<std::size_t>(max), '\0');
            int32_t count = max;
            // Each pass addresses the instrument again, and the answer must go on where the last
            // window stopped.
            ASSERT_TRUE(c().receive(&in[0], count, a, term_in(), sec1, &term).good()) << c().stat();
            got.append(in, 0, static_cast<std::size_t>(count));
            // END comes with the answer's last byte and no sooner.
            EXPECT_EQ(term == 'E', got.size() == want.size()) << got.size();
        }
        EXPECT_TRUE(got == want) << got.size();
    }
}

}  // namespace

namespace {

using wall = std::chrono::steady_clock;

double seconds_since(wall::time_point t0) { return std::chrono::duration<double>(wall::now() - t0).count(); }

// A bench on the wall clock, as the network gateway serves one: a reading
// that takes 200 ms is there 200 ms later however the client looks for it,
// and a read of a device with nothing to say lasts its time limit.
class wall_bench_test : public ::testing::Test {
protected:
    void SetUp() override {
        meter = &bench.add_dmm(iDefaultDmmAddr);
        bench.add_silent(iLabSilentAddr);
        // The clock is switched before the bench is served, so everything done through the handle
        // already runs in real time.
        bench.bus().follow_wall(true);
        ASSERT_TRUE(bench.serve("simwall"));
        h.reset(new gu_handle("k:simwall"));
        ASSERT_TRUE(h->ctl() && h->ctl()->good());
        ASSERT_TRUE(c().open(true, own).good()) << c().stat();
        ASSERT_TRUE(c().ifc(sec1).good()) << c().stat();
        ASSERT_TRUE(c().ren(true).good()) << c().stat();
    }
    gu_ctl& c() { return *h->ctl(); }
    // S0: 200 ms a sample; Q1: service requested when a reading is ready.
    // The trigger starts the measurement over: the reading is 200 ms away.
    void slow_reading() {
        ASSERT_TRUE(c().send(meterAddr, "F0R7S0M0P0Q1X", "\n", term_out().set_end(true), sec1).good()) << c().stat();
        ASSERT_TRUE(c().trigger_list(addr_list{meterAddr}, sec1).good()) << c().stat();
    }

    const time_val sec1{1, 0};
    sim_bench bench;
    sim_dmm* meter = nullptr;
    std::unique_ptr<gu_handle> h;
};

TEST_F(wall_bench_test, a_reading_is_ready_in_its_time_however_it_is_awaited) {
    enum how { poll, srq, read };
    for (const how way : {poll, srq, read}) {
        SCOPED_TRACE(way);
        slow_reading();
        const wall::time_point t0 = wall::now();
        const uint32_t before = meter->readings();
        uint8_t stb = 0;
        if (way == poll) {
            // Serial polls with no wait between them, as a polling client sends.
            // A poll can take under 2 us, so the count bound must outlast the
            // reading's 200 ms by far: the time bound is the one that counts.
            for (int i = 0; i < 10000000 && !(stb & sim_dmm::stbReading) && seconds_since(t0) < 3; ++i)
                ASSERT_TRUE(c().spoll(stb, meterAddr, sec1).good()) << c().stat();
            EXPECT_TRUE(stb & sim_dmm::stbReading) << "polling never saw the reading";
        } else if (way == srq) {
            EXPECT_TRUE(c().wait(0x100, time_val{3, 0}, false).good()) << c().stat();
        } else {
            char buf[64];
            int32_t count = sizeof buf;
            EXPECT_TRUE(c().receive(buf, count, meterAddr, term_in(), time_val{3, 0}).good()) << c().stat();
            EXPECT_GT(count, 10);
        }
        const double s = seconds_since(t0);
        EXPECT_GE(s, 0.19);
        EXPECT_LT(s, 1.5) << "ready well before the time limit of 3 s";
        EXPECT_EQ(meter->readings(), before + 1);
        ASSERT_TRUE(c().clear(meterAddr, sec1).good()) << c().stat();
    }
}

TEST_F(wall_bench_test, a_read_of_a_silent_device_lasts_its_time_limit) {
    const bus_addr silent{iLabSilentAddr, false, 0};
    char buf[16];
    int32_t count = sizeof buf;
    const wall::time_point t0 = wall::now();
    // The limit is 300000000 ns, or 0.3 s, and the real time spent must lie between 0.29 s and 1
    // s.
    c().receive(buf, count, silent, term_in(), time_val{0, 300000000});
    const double s = seconds_since(t0);
    EXPECT_TRUE(c().failed());
    EXPECT_EQ(count, 0);
    EXPECT_GE(s, 0.29);
    EXPECT_LT(s, 1.0);
}

TEST(wall_clock, follows_the_wall_and_back) {
    sim_clock clk;
    clk.move_to(5 * tiSecond);  // virtual: at once
    EXPECT_EQ(clk.now(), 5 * tiSecond);
    clk.follow_wall(true);
    const wall::time_point t0 = wall::now();
    clk.move_to(clk.now() + tiSecond / 10);
    EXPECT_GE(seconds_since(t0), 0.099);
    EXPECT_GE(clk.now(), 5 * tiSecond + tiSecond / 10);
    clk.follow_wall(false);
    // Read after the clock has left the wall, so it stands still between this line and the move.
    const sim_time reached = clk.now();
    clk.move_to(reached + 3600 * tiSecond);  // virtual again: an hour at once
    EXPECT_LT(seconds_since(t0), 1.0);
    EXPECT_EQ(clk.now(), reached + 3600 * tiSecond);
}

}  // namespace

namespace {

// A talker that has nothing to say and counts the reads it sees begin.
struct read_counter : sim_device {
    void listen(uint8_t, bool) override {}
    // Returning false offers no byte, so a read of this device runs to its time limit.
    bool talk(uint8_t&, bool&) override { return false; }
    void read_begun() override { ++cReads; }
    uint8_t status_byte() const override { return 0; }
    int cReads = 0;
};

TEST(read_goes_on, a_read_after_an_empty_time_out_is_the_same_read_to_the_talker) {
    read_counter dev;  // outlives the bench it sits on
    sim_bench bench;
    bench.add(dev, 7);
    ASSERT_TRUE(bench.serve("simgoon"));
    gu_handle h("k:simgoon");
    gu_ctl& c = *h.ctl();
    const time_val ms10{0, 10000000};
    ASSERT_TRUE(c.open(true, own).good()) << c.stat();
    char buf[8];
    int32_t n = sizeof buf;
    c.receive(buf, n, bus_addr{7, false, 0}, term_in(), ms10);
    EXPECT_TRUE(c.failed());
    EXPECT_EQ(dev.cReads, 1);
    // Read on without addressing again: to the talker it is still that read.
    for (int i = 0; i < 3; ++i) c.crd(buf, sizeof buf, ms10, term_in());
    EXPECT_EQ(dev.cReads, 1);
    // Addressed again, a read begins anew.
    n = sizeof buf;
    c.receive(buf, n, bus_addr{7, false, 0}, term_in(), ms10);
    EXPECT_EQ(dev.cReads, 2);
}

}  // namespace
