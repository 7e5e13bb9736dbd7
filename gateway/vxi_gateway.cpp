// Links, locks, SRQ and the VXI-11 calls mapped onto the library's operations.
#include "vxi_gateway.h"

#include <asio/post.hpp>
#include <chrono>
#include <cstring>
#include <iostream>
#include <new>
#include <sstream>
#include <stdexcept>

#include "bus_ops.h"
#include "dev_name.h"
#include "gu_c.h"
#include "ieee488.h"
#include "log.h"

namespace {
constexpr uint8_t bRqs = 0x40;  // a status byte that answers a service request
constexpr uint32_t familyTcp = 0;

// Builds a complete framed reply in the result layout R with just the error set; the other fields
// keep the values that default construction gives them. R needs an error member.
template <class R>
std::vector<uint8_t> only_error(uint32_t xid, int32_t err) {
    R r;
    r.error = err;
    return results_reply(xid, r);
}

// The results of proc carrying only an error: each procedure has its own
// result layout, and a client decodes that one whatever the error.
std::vector<uint8_t> error_reply(uint32_t xid, int32_t err, uint32_t proc = 0) {
    // Procedures without a case here, and callers that pass no proc, get the layout that holds
    // nothing but an error. With vxeNone that same reply is the success answer of lock, unlock,
    // clear and the like.
    switch (proc) {
    case proc_create_link:
        return only_error<create_link_resp>(xid, err);
    case proc_device_write:
        return only_error<device_write_resp>(xid, err);
    case proc_device_read:
        return only_error<device_read_resp>(xid, err);
    case proc_device_readstb:
        return only_error<device_readstb_resp>(xid, err);
    case proc_device_docmd:
        return only_error<device_docmd_resp>(xid, err);
    default:
        return only_error<device_error>(xid, err);
    }
}

// On false the call has already been answered with GARBAGE_ARGS and reply is used up, so the
// caller must return without touching reply again.
template <class M>
bool decode_args(const rpc_call& call, M& m, reply_fn& reply) {
    if (xdr_decode(call.args, m)) return true;
    std::vector<uint8_t> out;
    reply_accept_error(out, call.xid, acGarbageArgs);
    reply(std::move(out));
    return false;
}

// Takes the address as a number with its first byte on top: 0x7F000001 >> 24 is 127, so the whole
// 127 block counts.
bool is_loopback(uint32_t a) { return (a >> 24) == 127; }

// The family is compared first, so an IPv4 peer never equals an IPv6 one; after that only the 4 or
// 16 address bytes count, not the port or the text.
bool same_address(const peer_info& a, const peer_info& b) {
    return a.family == b.family && std::memcmp(a.ab, b.ab, a.family == 4 ? 4 : 16) == 0;
}

// Serial poll disabled, no talker, no listeners: what a job that failed
// part-way must leave, since the library's operations do not undo their
// addressing when they fail (a poll that fails leaves SPE in force, and
// every later read would get a status byte).
void leave_bus_idle(gu_ctl& c) {
    // The wait is capped at one second, so this clean-up cannot hold the worker for as long as a
    // client's own timeout might.
    const uint8_t ab[] = {chSpd, chUnt, chUnl};
    c.cmd(ab, static_cast<int32_t>(sizeof ab), ms_time(1000));
}
}  // namespace

// Hands out ids in rising order from the caller's counter and wraps from 0x7FFFFFFF to 1, so a
// freed id is not used again until the counter comes round. With next at 0x7FFFFFFF and that id
// free, it returns 0x7FFFFFFF and leaves next at 1. The result 0 means that every id is in use.
int32_t next_link_id(uint32_t& next, const std::function<bool(int32_t)>& fInUse) {
    constexpr uint32_t lidMax = 0x7FFFFFFF;
    for (uint32_t tries = 0; tries < lidMax; ++tries) {
        // Brings a counter that starts at 0 or lies above the signed range back to 1: 0 stands for
        // "no link", and a larger value would turn negative in the cast.
        if (next == 0 || next > lidMax) next = 1;
        const int32_t lid = static_cast<int32_t>(next);
        next = next == lidMax ? 1 : next + 1;
        if (!fInUse(lid)) return lid;
    }
    return 0;
}

// One open link. The gateway's map owns it, and the session keeps only its id. The two flags are
// shared pointers, so a bus job holding a copy can still read them after the link has been erased.
struct vxi_gateway::link_t {
    int32_t lid = 0;
    int32_t board = 0;
    bool fIface = false;
    bus_addr addr;
    std::string name;  // gpibN[,PA[,SA]] for the log
    // Weak, so a link does not keep its connection alive; an expired owner is treated as having no
    // session and no interrupt channel.
    std::weak_ptr<core_session> owner;
    peer_info creator;  // only this address may abort the link's calls
    int32_t cCalls = 0;  // calls waiting or on the bus
    bool fLocked = false;
    bool fSrq = false;
    // Bytes the client chose when it enabled service requests; they go back to it unchanged in
    // each SRQ call, so it can tell which link is meant.
    std::vector<uint8_t> handle;
    std::shared_ptr<std::atomic<bool>> fAbort = std::make_shared<std::atomic<bool>>(false);
    // Set when the link is destroyed or the gateway stops: a read still
    // waiting on the bus for it ends.
    std::shared_ptr<std::atomic<bool>> fEnded = std::make_shared<std::atomic<bool>>(false);
    // Gives each primary and secondary address pair its own number: PA 5 alone is 160, PA 5 with
    // SA 0 is 161, and PA 6 alone is 192. The added 1 keeps "no secondary" apart from secondary 0,
    // so those two lock separately.
    int32_t key() const { return addr.iPa * 32 + (addr.fSa ? addr.iSa + 1 : 0); }
};

