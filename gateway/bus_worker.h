// One board's bus: its controller, and the jobs that use it, one at a time
// in the order they came. A job runs on the loop's owner, on the thread that
// asked for it, as soon as the board is free; between jobs, while anyone
// listens for SRQ, a check of the line is one more job each pace.
#ifndef GW_BUS_WORKER_H
#define GW_BUS_WORKER_H

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "loop_relay.h"

class gu_ctl;
class gu_handle;

constexpr int32_t iOwnAddr = 0;  // the gateway's own bus address at start

class bus_worker {
public:
    // The bus work itself: it may block, and touches nothing but the
    // controller and what it carries.
    using job = std::function<void(gu_ctl&)>;
    // What follows a job on the loop's owner: its reply, its effects.
    using done_fn = std::function<void()>;

    // onSrq is called from a check each time SRQ is found newly asserted;
    // it must not block and may run on any thread.
    bus_worker(int32_t board, std::string iface, uint32_t msSrqPace, std::function<void()> onSrq,
               asio::io_context& io, loop_relay& relay);
    ~bus_worker();
    bus_worker(const bus_worker&) = delete;
    bus_worker& operator=(const bus_worker&) = delete;

    // Opens the controller as system controller, sends IFC and asserts
    // REN; false (err says why) when that fails.
    bool start(std::string& err);
    // On the loop's owner: runs j now when the board is free, else after
    // the jobs before it; then done, on the owner. fNow false queues it
    // even on a free board, to run at the loop's next turn, so the caller
    // finishes first. After stop, jobs are dropped unrun.
    void submit(job j, done_fn done = nullptr, bool fNow = true);
    // Whether anyone listens for SRQ: watching costs a check per pace.
    void watch_srq(bool on);
    // From a job: a serial poll answered a request, so SRQ still asserted
    // afterwards is a new request, not the one already reported.
    void rqs_answered() { fSrqSeen = false; }
    // Drops the queued jobs and ends the checks; a job in progress ends
    // on its own.
    void stop();

    int32_t board() const { return iBoard; }
    const std::string& iface() const { return sIface; }

private:
    struct entry {
        job work;
        done_fn done;
        bool fBlocks = false;  // known to block: the loop goes elsewhere at once
    };
    void run_jobs();
    void check_later(uint32_t ms);
    void check_srq(gu_ctl& c);

    const int32_t iBoard;
    const std::string sIface;
    const uint32_t msPace;
    std::function<void()> onSrq;
    loop_relay& relay;
    std::unique_ptr<gu_handle> h;
    gu_ctl* c = nullptr;
    std::deque<entry> jobs;
    asio::io_context& io;
    asio::steady_timer srqTimer;
    bool fBusy = false;   // a job is in progress (maybe on a thread that lost the loop)
    bool fStop = false;
    bool fWatch = false;
    bool fCheckDue = false;  // the timer runs for the next check
    bool fRunPosted = false; // a turn of the loop will run the queue
    bool fSrqSeen = false;   // jobs only
};

#endif
