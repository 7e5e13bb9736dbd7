// The loop's relay between threads: work that blocks lets the loop go on
// elsewhere, its handler finishes as the only owner, and the stop waits for
// it.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loop_relay.h"

namespace {

using namespace std::chrono_literals;

// A gate the test opens; waits are bounded so a fault fails, never hangs.
class gate {
public:
    // Notified under the lock: a waiter may destroy the gate once woken.
    void open() {
        std::lock_guard<std::mutex> lk(mu);
        fOpen = true;
        cv.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, limit, [&] { return fOpen; });
    }

private:
    std::mutex mu;
    std::condition_variable cv;
    bool fOpen = false;
};

// Counts the owners' handlers running at once: more than one is a fault.
struct owner_count {
    std::atomic<int> cNow{0};
    std::atomic<int> cMost{0};
    void enter() {
        const int n = ++cNow;
        int m = cMost.load();
        while (n > m && !cMost.compare_exchange_weak(m, n)) {
        }
    }
    void leave() { --cNow; }
};

class Relay : public ::testing::Test {
protected:
    void start() {
        th = std::thread([this] {
            relay.run();
            fRunReturned = true;
        });
    }
    void TearDown() override {
        io.stop();
        if (th.joinable()) th.join();
        relay.finish();
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    loop_relay relay{io, 2};
    std::thread th;
    std::atomic<bool> fRunReturned{false};
};

TEST_F(Relay, WorkThatBlocksLetsOtherHandlersRunAndFinishesAsTheOnlyOwner) {
    struct hook : loop_relay::taken_hook {
        std::atomic<bool> fCalled{false};
        std::thread::id who;
        void loop_taken() override {
            who = std::this_thread::get_id();
            fCalled = true;
        }
    } h;
    owner_count owners;
    gate release, otherRan, tailRan;
    std::thread::id blocked;
    std::atomic<bool> fTailAfterOther{false};
    std::atomic<bool> fOtherDuringWork{false};
    std::atomic<bool> fInWork{false};
    start();
    asio::post(io, [&] {
        owners.enter();
        blocked = std::this_thread::get_id();
        relay.set_hook(&h);
        owners.leave();
        const uint64_t t = relay.blocking_begin();
        fInWork = true;
        release.wait();  // the bus work, held up
        fInWork = false;
        relay.blocking_end(t);
        owners.enter();
        relay.set_hook(nullptr);
        fTailAfterOther = otherRan.wait(0ms);
        owners.leave();
        tailRan.open();
    });
    // Posted while the first is held up: another thread runs it.
    std::this_thread::sleep_for(20ms);
    asio::post(io, [&] {
        owners.enter();
        fOtherDuringWork = fInWork.load();
        owners.leave();
        otherRan.open();
    });
    EXPECT_TRUE(otherRan.wait()) << "a handler waited for blocked work";
    EXPECT_TRUE(fOtherDuringWork);
    EXPECT_TRUE(h.fCalled) << "the held-up handler's hook";
    EXPECT_NE(h.who, blocked);
    EXPECT_GE(relay.takeovers(), 1u);
    release.open();
    EXPECT_TRUE(tailRan.wait());
    EXPECT_TRUE(fTailAfterOther);
    EXPECT_EQ(owners.cMost.load(), 1) << "two owners at once";
}

TEST_F(Relay, WorkKnownToBlockGivesTheLoopAwayAtOnce) {
    gate otherRan, done;
    std::atomic<bool> fSeen{false};
    start();
    asio::post(io, [&] {
        const uint64_t t = relay.blocking_begin(true);
        // Well within the watchdog's look: the loop is already elsewhere.
        asio::post(io, [&] { otherRan.open(); });
        fSeen = otherRan.wait(500ms);
        relay.blocking_end(t);
        done.open();
    });
    EXPECT_TRUE(done.wait());
    EXPECT_TRUE(fSeen);
    EXPECT_EQ(relay.takeovers(), 1u);
}

TEST_F(Relay, TheStopWaitsForHeldUpWorkToFinishItsHandler) {
    gate inWork, release;
    std::atomic<bool> fTail{false};
    start();
    asio::post(io, [&] {
        const uint64_t t = relay.blocking_begin();
        inWork.open();
        release.wait();
        relay.blocking_end(t);
        fTail = true;
    });
    ASSERT_TRUE(inWork.wait());
    std::this_thread::sleep_for(20ms);
    asio::post(io, [&] { io.stop(); });
    // run returns while the work is still held up: it is what ends such work.
    for (int i = 0; i < 500 && !fRunReturned; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fRunReturned);
    EXPECT_FALSE(fTail);
    th.join();
    std::thread releaser([&] {
        std::this_thread::sleep_for(30ms);
        release.open();
    });
    relay.finish();
    EXPECT_TRUE(fTail) << "finish returned before the handler ended";
    releaser.join();
}

// Handlers of several boards' worth of work, some held up, all changing
// one plain counter as owners: none is lost, and no two owners overlap.
TEST_F(Relay, ManyHandlersWithWorkShortAndLongKeepOneOwner) {
    constexpr int cHandlers = 400;
    owner_count owners;
    long counter = 0;
    std::atomic<int> cDone{0};
    gate all;
    start();
    std::mt19937 rnd(7);
    for (int i = 0; i < cHandlers; ++i) {
        const int usWork = (rnd() % 8 == 0) ? 3000 : static_cast<int>(rnd() % 50);
        asio::post(io, [&, usWork] {
            owners.enter();
            ++counter;
            owners.leave();
            const uint64_t t = relay.blocking_begin();
            std::this_thread::sleep_for(std::chrono::microseconds(usWork));
            relay.blocking_end(t);
            owners.enter();
            ++counter;
            owners.leave();
            if (++cDone == cHandlers) all.open();
        });
    }
    ASSERT_TRUE(all.wait(30000ms));
    std::atomic<long> seen{0};
    gate read;
    asio::post(io, [&] {
        seen = counter;
        read.open();
    });
    ASSERT_TRUE(read.wait());
    EXPECT_EQ(seen.load(), 2L * cHandlers);
    EXPECT_EQ(owners.cMost.load(), 1);
    EXPECT_GE(relay.takeovers(), 1u) << "the 3 ms pieces of work were never taken over";
}

TEST(RelayNotRunning, WorkRunsWhereItIsAskedFor) {
    asio::io_context io;
    loop_relay relay(io, 1);
    const uint64_t t = relay.blocking_begin(true);
    std::this_thread::sleep_for(5ms);
    relay.blocking_end(t);
    EXPECT_EQ(relay.takeovers(), 0u);
}

}  // namespace