// A bus worker and the locks on its board. A lidBoardLock of 0 means that nobody holds the board,
// which works because link ids start at 1.
struct vxi_gateway::board_t {
    std::unique_ptr<bus_worker> worker;
    int32_t lidBoardLock = 0;           // the interface link that holds the whole board
    std::map<int32_t, int32_t> devLock;  // device key -> the link that holds it
};

// A request parked until ready() turns true. It leaves the waits list before go or fail is called,
// so just one of them runs; stop drops it with neither.
struct vxi_gateway::lock_wait {
    int32_t lid = 0;
    std::function<bool()> ready;
    std::function<void()> go;
    std::function<void(int32_t)> fail;
    std::unique_ptr<asio::steady_timer> timer;
};

// One core connection: its links and its interrupt channel.
class core_session : public rpc_session, public std::enable_shared_from_this<core_session> {
public:
    core_session(vxi_gateway& g, const peer_info& p) : gw(g), peer(p) {}
    void on_close() override { gw.session_closed(*this); }

    vxi_gateway& gw;
    peer_info peer;
    // The ids of the links this session owns. create_link and destroy_link change this set
    // together with the gateway's links map, and the two must stay in step because some code looks
    // these ids up with at().
    std::set<int32_t> lids;
    std::shared_ptr<intr_channel> intr;
    uint32_t intrProg = progIntr;
    uint32_t intrVers = versVxi11;
    // True from the request for an interrupt channel until its connect has finished, so a second
    // request in between is refused too.
    bool fIntrPending = false;
    // The object can outlive its connection while someone still holds a pointer to it, so the end
    // of the connection is recorded here rather than inferred from the object being gone.
    bool fClosed = false;
};

vxi_gateway::vxi_gateway(asio::io_context& ctx, loop_relay& r, const gateway_config& c, intr_connector& ic)
    : io(ctx), relay(r), cfg(c), connector(ic) {}

vxi_gateway::~vxi_gateway() { stop(); }

// Starts the boards in configuration order and gives up at the first failure, with err naming that
// board. Boards started before it stay in the map and keep running until stop.
bool vxi_gateway::start(std::string& err) {
    for (const board_cfg& bc : cfg.boards) {
        auto b = std::make_unique<board_t>();
        const int32_t n = bc.board;
        // The worker's SRQ notice is posted to the event loop instead of being handled where it
        // arises, because srq_edge walks links, which the loop's handlers change.
        b->worker = std::make_unique<bus_worker>(
            n, bc.iface, cfg.msSrqPace, [this, n] { asio::post(io, [this, n] { srq_edge(n); }); }, io, relay);
        std::string why;
        if (!b->worker->start(why)) {
            err = "gpib" + std::to_string(n) + ": " + why;
            return false;
        }
        // A board enters the map only once its worker has started, so finding a board there means
        // that it can take jobs.
        boards[n] = std::move(b);
    }
    return true;
}

bus_worker* vxi_gateway::worker(int32_t board) const {
    auto it = boards.find(board);
    return it == boards.end() ? nullptr : it->second->worker.get();
}

void vxi_gateway::stop() {
    // From here on nothing is granted: a lock freed by a closing connection
    // must not reach a waiter as success, so waiters are dropped unanswered
    // (their connections close) and no reply of a call in flight goes out.
    fStopping = true;
    // A read still waiting on the bus ends.
    for (auto& kv : links) kv.second.fEnded->store(true);
    for (auto& w : waits) w->timer->cancel();
    waits.clear();
    // The workers are stopped last, when the end flags are already set, so a read in progress has
    // its signal to finish by then.
    for (auto& kv : boards) kv.second->worker->stop();
}

std::shared_ptr<rpc_session> vxi_gateway::open_core(const peer_info& peer) {
    auto s = std::make_shared<core_session>(*this, peer);
    // The session owns its programs and they own this handler. A strong pointer in the handler
    // would close a circle, and the session would never be freed.
    std::weak_ptr<core_session> ws = s;
    rpc_program core;
    core.prog = progCore;
    core.vers = versVxi11;
    core.handle = [this, ws](const rpc_call& call, reply_fn reply) {
        // When the session is already gone the call is dropped without an answer, as there is no
        // connection left to carry one.
        if (auto sp = ws.lock()) core_call(sp, call, std::move(reply));
    };
    s->programs.push_back(core);
    return s;
}

// An abort connection holds no links. The peer's address is copied into the handler, and
// abort_call compares it with the address that created the link.
std::shared_ptr<rpc_session> vxi_gateway::open_abort(const peer_info& peer) {
    auto s = std::make_shared<rpc_session>();
    rpc_program ab;
    ab.prog = progAbort;
    ab.vers = versVxi11;
    ab.handle = [this, peer](const rpc_call& call, reply_fn reply) { abort_call(peer, call, std::move(reply)); };
    s->programs.push_back(ab);
    return s;
}

void vxi_gateway::session_closed(core_session& s) {
    s.fClosed = true;
    // Loops over a copy, since destroy_link erases each id from s.lids and would invalidate an
    // iterator into the set itself.
    const std::set<int32_t> lids = s.lids;
    for (int32_t lid : lids) destroy_link(lid);
    if (s.intr) s.intr->close();
    s.intr.reset();
}

// ---- locks ---------------------------------------------------------------------

