// The VXI-11 calls as a handler over the library: links, locks, SRQ and the
// mapping of each call onto bus operations run by the boards' workers. It
// knows nothing of sockets: sessions get records, replies go back through
// the dispatch layer, and interrupt channels come from a connector.
#ifndef GW_VXI_GATEWAY_H
#define GW_VXI_GATEWAY_H

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bus_worker.h"
#include "options.h"
#include "rpc_dispatch.h"
#include "vxi11.h"
#include "web_pages.h"

// Who is at the other end of a connection.
struct peer_info {
    int family = 4;         // 4 or 6
    uint8_t ab[16] = {};    // the address in network order
    uint16_t port = 0;
    std::string text;       // the address as printed
};

// A client's interrupt channel: one-way call records go out; whatever the
// client sends back is read and dropped.
class intr_channel {
public:
    virtual ~intr_channel() = default;
    // Queues a framed record; never blocks.
    virtual void send(std::vector<uint8_t> rec) = 0;
    virtual void close() = 0;
};

// Opens interrupt channels. done gets the channel, or null when the client
// cannot be reached; it runs on the network thread.
class intr_connector {
public:
    virtual ~intr_connector() = default;
    virtual void connect(uint32_t ipv4, uint16_t port, std::function<void(std::shared_ptr<intr_channel>)> done) = 0;
};

class core_session;

// A bus job's reply record and the protocol error it carries.
struct bus_reply {
    std::vector<uint8_t> rec;
    int32_t error = 0;
    // The call addressed nothing itself and only ran out of time: the bus
    // stays as the client's command bytes left it, so its next read (a
    // client waiting in slices, a gateway chained behind this one) goes on.
    bool fKeepBus = false;
};

// The next link id from the counter next: 1 to INT32_MAX, wrapping to 1
// without overflow, skipping ids that fInUse says are taken. Returns 0 when
// every id is taken.
int32_t next_link_id(uint32_t& next, const std::function<bool(int32_t)>& fInUse);

class vxi_gateway {
public:
    // Every method runs on the loop's owner; relay lends the loop to
    // another thread while bus work holds it up.
    vxi_gateway(asio::io_context& io, loop_relay& relay, const gateway_config& cfg, intr_connector& ic);
    ~vxi_gateway();
    vxi_gateway(const vxi_gateway&) = delete;
    vxi_gateway& operator=(const vxi_gateway&) = delete;

    // Opens every board; false (err says which) when one cannot be opened.
    bool start(std::string& err);
    // Stops every board; calls queued for the bus are dropped, and calls
    // waiting or in flight get no reply (their connections close after).
    void stop();
    void set_abort_port(uint16_t port) { abortPort = port; }
    // The worker of a started board, or null: other protocols share it.
    bus_worker* worker(int32_t board) const;

    std::shared_ptr<rpc_session> open_core(const peer_info& peer);
    std::shared_ptr<rpc_session> open_abort(const peer_info& peer);

    // For the status page: every link, and which boards watch SRQ.
    void web_view(std::vector<web_link>& out, std::map<int32_t, bool>& srqWatched) const;
    // Queues job on the board's bus, after the calls before it; false when
    // there is no such board.
    bool on_board(int32_t board, std::function<void(gu_ctl&)> job);

private:
    friend class core_session;
    struct link_t;
    struct board_t;
    struct lock_wait;

    void core_call(const std::shared_ptr<core_session>& s, const rpc_call& call, reply_fn reply);
    void abort_call(const peer_info& peer, const rpc_call& call, reply_fn reply);
    void session_closed(core_session& s);

    void create_link(const std::shared_ptr<core_session>& s, const rpc_call& call, reply_fn reply);
    void destroy_link(int32_t lid);
    // Runs go once the link may act (ready), now or within ms when fWait;
    // else fail gets 11 (or 23 on an abort, 4 when the link goes away).
    void when_ready(int32_t lid, bool fWait, uint32_t ms, std::function<bool()> ready, std::function<void()> go,
                    std::function<void(int32_t)> fail);
    void wake_waiters();
    void cancel_waits(int32_t lid, int32_t err);
    // Whether another link's lock keeps l from acting; fDevices: an
    // interface link's call that acts on the board's devices, which any
    // device lock of another link holds back.
    bool blocked(const link_t& l, bool fDevices = true) const;
    bool can_lock(const link_t& l) const;
    void release_lock(link_t& l);
    void srq_edge(int32_t board);
    void update_srq_watch(int32_t board);
    // Runs work on the link's board, now or after the jobs before it; its
    // reply record goes out on the loop's owner.
    // A job that fails leaves the bus idle, and one that runs out of memory
    // answers error 9 (out of resources) with the bus idle too.
    void run_on_bus(const link_t& l, uint32_t xid, uint32_t proc, std::function<bus_reply(gu_ctl&)> work,
                    reply_fn reply);
    // work on the link's bus once the link may use its device, waiting for
    // a lock as flags ask; a wait that fails replies with only its error.
    // While it waits or runs, the link has a call in progress (for abort).
    void bus_call(int32_t lid, uint32_t flags, uint32_t lockMs, uint32_t xid, uint32_t proc, reply_fn reply,
                  std::function<bus_reply(gu_ctl&)> work, bool fDevices = true);

    asio::io_context& io;
    loop_relay& relay;
    const gateway_config& cfg;
    intr_connector& connector;
    uint16_t abortPort = 0;
    std::map<int32_t, std::unique_ptr<board_t>> boards;
    std::map<int32_t, link_t> links;
    uint32_t lidNext = 1;  // link ids start at 1: some clients take 0 for "no link"
    std::list<std::shared_ptr<lock_wait>> waits;
    uint32_t xidIntr = 1;
    bool fStopping = false;
    bool fWaking = false;  // in wake_waiters: bus work goes at the next turn
};

#endif
