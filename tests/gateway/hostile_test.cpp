// gpib-gateway against hostile clients over raw RPC, each from 127.0.0.2,
// while a well-behaved client on 127.0.0.1 keeps its service; and the
// faults real clients found in how connections, stops and limits behave.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <future>

#include "gateway/gateway_process.h"
#include "gateway/raw_peer.h"
#include "net_server.h"
#include "rpc.h"
#include "sim_bench.h"
#include "vxi_gateway.h"
#include "vxi11.h"
#include "vxi11_client.h"

#if defined(__SANITIZE_ADDRESS__)
#define GU_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GU_TEST_ASAN 1
#endif
#endif
#ifndef GU_TEST_ASAN
#define GU_TEST_ASAN 0
#endif

namespace {
using clk = std::chrono::steady_clock;
const char* const szGood = "127.0.0.1";
const char* const szHostile = "127.0.0.2";
constexpr double msBaselineFloor = 2.0;  // sub-ms medians jitter on a shared machine

double ms_since(clk::time_point t0) {
    return std::chrono::duration<double, std::milli>(clk::now() - t0).count();
}

// The well-behaved client: serial polls of the multimeter of board 1 (the
// default bench), a bus round trip through that board's worker. The hostile
// clients use board 0, so their fair share of bus time (first come, first
// served) does not count as lost service; what is measured is the gateway.
struct good_client {
    vxi11_client c;
    int32_t lid = 0;
    bool open(int port) {
        if (!c.connect(szGood, static_cast<uint16_t>(port))) return false;
        const auto l = c.create_link("gpib1,9");
        lid = l.lid;
        return l.error == vxeNone;
    }
    // One sample in ms, or -1 when the call failed.
    double sample() {
        const auto t0 = clk::now();
        return c.readstb(lid).error == vxeNone ? ms_since(t0) : -1;
    }
    std::vector<double> samples(int n, std::chrono::milliseconds gap = std::chrono::milliseconds(20)) {
        std::vector<double> v;
        for (int i = 0; i < n; ++i) {
            v.push_back(sample());
            std::this_thread::sleep_for(gap);
        }
        return v;
    }
};

class Hostile : public ::testing::Test {
protected:
    // Starts a gateway on the lab bench with extra options, opens the good
    // client and takes its baseline.
    void SetUp() override {
        if (!gateway_process::fSupported) GTEST_SKIP() << "this host runs no POSIX processes";
    }
    void run(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--portmap-port", "any", "--board", "0=k:lab", "--board", "1=k:sim"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(g.start(args)) << g.ready;
        ASSERT_TRUE(good.open(g.core)) << good.c.error();
        const std::vector<double> base = good.samples(9);
        for (double ms : base) ASSERT_GE(ms, 0) << "the good client's baseline";
        baseline = median_ms(base);
    }
    // The good client's service during an attack: every call answered, the
    // median within 3x the baseline.
    void expect_service(const std::vector<double>& during) {
        for (double ms : during) EXPECT_GE(ms, 0) << "a call of the good client failed";
        const double limit = 3 * std::max(baseline, msBaselineFloor);
        std::cout << "good client's median: " << baseline << " ms before, " << median_ms(during) << " ms during\n";
        EXPECT_LE(median_ms(during), limit) << "median " << median_ms(during) << " ms, baseline " << baseline
                                            << " ms";
    }
    // Runs attack on a thread of its own while the good client takes n samples.
    void alongside(const std::function<void()>& attack, int n = 15) {
        std::thread t(attack);
        const std::vector<double> during = good.samples(n);
        t.join();
        expect_service(during);
    }
    void TearDown() override {
        if (g.pid > 0) {
            EXPECT_TRUE(g.alive()) << "the gateway ended";
            EXPECT_TRUE(g.stop());
            EXPECT_EQ(g.rc, 0);
        }
    }