bool vxi_gateway::blocked(const link_t& l, bool fDevices) const {
    // Says whether a lock held by another link stands in the way of l; a link's own locks never
    // block it. Another link's board lock blocks everything. Below that, a device link looks only
    // at its own address, while an interface link looks at all device locks, or at none when
    // fDevices is false.
    const board_t& b = *boards.at(l.board);
    if (b.lidBoardLock && b.lidBoardLock != l.lid) return true;
    if (l.fIface) {
        if (!fDevices) return false;
        for (const auto& kv : b.devLock)
            if (kv.second != l.lid) return true;
        return false;
    }
    const auto it = b.devLock.find(l.key());
    return it != b.devLock.end() && it->second != l.lid;
}

// Stricter than blocked for an interface link. If link 3 holds device key 160, interface link 7
// cannot take the board, yet a device link on key 192 can still take its own lock.
bool vxi_gateway::can_lock(const link_t& l) const {
    if (blocked(l)) return false;
    if (!l.fIface) return true;
    // The whole board is held only when no other link holds a part of it.
    for (const auto& kv : boards.at(l.board)->devLock)
        if (kv.second != l.lid) return false;
    return true;
}

// l may be a copy of a link already erased from the map, as in destroy_link; only its address,
// board and flag are used. Does nothing when the link holds no lock.
void vxi_gateway::release_lock(link_t& l) {
    if (!l.fLocked) return;
    board_t& b = *boards.at(l.board);
    if (l.fIface)
        b.lidBoardLock = 0;
    else
        b.devLock.erase(l.key());
    l.fLocked = false;
    // Comes last, with table and flag already cleared, because a waiter may take the freed lock
    // inside this call.
    wake_waiters();
}

// Runs go at once if ready() holds, fails at once if it may not wait, and otherwise parks the
// request for at most ms milliseconds. Either callback may run before this returns, so a caller
// must not count on the link or the reply afterwards.
void vxi_gateway::when_ready(int32_t lid, bool fWait, uint32_t ms, std::function<bool()> ready,
                             std::function<void()> go, std::function<void(int32_t)> fail) {
    if (fStopping) return fail(vxeIo);
    if (ready()) return go();
    // A timeout of 0 counts as not waiting, even with the wait flag set.
    if (!fWait || ms == 0) return fail(vxeLocked);
    auto w = std::make_shared<lock_wait>();
    w->lid = lid;
    w->ready = std::move(ready);
    w->go = std::move(go);
    w->fail = std::move(fail);
    w->timer = std::make_unique<asio::steady_timer>(io, std::chrono::milliseconds(ms));
    // The timer's handler holds the wait weakly. Once the wait has left the list, an expiry that
    // was already due finds nothing and cannot answer the call a second time.
    std::weak_ptr<lock_wait> ww = w;
    w->timer->async_wait([this, ww](const asio::error_code& ec) {
        auto sp = ww.lock();
        if (ec || !sp) return;
        // Taken off the list before fail runs, because a failed create_link destroys its link, and
        // that searches the list for the same id.
        waits.remove(sp);
        sp->fail(vxeLocked);
    });
    waits.push_back(w);
}

void vxi_gateway::wake_waiters() {
    if (fStopping) return;
    // The bus work of a waiter that goes waits for the loop's next turn:
    // whatever freed it (an unlock, a closed link) is answered first.
    const bool fWas = fWaking;
    fWaking = true;
    // First come, first served: the oldest waiter that may act goes first,
    // and what it does (taking a lock) counts for the ones after it.
    for (auto it = waits.begin(); it != waits.end();) {
        // Checked before ready(), whose lambdas look the link up with at() and would throw for one
        // that no longer exists.
        if (!links.count((*it)->lid)) {
            auto w = *it;
            it = waits.erase(it);
            w->timer->cancel();
            w->fail(vxeBadLink);
            continue;
        }
        if (!(*it)->ready()) {
            ++it;
            continue;
        }
        // This copy keeps the wait, and with it the function about to run, alive after the list
        // entry is erased.
        auto w = *it;
        waits.erase(it);
        w->timer->cancel();
        w->go();
        // Starts over, since go may have changed both the locks and the list. With links 4 and 5
        // waiting to lock one device, 4 takes it, and the new pass finds 5 not ready and leaves it
        // waiting.
        it = waits.begin();
    }
    // Restored rather than cleared, so that a nested call does not switch the mark off while the
    // outer one is still granting waiters.
    fWaking = fWas;
}

// Answers all parked requests of one link with err, oldest first, and leaves those of other links
// alone. Work already handed to the bus is not touched; the abort and end flags serve for that.
void vxi_gateway::cancel_waits(int32_t lid, int32_t err) {
    for (auto it = waits.begin(); it != waits.end();) {
        if ((*it)->lid != lid) {
            ++it;
            continue;
        }
        auto w = *it;
        it = waits.erase(it);
        w->timer->cancel();
        w->fail(err);
    }
}

// ---- bus work ------------------------------------------------------------------

