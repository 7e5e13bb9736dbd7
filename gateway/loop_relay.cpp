// The loop's ownership: passed on between handlers, taken from work that
// blocks, given back to the thread that did it.
#include "loop_relay.h"

#include <asio/post.hpp>
#include <chrono>
#include <utility>

namespace {
constexpr uint64_t stNone = 0, stBlocking = 1, stTaken = 2, stMask = 3;
// Work seen blocking at two looks this far apart loses the loop: long
// beside a bus operation that finds its device ready, short for the other
// clients waiting.
constexpr auto tLook = std::chrono::milliseconds(1);
// After this many looks with no new work the watchdog sleeps until there is.
constexpr int cIdleLooks = 1000;
}  // namespace

loop_relay::loop_relay(asio::io_context& ctx, unsigned n) : io(ctx), cSpare(n ? n : 1) {}

loop_relay::~loop_relay() { finish(); }

uint64_t loop_relay::blocking_begin(bool fNow) {
    const uint64_t t = (((blk.load(std::memory_order_relaxed) >> 2) + 1) << 2) | stBlocking;
    blk.store(t, std::memory_order_seq_cst);
    if (!fRunning) return t;
    // Paired with the watchdog's store of fWatchAsleep and its look at blk.
    if (fWatchAsleep.load(std::memory_order_seq_cst)) {
        {
            std::lock_guard<std::mutex> lk(mu);
            fWatchAsleep.store(false);
        }
        cvWatch.notify_one();
    }
    if (fNow) {
        uint64_t e = t;
        std::lock_guard<std::mutex> lk(mu);
        if (blk.compare_exchange_strong(e, (t & ~stMask) | stTaken)) take_locked();
    }
    return t;
}

void loop_relay::blocking_end(uint64_t t) {
    uint64_t e = t;
    if (blk.compare_exchange_strong(e, t & ~stMask, std::memory_order_acq_rel)) return;
    // The loop went on without this thread: wait for it.
    std::unique_lock<std::mutex> lk(mu);
    if (fFree) {
        fFree = false;
        --cHeld;
        return took(lk);
    }
    const uint64_t ticket = t | stMask;  // unique: sequences only grow
    waiting.push_back(ticket);
    cWaiting.fetch_add(1, std::memory_order_release);
    lk.unlock();
    // An owner waiting on the network hears of it.
    asio::post(io, [] {});
    lk.lock();
    cv.wait(lk, [&] { return granted == ticket; });
    granted = 0;
    --cHeld;
    took(lk);
}

// With mu held, after blk moved to taken: the blocked owner's loop goes on.
void loop_relay::take_locked() {
    ++cHeld;
    cTakeovers.fetch_add(1, std::memory_order_relaxed);
    pPending = pHook.exchange(nullptr, std::memory_order_acquire);
    release_locked();
}

// With mu held: the loop goes to the first thread waiting to finish its
// handler, or is left for a spare.
void loop_relay::release_locked() {
    if (!waiting.empty()) {
        granted = waiting.front();
        waiting.pop_front();
        cWaiting.fetch_sub(1, std::memory_order_release);
    } else {
        fFree = true;
    }
    cv.notify_all();
}

// This thread now owns the loop: first what the blocked owner asked for.
void loop_relay::took(std::unique_lock<std::mutex>& lk) {
    taken_hook* h = pPending;
    pPending = nullptr;
    lk.unlock();
    if (h) h->loop_taken();
}

// Handlers one at a time, until io stops or a thread waits for the loop.
void loop_relay::own() {
    while (!cWaiting.load(std::memory_order_acquire) && !io.stopped()) io.run_one();
}

void loop_relay::run() {
    std::unique_lock<std::mutex> lk(mu);
    if (fRunning) return;
    fRunning = true;
    fStopped = fQuit = false;
    fQuitWatch.store(false);
    // This thread only waits: work that holds up the loop must not hold up
    // the stop, which is what ends such work.
    fFree = true;
    for (unsigned i = 0; i < cSpare; ++i) spares.emplace_back([this] { spare(); });
    watchdog = std::thread([this] { watch(); });
    cv.wait(lk, [&] { return fStopped && fFree; });
    fFree = false;
    took(lk);
}

void loop_relay::spare() {
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
        cv.wait(lk, [&] { return fQuit || (fFree && !fStopped); });
        if (fQuit) return;
        fFree = false;
        took(lk);
        own();
        lk.lock();
        if (io.stopped()) fStopped = true;
        release_locked();
    }
}

void loop_relay::watch() {
    uint64_t seen = 0;
    int cIdle = 0;
    // A plain sleep between looks: the lock is taken only to act.
    while (!fQuitWatch.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(tLook);
        const uint64_t v = blk.load(std::memory_order_acquire);
        if ((v & stMask) == stBlocking && v == seen) {
            std::lock_guard<std::mutex> lk(mu);
            uint64_t e = v;
            if (blk.compare_exchange_strong(e, (v & ~stMask) | stTaken)) take_locked();
        }
        cIdle = v == seen ? cIdle + 1 : 0;
        seen = v;
        if (cIdle < cIdleLooks) continue;
        std::unique_lock<std::mutex> lk(mu);
        fWatchAsleep.store(true, std::memory_order_seq_cst);
        // Work that began meanwhile keeps it awake.
        if (blk.load(std::memory_order_seq_cst) == seen)
            cvWatch.wait(lk, [&] { return fQuit || !fWatchAsleep.load(); });
        fWatchAsleep.store(false);
        cIdle = 0;
    }
}

void loop_relay::finish() {
    std::unique_lock<std::mutex> lk(mu);
    if (!fRunning) return;
    fStopped = true;
    // Each held thread finishes its handler in turn; then the loop is ours.
    release_locked();
    cv.wait(lk, [&] { return fFree && cHeld == 0; });
    fFree = false;
    fQuit = true;
    fQuitWatch.store(true, std::memory_order_release);
    lk.unlock();
    cv.notify_all();
    cvWatch.notify_all();
    for (std::thread& t : spares) t.join();
    spares.clear();
    watchdog.join();
    lk.lock();
    fRunning = false;
}