    gateway_process g;
    good_client good;
    double baseline = 0;
};

TEST_F(Hostile, ASmallWriteOfHugeQueriesFailsAloneAndTheProcessLives) {
    if (GU_TEST_ASAN)
        GTEST_SKIP() << "the address sanitizer ends a process on any failed allocation by design; the normal build "
                        "runs this case";
    // So the machine is not the one that runs out, and soon.
    g.cbAddressSpace = std::size_t{1} << 30;
    ASSERT_NO_FATAL_FAILURE(run());
    alongside([&] {
        raw_peer h;
        ASSERT_TRUE(h.connect(szHostile, static_cast<uint16_t>(g.core)));
        const int32_t lid = h.create_link("gpib0,12");
        ASSERT_GT(lid, 0);
        std::string text;
        for (int i = 0; i < 200; ++i) text += "BLOCK? 67108864;";
        ASSERT_EQ(text.size(), 3200u);
        device_write_parms w;
        w.lid = lid;
        w.io_timeout = 10000;
        w.flags = flagEnd;
        w.data = byte_view{reinterpret_cast<const uint8_t*>(text.data()), text.size()};
        // Its answers grow to the memory limit first: give it time on a loaded machine.
        const device_write_resp r = h.call<device_write_resp>(progCore, proc_device_write, w, 60000);
        EXPECT_NE(r.error, vxeTransport) << "the call gets a reply, error or not";
        device_generic_parms cl{lid, 0, 0, 2000};
        EXPECT_EQ(h.call<device_error>(progCore, proc_device_clear, cl).error, vxeNone) << "the link lives on";
    });
    EXPECT_TRUE(g.alive());
}

TEST_F(Hostile, ADeadLogPipeNeverStopsService) {
    g.fDeadStderr = true;
    ASSERT_NO_FATAL_FAILURE(run());
    alongside([&] {
        raw_peer h;
        ASSERT_TRUE(h.connect(szHostile, static_cast<uint16_t>(g.core)));
        // Each refused name is a log line.
        for (int i = 0; i < 20; ++i) EXPECT_EQ(h.create_link("no such device " + std::to_string(i)), -1);
    });
    EXPECT_TRUE(g.alive()) << "a log write to a dead pipe ended the gateway";
}

TEST_F(Hostile, EmptyFragmentsCloseTheConnection) {
    ASSERT_NO_FATAL_FAILURE(run());
    alongside([&] {
        raw_peer h;
        ASSERT_TRUE(h.connect(szHostile, static_cast<uint16_t>(g.core)));
        raw_peer::bytes empties;
        for (int i = 0; i < 10000; ++i) empties.insert(empties.end(), 4, 0);
        h.send(empties);
        EXPECT_TRUE(h.closed_within(2000)) << "a record that grows by nothing";
    });
}

TEST_F(Hostile, ARecordSlowerThanTheIdleTimeOutClosesTheConnection) {
    ASSERT_NO_FATAL_FAILURE(run({"--idle-timeout", "1"}));
    alongside([&] {
        raw_peer h;
        ASSERT_TRUE(h.connect(szHostile, static_cast<uint16_t>(g.core)));
        // A header announcing 4,000 bytes, then a byte every 100 ms: each
        // byte alone would keep an idle timer from expiring.
        const auto t0 = clk::now();
        h.send({0x80, 0, 0x0F, 0xA0});
        bool fClosed = false;
        for (int i = 0; i < 40 && !fClosed; ++i) {
            h.send({0x55});
            fClosed = h.closed_within(100);
        }
        EXPECT_TRUE(fClosed) << "still open after " << ms_since(t0) << " ms";
        EXPECT_GE(ms_since(t0), 900) << "not before the idle time-out";
    });
}

// Bus work runs on the thread that read its call; work that waits on its
// bus must not hold up the calls of another board meanwhile.
TEST_F(Hostile, ReadsThatWaitOnOneBoardHoldUpNoOtherBoard) {
    ASSERT_NO_FATAL_FAILURE(run());
    std::atomic<bool> fDone{false};
    int cReads = 0;
    std::thread t([&] {
        raw_peer h;
        ASSERT_TRUE(h.connect(szHostile, static_cast<uint16_t>(g.core)));
        const int32_t lid = h.create_link("gpib0,5");  // nobody talks there
        ASSERT_GT(lid, 0);
        device_read_parms p;
        p.lid = lid;
        p.requestSize = 100;
        p.io_timeout = 300;
        while (!fDone) {
            const auto t0 = clk::now();
            EXPECT_EQ(h.call<device_read_resp>(progCore, proc_device_read, p).error, vxeTimeout);
            EXPECT_GE(ms_since(t0), 290) << "the read waited in real time";
            ++cReads;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<double> during = good.samples(25);
    fDone = true;
    t.join();
    EXPECT_GE(cReads, 2);
    expect_service(during);
}

TEST_F(Hostile, AClientThatStopsReadingLosesItsConnectionAndItsLock) {
    ASSERT_NO_FATAL_FAILURE(run({"--idle-timeout", "1"}));
    raw_peer h;
    ASSERT_TRUE(h.connect(szHostile, static_cast<uint16_t>(g.core), 4096));
    const int32_t lid = h.create_link("gpib0,13");
    ASSERT_GT(lid, 0);
    device_lock_parms lp{lid, 0, 0};
    ASSERT_EQ(h.call<device_error>(progCore, proc_device_lock, lp).error, vxeNone);
    // Pipelined: 8 MiB into the loopback instrument, then 8 reads of 1 MiB
    // that are never taken.
    std::thread flood([&] {
        const std::string mib(1u << 20, 'f');
        auto write = [&](const std::string& text) {
            device_write_parms w;
            w.lid = lid;
            w.io_timeout = 2000;
            w.flags = flagEnd;
            w.data = byte_view{reinterpret_cast<const uint8_t*>(text.data()), text.size()};
            return h.send(h.call_rec(progCore, proc_device_write, w));
        };
        bool fOk = write("RECEIVE\n");
        for (int i = 0; i < 8 && fOk; ++i) fOk = write(mib);
        fOk = fOk && write("SEND\n");
        for (int i = 0; i < 8 && fOk; ++i) {
            device_read_parms rp{lid, 1u << 20, 2000, 0, 0, 0};
            fOk = h.send(h.call_rec(progCore, proc_device_read, rp));
        }
    });
    // Another client waits for the lock: it comes once the stalled reply has
    // waited the idle time-out and the connection is closed.
    vxi11_client other;
    ASSERT_TRUE(other.connect(szGood, static_cast<uint16_t>(g.core)));
    const auto l = other.create_link("gpib0,13");
    ASSERT_EQ(l.error, vxeNone);
    const auto t0 = clk::now();
    std::thread waiter([&] { EXPECT_EQ(other.lock(l.lid, flagWaitLock, 8000), vxeNone) << "the lock never came"; });
    const std::vector<double> during = good.samples(15);
    waiter.join();
    EXPECT_LT(ms_since(t0), 7000);
    h.close();
    flood.join();
    expect_service(during);
}

TEST_F(Hostile, AnAbortSprayEndsNobodyElsesCalls) {
    ASSERT_NO_FATAL_FAILURE(run());
    const int32_t mine = good.lid;
    // A call of the good client in progress: a write that waits for a lock.
    vxi11_client holder, waiter;
    ASSERT_TRUE(holder.connect(szGood, static_cast<uint16_t>(g.core)));
    ASSERT_TRUE(waiter.connect(szGood, static_cast<uint16_t>(g.core)));
    const int32_t hl = holder.create_link("gpib0,13").lid;
    const int32_t wl = waiter.create_link("gpib0,13").lid;
    ASSERT_EQ(holder.lock(hl, 0, 0), vxeNone);
    std::thread waiting([&] {
        EXPECT_EQ(waiter.write(wl, "RECEIVE\n", flagEnd | flagWaitLock, 2000, 5000).error, vxeNone)
            << "the waiting call was ended";
    });
    std::atomic<int> cRefused{0};
    alongside([&] {
        for (int round = 0; round < 5; ++round) {
            for (int32_t lid = 1; lid <= 16; ++lid) {
                raw_peer h;
                if (!h.connect(szHostile, static_cast<uint16_t>(g.abort))) continue;
                device_link p{lid};
                if (h.call<device_error>(progAbort, proc_device_abort, p).error == vxeBadLink) ++cRefused;
            }
        }
    });
    EXPECT_EQ(cRefused.load(), 5 * 16) << "every abort of another address's link is refused";
    EXPECT_EQ(holder.unlock(hl), vxeNone);
    waiting.join();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(good.c.readstb(mine).error, vxeNone) << "a stale abort ended a call";
    EXPECT_EQ(waiter.generic(proc_device_clear, wl), vxeNone);
}

TEST_F(Hostile, HugeRequestSizesReadWhatThereIsInBoundedMemory) {
    ASSERT_NO_FATAL_FAILURE(run());
    const long kbBefore = g.rss_kb();
    alongside([&] {
        raw_peer h;
        ASSERT_TRUE(h.connect(szHostile, static_cast<uint16_t>(g.core)));
        const int32_t lid = h.create_link("gpib0,12");
        ASSERT_GT(lid, 0);
        int cGood = 0;
        const std::string q = "*IDN?\n";
        for (int i = 0; i < 1000; ++i) {
            device_write_parms w;
            w.lid = lid;
            w.io_timeout = 2000;
            w.flags = flagEnd;
            w.data = byte_view{reinterpret_cast<const uint8_t*>(q.data()), q.size()};
            if (h.call<device_write_resp>(progCore, proc_device_write, w).error != vxeNone) break;
            device_read_parms rp{lid, i % 2 ? 0xFFFFFFFFu : 0x7FFFFFFFu, 2000, 0, 0, 0};
            const device_read_resp r = h.call<device_read_resp>(progCore, proc_device_read, rp);
            if (r.error == vxeNone && r.reason == reasonEnd && r.data.str() == "GUSIM,MESSAGE INSTRUMENT,0,1.0\n")
                ++cGood;
        }
        EXPECT_EQ(cGood, 1000);
    });
    const long kbAfter = g.rss_kb();
    std::cout << "gateway RSS: " << kbBefore << " KiB before 1000 reads, " << kbAfter << " KiB after\n";
    // The sanitizer keeps freed blocks in quarantine, so only the normal
    // build's figure means anything.
    if (!GU_TEST_ASAN && kbBefore > 0) {
        EXPECT_LT(kbAfter - kbBefore, 64 * 1024) << "RSS " << kbBefore << " KiB before, " << kbAfter << " after";
    }
}

TEST_F(Hostile, SixtyFourConnectionsFromOneAddressWorkWithDefaultOptions) {
    ASSERT_NO_FATAL_FAILURE(run());
    std::vector<std::unique_ptr<vxi11_client>> cs;
    int cServed = 0;
    for (int i = 0; i < 64; ++i) {
        cs.push_back(std::make_unique<vxi11_client>());
        if (!cs.back()->connect(szGood, static_cast<uint16_t>(g.core))) continue;
        const auto l = cs.back()->create_link("gpib0,9");
        if (l.error == vxeNone && cs.back()->readstb(l.lid).error == vxeNone) ++cServed;
    }
    EXPECT_EQ(cServed, 64);
}

TEST_F(Hostile, AConnectionThatDropsWhileItWaitsForALockReleasesItsLocksAtOnce) {
    ASSERT_NO_FATAL_FAILURE(run());
    // The good client holds gpib0,12; the dropping client holds gpib0,13
    // and waits a minute for gpib0,12.
    vxi11_client holder;
    ASSERT_TRUE(holder.connect(szGood, static_cast<uint16_t>(g.core)));
    const int32_t held = holder.create_link("gpib0,12").lid;
    ASSERT_EQ(holder.lock(held, 0, 0), vxeNone);
    raw_peer h;
    ASSERT_TRUE(h.connect(szHostile, static_cast<uint16_t>(g.core)));
    const int32_t mine = h.create_link("gpib0,13");
    const int32_t want = h.create_link("gpib0,12");
    device_lock_parms lp{mine, 0, 0};
    ASSERT_EQ(h.call<device_error>(progCore, proc_device_lock, lp).error, vxeNone);
    device_lock_parms wait{want, flagWaitLock, 60000};
    ASSERT_TRUE(h.send(h.call_rec(progCore, proc_device_lock, wait)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    h.close();
    vxi11_client other;
    ASSERT_TRUE(other.connect(szGood, static_cast<uint16_t>(g.core)));
    const int32_t lid = other.create_link("gpib0,13").lid;
    int32_t got = -1;
    const auto t0 = clk::now();
    while (got != vxeNone && ms_since(t0) < 3000) {
        got = other.lock(lid, 0, 0);
        if (got != vxeNone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(got, vxeNone) << "the dropped connection's lock is still held";
    EXPECT_EQ(holder.unlock(held), vxeNone);
}

TEST_F(Hostile, StoppingAnswersNoWaiterAndNoCallInFlightWithSuccess) {
    ASSERT_NO_FATAL_FAILURE(run());
    vxi11_client holder;
    ASSERT_TRUE(holder.connect(szGood, static_cast<uint16_t>(g.core)));
    const int32_t held = holder.create_link("gpib0,12").lid;
    ASSERT_EQ(holder.lock(held, 0, 0), vxeNone);
    // Several waiters for the held lock, and a read of the silent device.
    std::vector<std::unique_ptr<raw_peer>> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.push_back(std::make_unique<raw_peer>());
        ASSERT_TRUE(waiters.back()->connect(szHostile, static_cast<uint16_t>(g.core)));
        const int32_t lid = waiters.back()->create_link("gpib0,12");
        device_lock_parms lp{lid, flagWaitLock, 30000};
        ASSERT_TRUE(waiters.back()->send(waiters.back()->call_rec(progCore, proc_device_lock, lp)));
    }
    raw_peer reader;
    ASSERT_TRUE(reader.connect(szHostile, static_cast<uint16_t>(g.core)));
    const int32_t silent = reader.create_link("gpib0,5");
    device_read_parms rp{silent, 100, 1500, 0, 0, 0};
    ASSERT_TRUE(reader.send(reader.call_rec(progCore, proc_device_read, rp)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::thread stopper([&] { EXPECT_TRUE(g.stop()); });
    for (auto& w : waiters) {
        device_error r;
        if (w->reply(r, 6000)) {
            EXPECT_NE(r.error, vxeNone) << "a waiter was told it got the lock";
        }
    }
    device_read_resp rr;
    if (reader.reply(rr, 6000)) {
        EXPECT_NE(rr.error, vxeNone);
    }
    stopper.join();
    EXPECT_EQ(g.rc, 0);
}

// In-process, so the server's own list can be counted.
TEST(InterruptChannels, EachOneLeavesTheServersListWhenItCloses) {
    sim_bench bench;
    sim_lab_bench(bench);
    ASSERT_TRUE(bench.serve("gwintr"));
    gateway_config cfg;
    cfg.boards = {board_cfg{0, "k:gwintr", ""}};
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    loop_relay relay(io, 1);
    net_server server(io, relay, cfg);
    vxi_gateway gw(io, relay, cfg, server);
    std::string err;
    ASSERT_TRUE(gw.start(err)) << err;
    const uint16_t port =
        server.listen("127.0.0.1", 0, [&gw](const peer_info& p) { return gw.open_core(p); }, err);
    ASSERT_NE(port, 0) << err;
    std::thread th([&io] { io.run(); });
    auto on_io = [&io](std::function<std::size_t()> fn) {
        std::promise<std::size_t> done;
        asio::post(io, [&] { done.set_value(fn()); });
        return done.get_future().get();
    };
    {
        vxi11_client c;
        intr_listener il;
        ASSERT_TRUE(c.connect("127.0.0.1", port)) << c.error();
        int cCycles = 0;
        for (int i = 0; i < 300; ++i) {
            if (c.create_intr_chan(0x7F000001, il.port()) != vxeNone) break;
            if (c.destroy_intr_chan() != vxeNone) break;
            ++cCycles;
        }
        EXPECT_EQ(cCycles, 300);
        EXPECT_LE(on_io([&] { return server.intr_channels(); }), 2u) << "after 300 channels opened and closed";
    }
    on_io([&] {
        gw.stop();
        server.stop();
        return std::size_t{0};
    });
    work.reset();
    io.stop();
    th.join();
}
}  // namespace