void vxi_gateway::bus_call(int32_t lid, uint32_t flags, uint32_t lockMs, uint32_t xid, uint32_t proc, reply_fn reply,
                           std::function<bus_reply(gu_ctl&)> work, bool fDevices) {
    // The caller must have found the link already, since at() throws for an unknown id.
    link_t& l = links.at(lid);
    // An abort sent before this call began is stale: it ends nothing now.
    l.fAbort->store(false);
    ++l.cCalls;
    // Wraps the reply so that every way of answering lowers the count that abort_call reads. The
    // link is looked up again by id because it may have been destroyed meanwhile; the answer is
    // sent either way.
    auto r = std::make_shared<reply_fn>([this, lid, reply = std::move(reply)](std::vector<uint8_t> rec) {
        auto it = links.find(lid);
        if (it != links.end()) --it->second.cCalls;
        reply(std::move(rec));
    });
    // Kept behind a shared pointer so that the go step, stored in a copyable std::function, can
    // move the work out when it finally runs.
    auto w = std::make_shared<std::function<bus_reply(gu_ctl&)>>(std::move(work));
    when_ready(
        lid, (flags & flagWaitLock) != 0, lockMs, [this, lid, fDevices] { return !blocked(links.at(lid), fDevices); },
        [this, lid, r, w, xid, proc] { run_on_bus(links.at(lid), xid, proc, std::move(*w), *r); },
        [r, xid, proc](int32_t err) { (*r)(error_reply(xid, err, proc)); });
}

// Hands the work to the board's worker and sends the record once the job is done. The caller has
// already settled the locks. The job gets a copy of the link's name, as the link itself may be
// gone by the time it runs.
void vxi_gateway::run_on_bus(const link_t& l, uint32_t xid, uint32_t proc, std::function<bus_reply(gu_ctl&)> work,
                             reply_fn reply) {
    // Carries the finished record from the bus job to the step that sends it, which runs after the
    // job.
    auto rec = std::make_shared<std::vector<uint8_t>>();
    boards.at(l.board)->worker->submit(
        [xid, proc, name = l.name, work = std::move(work), rec](gu_ctl& c) {
            // One call that needs more memory than there is fails alone:
            // bad_alloc, or length_error for a size over the most a string
            // may hold (a 32-bit build reaches that first).
            auto out_of_memory = [&] {
                gw_log(name + " " + vxi_proc_name(progCore, proc) + ": out of memory; the call fails with error 9");
                leave_bus_idle(c);
                *rec = error_reply(xid, vxeNoResources, proc);
            };
            try {
                bus_reply br = work(c);
                // The bus is tidied when the work reports an error or the library itself is in a
                // failed state, unless the work asks for its addressing to be kept.
                if ((br.error || c.failed()) && !br.fKeepBus) leave_bus_idle(c);
                *rec = std::move(br.rec);
            } catch (const std::bad_alloc&) {
                out_of_memory();
            } catch (const std::length_error&) {
                out_of_memory();
            }
        },
        [this, rec, reply = std::move(reply)] {
            if (!fStopping) reply(std::move(*rec));
        },
        !fWaking);
}

// ---- SRQ -----------------------------------------------------------------------

void vxi_gateway::srq_edge(int32_t board) {
    // Calls back once for each link on this board that has service requests enabled and whose
    // connection has an interrupt channel. Two such links on one connection give two calls, told
    // apart by their handles.
    for (auto& kv : links) {
        link_t& l = kv.second;
        if (l.board != board || !l.fSrq) continue;
        auto s = l.owner.lock();
        if (!s || !s->intr) continue;
        std::vector<uint8_t> rec;
        call_begin(rec, xidIntr++, s->intrProg, s->intrVers, proc_device_intr_srq);
        device_srq_parms p;
        // Only a view of the link's bytes, so it must be encoded before the link can change, which
        // happens on the next line.
        p.handle = byte_view{l.handle.data(), l.handle.size()};
        xdr_encode(rec, p);
        record_end(rec);
        s->intr->send(std::move(rec));
    }
}

// Works the answer out afresh from all links instead of counting, so it must be called after each
// change to a link's fSrq, to a session's channel or to the set of links. The watch is on only
// while at least one client can be told.
void vxi_gateway::update_srq_watch(int32_t board) {
    bool fOn = false;
    for (const auto& kv : links) {
        const link_t& l = kv.second;
        if (l.board != board || !l.fSrq) continue;
        auto s = l.owner.lock();
        if (s && s->intr) fOn = true;
    }
    auto it = boards.find(board);
    if (it != boards.end()) it->second->worker->watch_srq(fOn);
}

// ---- links ---------------------------------------------------------------------

