// A board's jobs in order, on the loop's owner, and its paced SRQ checks.
#include "bus_worker.h"

#include <asio/post.hpp>
#include <chrono>
#include <cstring>
#include <sstream>

#include "gu_c.h"

namespace {
constexpr uint32_t evSrqAsserted = 0x100;  // the driver's event bit for SRQ
constexpr int32_t eTimeLimit = 6;          // the driver's code for a wait that expired
}  // namespace

bus_worker::bus_worker(int32_t board, std::string iface, uint32_t msSrqPace, std::function<void()> fn,
                       asio::io_context& ctx, loop_relay& r)
    : iBoard(board), sIface(std::move(iface)), msPace(msSrqPace), onSrq(std::move(fn)), relay(r), io(ctx),
      srqTimer(ctx) {}

bus_worker::~bus_worker() {
    stop();
    if (c) c->close();
}

bool bus_worker::start(std::string& err) {
    h = std::make_unique<gu_handle>(sIface.c_str());
    gu_ctl* ctl = h->ctl();
    std::ostringstream why;
    if (h->failed() || !ctl) {
        why << "can't open " << sIface << ' ' << gu_explain(h->stat(), sIface.c_str());
    } else if (ctl->open(true, bus_addr{iOwnAddr, false, 0}).failed() || ctl->ifc().failed() ||
               ctl->ren(true).failed()) {
        why << "can't take control of " << sIface << ' ' << gu_explain(ctl->stat());
    }
    err = why.str();
    if (!err.empty()) {
        fStop = true;
        return false;
    }
    c = ctl;
    return true;
}

void bus_worker::submit(job j, done_fn done, bool fNow) {
    if (fStop || !c) return;
    jobs.push_back(entry{std::move(j), std::move(done), false});
    if (fBusy) return;
    if (fNow) return run_jobs();
    if (fRunPosted) return;
    fRunPosted = true;
    asio::post(io, [this] {
        fRunPosted = false;
        if (!fBusy) run_jobs();
    });
}

// A job's done may queue more jobs here; they run in this same loop, so
// there is no recursion however many come.
void bus_worker::run_jobs() {
    fBusy = true;
    while (!jobs.empty() && !fStop) {
        entry e = std::move(jobs.front());
        jobs.pop_front();
        const uint64_t t = relay.blocking_begin(e.fBlocks);
        e.work(*c);
        relay.blocking_end(t);
        if (e.done) e.done();
    }
    fBusy = false;
}

void bus_worker::watch_srq(bool on) {
    fWatch = on;
    if (on) check_later(0);
}

void bus_worker::stop() {
    fStop = true;
    jobs.clear();
    srqTimer.cancel();
}

// The next check of SRQ after ms. A check waits on the line for up to one
// pace: a driver that really waits has spent the pace by then, so the next
// one follows at once; a bench on virtual time answers at once, and the
// rest of the pace passes here.
void bus_worker::check_later(uint32_t ms) {
    if (fStop || !fWatch || fCheckDue) return;
    fCheckDue = true;
    srqTimer.expires_after(std::chrono::milliseconds(ms));
    srqTimer.async_wait([this](const asio::error_code& ec) {
        fCheckDue = false;
        if (ec || fStop || !fWatch) return;
        using clock = std::chrono::steady_clock;
        auto t0 = std::make_shared<clock::time_point>();
        entry e;
        e.work = [this, t0](gu_ctl& ctl) {
            *t0 = clock::now();
            check_srq(ctl);
        };
        e.done = [this, t0] {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - *t0).count();
            check_later(spent >= msPace ? 0 : static_cast<uint32_t>(msPace - spent));
        };
        // A real wait blocks for the pace; the loop need not wait for it.
        e.fBlocks = true;
        jobs.push_back(std::move(e));
        if (!fBusy) run_jobs();
    });
}

void bus_worker::check_srq(gu_ctl& ctl) {
    ctl.wait(evSrqAsserted, time_val{msPace / 1000, msPace % 1000 * 1000000u}, false);
    const bool fExpired = ctl.failed() && ctl.text && std::strcmp(ctl.text, "bus error no") == 0 &&
                          ctl.number == eTimeLimit;
    // Any other failure (SRQ held with nobody requesting, for one) counts as
    // asserted, so it is reported once and not again while it lasts.
    const bool fAsserted = !fExpired;
    if (fAsserted && !fSrqSeen && onSrq) onSrq();
    fSrqSeen = fAsserted;
}
