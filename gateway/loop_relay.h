// The event loop and the bus work share their threads. A call's bus
// operation runs on the thread that read the call, inside its handler, so a
// short operation costs no hand-over to another thread and back. One thread
// at a time owns the loop, and with it everything the gateway keeps. Work
// that is still running after a millisecond or two gives the loop to a
// spare thread, so other clients and boards go on; once it ends, its thread
// waits for the loop and finishes its handler as the owner again.
#ifndef GW_LOOP_RELAY_H
#define GW_LOOP_RELAY_H

#include <asio/io_context.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

class loop_relay {
public:
    // Told, on the thread that took the loop over, that the handler which
    // set it is held up in its work (a connection goes on reading its
    // socket meanwhile, to see the client leave).
    class taken_hook {
    public:
        virtual void loop_taken() = 0;

    protected:
        ~taken_hook() = default;
    };

    // cSpare: the threads that run the loop; one for each piece of work
    // that may block at the same time (one a board), and one more.
    loop_relay(asio::io_context& io, unsigned cSpare);
    ~loop_relay();
    loop_relay(const loop_relay&) = delete;
    loop_relay& operator=(const loop_relay&) = delete;

    // Runs the loop on the spares until io stops; returns with this thread
    // owning it, while work that held the loop up may still be running.
    void run();
    // After run: lets every thread still in its work finish its handler,
    // then ends the spares. Until run, and after this, work simply runs on
    // the caller's thread.
    void finish();

    // Around work that may block, on the loop's owner: begin's ticket goes
    // to end, which returns with this thread owning the loop again. fNow:
    // work known to block gives the loop away at once.
    uint64_t blocking_begin(bool fNow = false);
    void blocking_end(uint64_t ticket);

    // The owner's handler that wants to hear that the loop was taken from
    // it; null when none.
    void set_hook(taken_hook* p) { pHook.store(p, std::memory_order_relaxed); }

    // Times the loop went to another thread because work held it up.
    uint64_t takeovers() const { return cTakeovers.load(std::memory_order_relaxed); }

private:
    void own();
    void spare();
    void watch();
    void take_locked();
    void release_locked();
    void took(std::unique_lock<std::mutex>& lk);

    asio::io_context& io;
    const unsigned cSpare;
    // The owner's work: (sequence << 2) | none, blocking or taken. The
    // owner writes it; the watchdog only moves blocking to taken.
    std::atomic<uint64_t> blk{0};
    std::atomic<taken_hook*> pHook{nullptr};
    std::atomic<uint32_t> cWaiting{0};  // threads waiting to finish their handlers
    std::atomic<bool> fWatchAsleep{false};
    std::atomic<bool> fQuitWatch{false};
    std::atomic<uint64_t> cTakeovers{0};
    bool fRunning = false;  // set before the spares start, cleared after they end

    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable cvWatch;
    bool fFree = false;     // nobody owns the loop
    bool fStopped = false;  // io stopped: a free loop waits for finish
    bool fQuit = false;
    std::deque<uint64_t> waiting;  // their tickets, in the order they came back
    uint64_t granted = 0;           // the waiting ticket the loop went to
    uint32_t cHeld = 0;             // threads whose loop was taken and not yet given back
    taken_hook* pPending = nullptr;  // for the thread that takes the loop
    std::vector<std::thread> spares;
    std::thread watchdog;
};

#endif