void vxi_gateway::create_link(const std::shared_ptr<core_session>& s, const rpc_call& call, reply_fn reply) {
    create_link_parms p;
    if (!decode_args(call, p, reply)) return;
    create_link_resp r;
    r.abortPort = abortPort;
    r.maxRecvSize = cfg.cMaxRecvSize;
    const std::string name = p.device.str();
    dev_name d;
    bool fOk = parse_dev_name(name, d);
    // The default instrument name stands for the configured device, or even interface, so d is
    // replaced as a whole and everything below sees the real target.
    if (fOk && d.kind == dev_name::inst0) {
        fOk = cfg.fInst0;
        d = cfg.inst0;
    }
    if (!fOk || !boards.count(d.board)) {
        gw_log("create_link " + s->peer.text + ": \"" + name + "\" is not accessible");
        r.error = vxeNotAccessible;
        return reply(results_reply(call.xid, r));
    }
    // Checked per connection and before an id is drawn, so one client reaching its limit does not
    // affect the others.
    if (s->lids.size() >= cfg.cLinksPerConnMax) {
        gw_log("create_link " + s->peer.text + ": the connection has " + std::to_string(s->lids.size()) +
               " links, the limit");
        r.error = vxeNoResources;
        return reply(results_reply(call.xid, r));
    }
    // Live links are few, so a scan for a free id ends soon.
    link_t l;
    l.lid = next_link_id(lidNext, [this](int32_t lid) { return links.count(lid) != 0; });
    l.board = d.board;
    l.fIface = d.kind == dev_name::iface;
    l.addr = bus_addr{d.pa, d.fSa, d.sa};
    l.name = "gpib" + std::to_string(d.board);
    // The name reads "gpib0,5" for primary address 5, "gpib0,5,2" with secondary 2, and plain
    // "gpib0" for the interface link.
    if (!l.fIface) l.name += "," + std::to_string(d.pa) + (d.fSa ? "," + std::to_string(d.sa) : "");
    l.owner = s;
    l.creator = s->peer;
    const int32_t lid = l.lid;
    // The link is registered before any lock is taken, because the steps below look it up by id.
    // If the lock cannot be had, the fail step removes it again.
    links[lid] = l;
    s->lids.insert(lid);
    r.lid = lid;
    if (!p.lockDevice) return reply(results_reply(call.xid, r));
    const uint32_t xid = call.xid;
    auto rp = std::make_shared<reply_fn>(std::move(reply));
    // Here the client's lock_timeout alone decides about waiting, there being no wait flag: 0
    // fails at once if the lock is held, and any other value waits that long.
    when_ready(
        lid, true, p.lock_timeout, [this, lid] { return can_lock(links.at(lid)); },
        [this, lid, r, xid, rp]() mutable {
            link_t& lk = links.at(lid);
            lk.fLocked = true;
            board_t& b = *boards.at(lk.board);
            if (lk.fIface)
                b.lidBoardLock = lid;
            else
                b.devLock[lk.key()] = lid;
            (*rp)(results_reply(xid, r));
        },
        [this, lid, r, xid, rp](int32_t err) mutable {
            // A link that was refused its lock must not stay behind: it is removed before the
            // answer goes out, and the client receives id 0.
            destroy_link(lid);
            r.error = err;
            r.lid = 0;
            (*rp)(results_reply(xid, r));
        });
}

// Removes a link and everything hanging on it; an unknown or already destroyed id is ignored. The
// order matters: erase, then fail its own waits, then free its lock, and only then recompute the
// SRQ watch.
void vxi_gateway::destroy_link(int32_t lid) {
    auto it = links.find(lid);
    if (it == links.end()) return;
    const int32_t board = it->second.board;
    if (auto s = it->second.owner.lock()) s->lids.erase(lid);
    // A copy, because release_lock still needs the address and lock state after the map entry is
    // gone. The end flag is shared with running jobs, so setting it through the copy reaches them.
    link_t l = it->second;
    l.fEnded->store(true);
    links.erase(it);
    // Before the lock is released, so that this link's own parked calls are not considered when
    // the waiters are woken.
    cancel_waits(lid, vxeBadLink);
    release_lock(l);
    update_srq_watch(board);
}

// ---- the core channel ----------------------------------------------------------

