// The bus worker's thread: open, jobs in order, paced SRQ checks when idle.
#include "bus_worker.h"

#include <chrono>
#include <cstring>
#include <sstream>

#include "gu_c.h"

namespace {
constexpr uint32_t evSrqAsserted = 0x100;  // the driver's event bit for SRQ
constexpr int32_t eTimeLimit = 6;          // the driver's code for a wait that expired
// How long the worker stays awake for a next job: past a loopback round
// trip on a loaded machine, short beside the SRQ pace.
constexpr auto usAwake = std::chrono::microseconds(200);
}  // namespace

bus_worker::bus_worker(int32_t board, std::string iface, uint32_t msSrqPace, std::function<void()> fn)
    : iBoard(board), sIface(std::move(iface)), msPace(msSrqPace), onSrq(std::move(fn)) {}

bus_worker::~bus_worker() { stop(); }

bool bus_worker::start(std::string& err) {
    th = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [this] { return fStarted; });
    err = sOpenErr;
    return fOpenOk;
}

void bus_worker::submit(job j) {
    bool fWake = false;
    {
        std::lock_guard<std::mutex> lk(mu);
        if (fStop) return;
        jobs.push_back(std::move(j));
        cSubmitted.fetch_add(1, std::memory_order_release);
        fWake = fAsleep;
    }
    // An awake worker sees the count; only a sleeping one costs a wake-up.
    if (fWake) cv.notify_all();
}

void bus_worker::watch_srq(bool on) {
    {
        std::lock_guard<std::mutex> lk(mu);
        fWatch = on;
    }
    cv.notify_all();
}

void bus_worker::stop() {
    {
        std::lock_guard<std::mutex> lk(mu);
        fStop = true;
        jobs.clear();
    }
    cv.notify_all();
    if (th.joinable()) th.join();
}

void bus_worker::run() {
    gu_handle h(sIface.c_str());
    gu_ctl* c = h.ctl();
    {
        std::ostringstream why;
        if (h.failed() || !c) {
            why << "can't open " << sIface << ' ' << gu_explain(h.stat(), sIface.c_str());
        } else if (c->open(true, bus_addr{iOwnAddr, false, 0}).failed() || c->ifc().failed() ||
                   c->ren(true).failed()) {
            why << "can't take control of " << sIface << ' ' << gu_explain(c->stat());
        }
        std::lock_guard<std::mutex> lk(mu);
        fStarted = true;
        sOpenErr = why.str();
        fOpenOk = sOpenErr.empty();
        if (!fOpenOk) fStop = true;
    }
    cv.notify_all();
    if (!fOpenOk) return;

    using clock = std::chrono::steady_clock;
    for (;;) {
        job j;
        bool fCheck = false;
        {
            std::unique_lock<std::mutex> lk(mu);
            if (jobs.empty() && !fStop) {
                if (fWatch) {
                    fCheck = true;
                } else {
                    fAsleep = true;
                    cv.wait(lk, [this] { return fStop || !jobs.empty() || fWatch; });
                    fAsleep = false;
                }
            }
            if (fStop) break;
            if (!jobs.empty()) {
                j = std::move(jobs.front());
                jobs.pop_front();
                ++cTaken;
                fCheck = false;
            }
        }
        if (j) {
            j(*c);
            // Awake a moment for the next job, giving the processor to
            // whoever needs it meanwhile: on a busy machine a spin would
            // take it from the very thread that brings the job.
            const clock::time_point until = clock::now() + usAwake;
            while (cSubmitted.load(std::memory_order_acquire) == cTaken && clock::now() < until)
                std::this_thread::yield();
            continue;
        }
        if (!fCheck) continue;
        // An idle check: a wait on SRQ limited to one pace. A driver that
        // really waits has spent the pace by then; a simulated bench returns
        // at once (its clock is virtual), so the rest of the pace is slept
        // here in real time, and any new job ends that sleep.
        const clock::time_point t0 = clock::now();
        check_srq(*c);
        const clock::time_point until = t0 + std::chrono::milliseconds(msPace);
        std::unique_lock<std::mutex> lk(mu);
        fAsleep = true;
        cv.wait_until(lk, until, [this] { return fStop || !jobs.empty() || !fWatch; });
        fAsleep = false;
    }
    c->close();
}

void bus_worker::check_srq(gu_ctl& c) {
    c.wait(evSrqAsserted, time_val{msPace / 1000, msPace % 1000 * 1000000u}, false);
    const bool fExpired = c.failed() && c.text && std::strcmp(c.text, "bus error no") == 0 &&
                          c.number == eTimeLimit;
    // Any other failure (SRQ held with nobody requesting, for one) counts as
    // asserted, so it is reported once and not again while it lasts.
    const bool fAsserted = !fExpired;
    if (fAsserted && !fSrqSeen && onSrq) onSrq();
    fSrqSeen = fAsserted;
}