void vxi_gateway::core_call(const std::shared_ptr<core_session>& s, const rpc_call& call, reply_fn reply) {
    const uint32_t xid = call.xid;
    auto garbage = [&] {
        std::vector<uint8_t> out;
        reply_accept_error(out, xid, acGarbageArgs);
        reply(std::move(out));
    };
    // The link of a call, or null after answering error 4.
    auto find_link = [&](int32_t lid) -> link_t* {
        // A link of another connection is treated exactly like one that does not exist. The
        // returned pointer is good only until the link is erased, so later steps keep the id
        // instead.
        auto it = links.find(lid);
        auto owner = it == links.end() ? nullptr : it->second.owner.lock();
        if (owner.get() != s.get()) {
            reply(error_reply(xid, vxeBadLink, call.proc));
            return nullptr;
        }
        return &it->second;
    };
    // Moves the reply into shared storage for steps where both success and failure need it. Call
    // it once per request, as reply is empty afterwards.
    auto rp = [&] { return std::make_shared<reply_fn>(std::move(reply)); };

    switch (call.proc) {
    case 0: {
        // The null procedure takes no arguments, so any bytes after the header make the call
        // malformed.
        if (call.args.n) return garbage();
        std::vector<uint8_t> out;
        reply_success(out, xid);
        record_end(out);
        return reply(std::move(out));
    }
    case proc_create_link:
        return create_link(s, call, std::move(reply));

    case proc_device_write: {
        device_write_parms p;
        if (!decode_args(call, p, reply)) return;
        link_t* l = find_link(p.lid);
        if (!l) return;
        auto data = std::make_shared<std::vector<uint8_t>>(p.data.p, p.data.p + p.data.n);
        const bool fEnd = (p.flags & flagEnd) != 0;
        const uint32_t io_ms = p.io_timeout;
        // The job works on copies of the link's address, kind and name: it runs later on the bus
        // side and must not reach into links, which the loop may change meanwhile.
        const bus_addr a = l->addr;
        // The interface link writes to the listeners its command bytes addressed.
        const bool fIface = l->fIface;
        const std::string what = l->name + " device_write";
        auto fAbort = l->fAbort;
        const int32_t lid = p.lid;
        bus_call(lid, p.flags, p.lock_timeout, xid, proc_device_write, std::move(reply),
                 [data, fEnd, io_ms, a, fIface, what, fAbort, xid](gu_ctl& c) {
                     const write_result w =
                         bus_write(c, fIface ? nullptr : &a, data->data(), data->size(), fEnd, ms_time(io_ms), *fAbort, what);
                     device_write_resp res;
                     res.error = w.error;
                     res.size = w.size;
                     return bus_reply{results_reply(xid, res), res.error};
                 });
        return;
    }

    case proc_device_read: {
        device_read_parms p;
        if (!decode_args(call, p, reply)) return;
        link_t* l = find_link(p.lid);
        if (!l) return;
        // The buffer follows maxRecvSize, whatever requestSize says.
        const std::size_t request = p.requestSize;
        // The smaller of the two limits: a request for 1000000 bytes with a maximum of 65536 gives
        // a cap of 65536. The original request goes along too, so bus_read can tell a full request
        // from a full buffer.
        const std::size_t cap = request < cfg.cMaxRecvSize ? request : cfg.cMaxRecvSize;
        term_in tin;
        if (p.flags & flagTermChar) {
            tin.cEos = 1;
            // Only the low byte counts as the terminator: 0x10A becomes 0x0A.
            tin.chEos[0] = p.termChar & 0xFF;
        }
        const uint32_t io_ms = p.io_timeout;
        const bus_addr a = l->addr;
        const bool fIface = l->fIface;
        const std::string what = l->name + " device_read";
        auto fAbort = l->fAbort;
        auto fEnded = l->fEnded;
        const int32_t lid = p.lid;
        bus_call(lid, p.flags, p.lock_timeout, xid, proc_device_read, std::move(reply),
                 [cap, request, tin, io_ms, a, fIface, what, fAbort, fEnded, xid](gu_ctl& c) {
                     // The reply is built around the bytes where they were read.
                     std::vector<uint8_t> head;
                     reply_success(head, xid);
                     // The three words are 4 bytes each, hence 12. bus_read leaves this much room
                     // in front of the data, so the header can be filled in afterwards without
                     // moving what was read.
                     const std::size_t cHead = head.size() + 12;  // error, reason, the data's length
                     read_result rd =
                         bus_read(c, fIface ? nullptr : &a, cap, request, tin, ms_time(io_ms), *fAbort, what,
                                  fEnded.get(), cHead);
                     std::vector<uint8_t>& rec = rd.data;
                     // Relies on bus_read returning at least cHead bytes even when it fails; a
                     // shorter buffer would make this subtraction wrap.
                     const std::size_t n = rec.size() - cHead;
                     std::memcpy(rec.data(), head.data(), head.size());
                     uint8_t* p = rec.data() + head.size();
                     // Writes the words as XDR wants them, highest byte first: a length of 5
                     // becomes 0, 0, 0, 5.
                     for (uint32_t v : {static_cast<uint32_t>(rd.error), static_cast<uint32_t>(rd.reason),
                                        static_cast<uint32_t>(n)}) {
                         p[0] = static_cast<uint8_t>(v >> 24);
                         p[1] = static_cast<uint8_t>(v >> 16);
                         p[2] = static_cast<uint8_t>(v >> 8);
                         p[3] = static_cast<uint8_t>(v);
                         p += 4;
                     }
                     // XDR pads opaque data with zeros to a multiple of four: 5 bytes get 3 more,
                     // and 8 get none. The length word written above stays at n, without the
                     // padding.
                     rec.resize(rec.size() + (4 - n % 4) % 4, 0);
                     record_end(rec);
                     // The last field keeps the addressing after a timeout on the interface link.
                     // There the client set up talker and listeners with its own command bytes,
                     // and tidying up would undo them before it can read on.
                     return bus_reply{std::move(rec), rd.error, fIface && rd.error == vxeTimeout};
                 });
        return;
    }

    case proc_device_readstb:
    case proc_device_trigger:
    case proc_device_clear:
    case proc_device_remote:
    case proc_device_local: {
        device_generic_parms p;
        if (!decode_args(call, p, reply)) return;
        link_t* l = find_link(p.lid);
        if (!l) return;
        const uint32_t proc = call.proc;
        // A status byte and a trigger need one device's address, which an interface link does not
        // have, so these are refused before any lock or queue is involved.
        if (l->fIface && (proc == proc_device_readstb || proc == proc_device_trigger))
            return reply(error_reply(xid, vxeUnsupported, proc));
        const bool fIface = l->fIface;
        const uint32_t io_ms = p.io_timeout;
        const bus_addr a = l->addr;
        const std::string what = l->name + " " + vxi_proc_name(progCore, proc);
        // A plain pointer will do: the job runs on this very worker, and boards are not taken out
        // of the map once started.
        bus_worker* worker = boards.at(l->board)->worker.get();
        auto fAbort = l->fAbort;
        auto fEnded = l->fEnded;
        const int32_t lid = p.lid;
        bus_call(lid, p.flags, p.lock_timeout, xid, proc, std::move(reply),
                 [proc, fIface, io_ms, a, what, worker, fAbort, fEnded, xid](gu_ctl& c) {
                     const time_val ti = ms_time(io_ms);
                     const addr_list one{a};
                     if (proc == proc_device_readstb) {
                         device_readstb_resp res;
                         uint8_t stb = 0;
                         res.error = bus_spoll(c, a, ti, stb, *fAbort, what, fEnded.get());
                         if (!res.error) {
                             res.stb = stb;
                             // A polled byte such as 0x50 has the 0x40 bit set, so the device has
                             // just had its request answered and the worker is told; 0x10 would
                             // not count.
                             if (stb & bRqs) worker->rqs_answered();
                         }
                         return bus_reply{results_reply(xid, res), res.error};
                     }
                     // On the interface link these act on the whole bus.
                     if (proc == proc_device_trigger) c.trigger_list(one, ti);
                     // Exactly one of these four lines acts, so the single error check after them
                     // covers whichever ran.
                     if (proc == proc_device_clear) fIface ? c.clear_all(ti) : c.clear(a, ti);
                     if (proc == proc_device_remote) fIface ? c.ren(true) : c.remote_list(one, ti);
                     if (proc == proc_device_local) fIface ? c.ren(false) : c.local_list(one, ti);
                     const int32_t err = vxi_error(c, what);
                     return bus_reply{error_reply(xid, err), err};
                 });
        return;
    }

    case proc_device_lock: {
        device_lock_parms p;
        if (!decode_args(call, p, reply)) return;
        link_t* l = find_link(p.lid);
        if (!l) return;
        // Locking again by the holder succeeds and changes nothing. Locks are not counted, so one
        // unlock frees the device however often it was locked.
        if (l->fLocked) return reply(error_reply(xid, vxeNone));
        const int32_t lid = p.lid;
        auto r = rp();
        // Only with the waitlock flag does a held lock make it wait.
        when_ready(
            lid, (p.flags & flagWaitLock) != 0, p.lock_timeout, [this, lid] { return can_lock(links.at(lid)); },
            [this, lid, r, xid] {
                link_t& lk = links.at(lid);
                // Runs straight after can_lock returned true, with nothing in between, so no other
                // link can hold the entry that is written here.
                lk.fLocked = true;
                board_t& b = *boards.at(lk.board);
                if (lk.fIface)
                    b.lidBoardLock = lid;
                else
                    b.devLock[lk.key()] = lid;
                (*r)(error_reply(xid, vxeNone));
            },
            [r, xid](int32_t err) { (*r)(error_reply(xid, err)); });
        return;
    }

    case proc_device_unlock: {
        device_link p;
        if (!decode_args(call, p, reply)) return;
        link_t* l = find_link(p.lid);
        if (!l) return;
        if (!l->fLocked) return reply(error_reply(xid, vxeNoLock));
        release_lock(*l);
        return reply(error_reply(xid, vxeNone));
    }

    case proc_device_enable_srq: {
        device_enable_srq_parms p;
        if (!decode_args(call, p, reply)) return;
        link_t* l = find_link(p.lid);
        if (!l) return;
        // Switching off leaves the old handle in place, which does no harm because srq_edge skips
        // links without fSrq.
        l->fSrq = p.enable;
        // Copied out of the record, which is not kept beyond the reply, while the handle is needed
        // for as long as the link lives.
        if (p.enable) l->handle.assign(p.handle.p, p.handle.p + p.handle.n);
        update_srq_watch(l->board);
        return reply(error_reply(xid, vxeNone));
    }

    case proc_device_docmd: {
        device_docmd_parms p;
        if (!decode_args(call, p, reply)) return;
        link_t* l = find_link(p.lid);
        if (!l) return;
        // These commands act on the bus as a whole, so a device link is refused, as is a command
        // number the gateway does not know.
        if (!l->fIface || !docmd_known(p.cmd)) {
            device_docmd_resp res;
            res.error = vxeUnsupported;
            return reply(results_reply(xid, res));
        }
        auto data = std::make_shared<std::vector<uint8_t>>(p.data_in.p, p.data_in.p + p.data_in.n);
        const int32_t cmd = p.cmd;
        const bool fNet = p.network_order;
        const int32_t size = p.datasize;
        const uint32_t io_ms = p.io_timeout;
        const std::string what = l->name + " device_docmd";
        const int32_t lid = p.lid;
        // The last argument is false only for the bus status query, so that one goes ahead while
        // device links hold locks; the other commands wait or fail. Another link's lock on the
        // whole board stops all of them.
        bus_call(lid, p.flags, p.lock_timeout, xid, proc_device_docmd, std::move(reply),
                 [data, cmd, fNet, size, io_ms, what, xid](gu_ctl& c) {
                     const docmd_result d = bus_docmd(c, cmd, *data, fNet, size, ms_time(io_ms), what);
                     device_docmd_resp res;
                     res.error = d.error;
                     // A view into d, which must therefore stay alive until results_reply has
                     // encoded it.
                     res.data_out = byte_view{d.data.data(), d.data.size()};
                     return bus_reply{results_reply(xid, res), res.error};
                 },
                 cmd != cmdBusStatus);
        return;
    }

    case proc_destroy_link: {
        device_link p;
        if (!decode_args(call, p, reply)) return;
        if (!find_link(p.lid)) return;
        // Calls of this link still waiting for a lock are answered with a bad link error here,
        // before the destroy call itself gets its reply.
        destroy_link(p.lid);
        return reply(error_reply(xid, vxeNone));
    }

    case proc_create_intr_chan: {
        device_remote_func p;
        if (!decode_args(call, p, reply)) return;
        if (s->intr || s->fIntrPending) return reply(error_reply(xid, vxeChannelExists));
        if (p.progFamily != familyTcp) return reply(error_reply(xid, vxeUnsupported));
        // The gateway calls back only the client's own address, so a client
        // cannot make it open connections to any other host.
        uint32_t peer4 = 0;
        if (s->peer.family == 4)
            peer4 = static_cast<uint32_t>(s->peer.ab[0]) << 24 | static_cast<uint32_t>(s->peer.ab[1]) << 16 |
                    static_cast<uint32_t>(s->peer.ab[2]) << 8 | s->peer.ab[3];
        // The callback address is a 32-bit number, so only an IPv4 peer can match it. Any two
        // loopback addresses count as the same host.
        const bool fSame = s->peer.family == 4 && (p.hostAddr == peer4 || (is_loopback(p.hostAddr) && is_loopback(peer4)));
        // The port arrives as 32 bits and is cut to 16 further down; unchecked, 65616 would turn
        // into port 80.
        if (!fSame || p.hostPort == 0 || p.hostPort > 65535) {
            gw_log("create_intr_chan " + s->peer.text + ": refused a callback to another host or port 0");
            return reply(error_reply(xid, vxeParameter));
        }
        s->fIntrPending = true;
        // The connection may close while the connect is under way, so the callback must not keep
        // the session alive.
        std::weak_ptr<core_session> ws = s;
        auto r = rp();
        const uint32_t prog = p.progNum, vers = p.progVers;
        connector.connect(p.hostAddr, static_cast<uint16_t>(p.hostPort),
                          [this, ws, r, xid, prog, vers](std::shared_ptr<intr_channel> ch) {
                              auto sp = ws.lock();
                              // The client has left: a channel that did open is closed again, and
                              // nobody is left to answer.
                              if (!sp || sp->fClosed) {
                                  if (ch) ch->close();
                                  return;
                              }
                              // Cleared before the result is looked at, so that a client whose
                              // connect failed may try again.
                              sp->fIntrPending = false;
                              if (!ch) return (*r)(error_reply(xid, vxeNoChannel));
                              sp->intr = ch;
                              sp->intrProg = prog;
                              sp->intrVers = vers;
                              // Links may have enabled service requests before this channel
                              // existed, and only now can they be told. The set avoids repeats:
                              // links on boards 0, 0 and 1 lead to two updates.
                              std::set<int32_t> boardsTouched;
                              for (int32_t lid : sp->lids) boardsTouched.insert(links.at(lid).board);
                              for (int32_t b : boardsTouched) update_srq_watch(b);
                              (*r)(error_reply(xid, vxeNone));
                          });
        return;
    }

    case proc_destroy_intr_chan: {
        no_args p;
        if (!decode_args(call, p, reply)) return;
        if (!s->intr) return reply(error_reply(xid, vxeNoChannel));
        s->intr->close();
        s->intr.reset();
        // Computed after the channel has been dropped, so this session no longer counts and boards
        // that nobody else watches are switched off.
        std::set<int32_t> boardsTouched;
        for (int32_t lid : s->lids) boardsTouched.insert(links.at(lid).board);
        for (int32_t b : boardsTouched) update_srq_watch(b);
        return reply(error_reply(xid, vxeNone));
    }

    default: {
        std::vector<uint8_t> out;
        reply_accept_error(out, xid, acProcUnavail);
        return reply(std::move(out));
    }
    }
}

// ---- the abort channel ---------------------------------------------------------

void vxi_gateway::abort_call(const peer_info& peer, const rpc_call& call, reply_fn reply) {
    // The abort program serves two procedures, this null call and device_abort; any other number
    // is answered as unavailable.
    if (call.proc == 0) {
        std::vector<uint8_t> out;
        if (call.args.n) {
            reply_accept_error(out, call.xid, acGarbageArgs);
        } else {
            reply_success(out, call.xid);
            record_end(out);
        }
        return reply(std::move(out));
    }
    if (call.proc != proc_device_abort) {
        std::vector<uint8_t> out;
        reply_accept_error(out, call.xid, acProcUnavail);
        return reply(std::move(out));
    }
    device_link p;
    if (!decode_args(call, p, reply)) return;
    auto it = links.find(p.lid);
    // Link ids are small numbers: another address's link is not there for
    // this caller, so an abort spray ends nobody's calls.
    // Not logged: a spray would fill the log.
    if (it == links.end() || !same_address(it->second.creator, peer)) return reply(error_reply(call.xid, vxeBadLink));
    // A wait for a lock ends now; a transfer on the bus sees the flag at its
    // next piece. With no call in progress there is nothing to end.
    bool fWaiting = false;
    for (const auto& w : waits) fWaiting = fWaiting || w->lid == p.lid;
    if (fWaiting)
        cancel_waits(p.lid, vxeAbort);
    else if (it->second.cCalls > 0)
        it->second.fAbort->store(true);
    // The abort is confirmed at once, without waiting for the transfer to notice the flag; the
    // aborted call gets its own reply on the core connection.
    reply(error_reply(call.xid, vxeNone));
}

// ---- the status page -----------------------------------------------------------

void vxi_gateway::web_view(std::vector<web_link>& out, std::map<int32_t, bool>& srqWatched) const {
    // Each board gets an entry first, so one without links still shows up, as not watched.
    for (const auto& kv : boards) srqWatched[kv.first] = false;
    for (const auto& kv : links) {
        const link_t& l = kv.second;
        web_link w;
        w.lid = l.lid;
        w.device = l.name;
        auto s = l.owner.lock();
        if (s) w.client = s->peer.text;
        w.fLocked = l.fLocked;
        w.fSrq = l.fSrq;
        // The same condition as in update_srq_watch; the two must change together, or the page
        // would show something other than what the worker does.
        if (l.fSrq && s && s->intr) srqWatched[l.board] = true;
        out.push_back(w);
    }
}

// Queues a job that belongs to no link. True means only that the job was handed over, not that it
// has run. Locks are not consulted, and the tidying and out-of-memory handling of run_on_bus do
// not apply, so the job must see to those itself.
bool vxi_gateway::on_board(int32_t board, std::function<void(gu_ctl&)> job) {
    auto it = boards.find(board);
    if (it == boards.end()) return false;
    it->second->worker->submit(std::move(job));
    return true;
}
