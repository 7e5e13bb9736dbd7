// Connections (socket, record reader, idle timer), their manager, the
// acceptors and the outgoing interrupt channels.
#include "net_server.h"

#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <new>

#include "log.h"
#include "portmap.h"
#include "reply_buffers.h"
#include "xdr.h"

using asio::ip::tcp;

namespace {
constexpr std::size_t cReadChunk = 65536;   // bytes taken from a socket at a time
constexpr std::size_t cIntrQueueMax = 64;   // SRQ calls queued to a slow client before more are dropped
constexpr int sIntrConnect = 5;             // seconds to reach a client's interrupt channel

// Asio's own conditions hand the socket 64 KiB a write, each after a wait
// for room: a large reply would cost a system call and a poll per 64 KiB.
// This one offers all that is left.
struct all_at_once {
    std::size_t n;
    std::size_t operator()(const asio::error_code& ec, std::size_t done) const { return ec ? 0 : n - done; }
};

peer_info peer_of(const tcp::endpoint& ep) {
    peer_info p;
    const asio::ip::address a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        const auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_bytes();
        p.family = 4;
        std::memcpy(p.ab, b.data(), 4);
        p.text = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    } else if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        p.family = 4;
        std::memcpy(p.ab, b.data(), 4);
        p.text = a.to_string();
    } else {
        const auto b = a.to_v6().to_bytes();
        p.family = 6;
        std::memcpy(p.ab, b.data(), 16);
        p.text = a.to_string();
    }
    p.port = ep.port();
    return p;
}
}  // namespace

// One client connection: its socket, the record being gathered, the reply
// being written, and its timer. One call is handled at a time, so replies
// leave in the order of the calls. The timer bounds each wait on the
// client: silence between records, a record's arrival from its first byte,
// and a reply's departure, each to the idle time-out. While a call is in
// progress the socket is still read, into the spare room of the buffer, so
// a client that goes away is noticed at once and its locks released; a
// call whose bus work runs long starts that watch when the loop moves on.
class connection : public std::enable_shared_from_this<connection>, public loop_relay::taken_hook {
public:
    connection(tcp::socket s, connection_manager& m, loop_relay& r, const gateway_config& c,
               std::shared_ptr<rpc_session> sess, peer_info p)
        : sock(std::move(s)), idle(sock.get_executor()), manager(m), relay(r), cfg(c), session(std::move(sess)),
          reader(c.record_max()), peer(std::move(p)) {}

    void start() {
        // Replies are written here first, and must not wait for a slow client.
        asio::error_code ec;
        sock.non_blocking(true, ec);
        take_buffered();
    }

    void stop() {
        if (fStopped) return;
        fStopped = true;
        asio::error_code ec;
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
        idle.cancel();
        session->on_close();
    }

    const peer_info& who() const { return peer; }

    void loop_taken() override { watch_close(); }

private:
    // Works through bytes already read, then reads more.
    void take_buffered() {
        while (!fStopped && cBufPos < cBufLen) {
            const bool fWasInside = reader.inside();
            try {
                cBufPos += reader.feed(ab.data() + cBufPos, cBufLen - cBufPos);
            } catch (const std::bad_alloc&) {
                gw_log(peer.text + ": out of memory for a record; connection closed");
                return finish();
            }
            if (reader.status() == record_reader::state::too_large) {
                gw_log(peer.text + ": a record over " + std::to_string(cfg.record_max()) +
                       " bytes; connection closed");
                return finish();
            }
            if (reader.status() == record_reader::state::empty_fragment) {
                gw_log(peer.text + ": an empty record fragment; connection closed");
                return finish();
            }
            if (reader.status() == record_reader::state::ready) {
                // A call answered at once lets the next buffered one in.
                if (!dispatch()) return;
                continue;
            }
            // A record has begun: it must be whole within the idle time-out.
            if (!fWasInside && reader.inside()) arm_timer("a record not completed within");
        }
        if (fStopped) return;
        if (!fReading) return read_more();
        // A read from the last call's watch is still out: it brings the next bytes.
        if (!reader.inside()) arm_timer("idle for");
    }

    void read_more() {
        if (!reader.inside()) arm_timer("idle for");
        cBufPos = cBufLen = 0;
        fReading = true;
        auto self = shared_from_this();
        sock.async_read_some(asio::buffer(ab), [this, self](const asio::error_code& ec, std::size_t n) {
            fReading = false;
            if (fStopped) return;
            if (ec) {
                if (reader.inside()) gw_log(peer.text + ": the connection ended inside a record");
                return finish();
            }
            cBufLen = n;
            take_buffered();
        });
    }

    // During a call: reads into the buffer's spare room, only to see the
    // connection end. A client that fills the room waits for the reply.
    void watch_close() {
        if (fStopped || fReading || !fPending) return;
        if (cBufPos > 0) {
            std::memmove(ab.data(), ab.data() + cBufPos, cBufLen - cBufPos);
            cBufLen -= cBufPos;
            cBufPos = 0;
        }
        if (cBufLen == ab.size()) return;
        fReading = true;
        auto self = shared_from_this();
        sock.async_read_some(asio::buffer(ab.data() + cBufLen, ab.size() - cBufLen),
                             [this, self](const asio::error_code& ec, std::size_t n) {
                                 fReading = false;
                                 if (fStopped) return;
                                 if (ec) {
                                     if (fPending)
                                         gw_log(peer.text + ": the connection ended during a call; its links "
                                                            "and locks are released");
                                     return finish();
                                 }
                                 cBufLen += n;
                                 if (fPending) return watch_close();
                                 if (out.empty()) take_buffered();
                             });
    }

    // True when the call was answered and its reply sent while it ran.
    bool dispatch() {
        disarm_timer();
        fPending = true;
        fInDispatch = true;
        fGoOn = false;
        auto self = shared_from_this();
        std::weak_ptr<connection> ws = self;
        bool fOk = false;
        relay.set_hook(this);
        try {
            fOk = session->on_record(reader.record(), [ws](std::vector<uint8_t> rec) {
                if (auto sp = ws.lock()) sp->replied(std::move(rec));
            });
        } catch (const std::bad_alloc&) {
            relay.set_hook(nullptr);
            fInDispatch = false;
            // Its reply may be half made: this connection ends, no other.
            gw_log(peer.text + ": out of memory for a call; connection closed");
            finish();
            return false;
        }
        relay.set_hook(nullptr);
        fInDispatch = false;
        if (!fOk) {
            gw_log(peer.text + ": not an RPC call; connection closed");
            finish();
            return false;
        }
        if (fGoOn && !fStopped) return true;
        watch_close();
        return false;
    }

    void replied(std::vector<uint8_t> rec) {
        if (fStopped) return;
        fPending = false;
        reader.reset();
        std::size_t cSent = 0;
        if (!rec.empty()) {
            // Most replies fit the socket's buffer: sent here, they need no
            // turn of the loop to complete.
            asio::error_code ec;
            cSent = sock.write_some(asio::buffer(rec), ec);
            if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return finish();
        }
        if (cSent == rec.size()) {
            give_reply_buffer(rec);
            if (fInDispatch) {
                fGoOn = true;
                return;
            }
            // Posted: this may run inside another connection's call.
            auto self = shared_from_this();
            return asio::post(sock.get_executor(), [this, self] { take_buffered(); });
        }
        out = std::move(rec);
        // A client that stops reading must not keep its links and locks.
        arm_timer("a reply not taken for");
        auto self = shared_from_this();
        const std::size_t cLeft = out.size() - cSent;
        asio::async_write(sock, asio::buffer(out.data() + cSent, cLeft), all_at_once{cLeft},
                          [this, self](const asio::error_code& ec, std::size_t) {
                              if (fStopped) return;
                              if (ec) return finish();
                              disarm_timer();
                              give_reply_buffer(out);
                              take_buffered();
                          });
    }

    // The timer runs to the earliest deadline it was set for and then looks
    // at the one in force: moving a deadline costs no system call, and every
    // call moves it two or three times. Deadlines only move later, as each is
    // the same time-out from now.
    void arm_timer(const char* why) {
        tDue = clock::now() + std::chrono::seconds(cfg.sIdleTimeout);
        whyDue = why;
        if (!fTimerSet) start_timer();
    }
    void disarm_timer() { tDue = clock::time_point::max(); }
    void start_timer() {
        fTimerSet = true;
        idle.expires_at(tDue);
        std::weak_ptr<connection> ws = shared_from_this();
        idle.async_wait([ws](const asio::error_code& ec) {
            auto sp = ws.lock();
            if (!sp) return;
            sp->fTimerSet = false;
            if (ec || sp->fStopped || sp->tDue == clock::time_point::max()) return;
            if (clock::now() < sp->tDue) return sp->start_timer();
            gw_log(sp->peer.text + ": " + sp->whyDue + " " + std::to_string(sp->cfg.sIdleTimeout) +
                   " s; connection closed");
            sp->finish();
        });
    }

    void finish() {
        auto self = shared_from_this();
        stop();
        manager.remove(self);
    }

    tcp::socket sock;
    asio::steady_timer idle;
    connection_manager& manager;
    loop_relay& relay;
    const gateway_config& cfg;
    std::shared_ptr<rpc_session> session;
    record_reader reader;
    peer_info peer;
    std::array<uint8_t, cReadChunk> ab{};
    std::size_t cBufPos = 0;
    std::size_t cBufLen = 0;
    std::vector<uint8_t> out;
    using clock = asio::steady_timer::clock_type;
    clock::time_point tDue = clock::time_point::max();  // the idle deadline in force, or none
    const char* whyDue = "";
    bool fTimerSet = false;  // the timer is running
    bool fReading = false;  // a read of the socket is outstanding
    bool fPending = false;  // a call is in progress
    bool fInDispatch = false;  // the call is being handed to the session
    bool fGoOn = false;        // it was answered meanwhile, its reply sent
    bool fStopped = false;
};

// ---- the manager ---------------------------------------------------------------

bool connection_manager::admit(const peer_info& peer, std::string& why) const {
    if (!cfg.allow.empty()) {
        bool fIn = false;
        for (const cidr& r : cfg.allow) fIn = fIn || r.contains(peer.family, peer.ab);
        if (!fIn) {
            why = "outside every --allow range";
            return false;
        }
    }
    if (conns.size() >= cfg.cConnMax) {
        why = "over the limit of " + std::to_string(cfg.cConnMax) + " connections";
        return false;
    }
    auto it = perClient.find(peer.text);
    if (it != perClient.end() && it->second >= cfg.conn_per_client_max()) {
        why = "over the limit of " + std::to_string(cfg.conn_per_client_max()) + " connections per client";
        return false;
    }
    return true;
}

void connection_manager::add(const std::shared_ptr<connection>& c) {
    conns.insert(c);
    ++perClient[c->who().text];
    c->start();
}

void connection_manager::remove(const std::shared_ptr<connection>& c) {
    if (!conns.erase(c)) return;
    auto it = perClient.find(c->who().text);
    if (it != perClient.end() && --it->second == 0) perClient.erase(it);
}

void connection_manager::stop_all() {
    auto all = conns;
    conns.clear();
    perClient.clear();
    for (auto& c : all) c->stop();
}

// ---- interrupt channels --------------------------------------------------------

namespace {
class tcp_intr_channel : public intr_channel, public std::enable_shared_from_this<tcp_intr_channel> {
public:
    explicit tcp_intr_channel(asio::io_context& io) : sock(io) {}

    void send(std::vector<uint8_t> rec) override {
        if (fClosed) return;
        if (queue.size() >= cIntrQueueMax) return;  // a client that never reads gets no more
        queue.push_back(std::move(rec));
        if (queue.size() == 1) write_next();
    }

    void close() override {
        if (fClosed) return;
        fClosed = true;
        asio::error_code ec;
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
        queue.clear();
    }

    // A client may answer the one-way call anyway: read it and drop it.
    void drain() {
        auto self = shared_from_this();
        sock.async_read_some(asio::buffer(abDrop), [this, self](const asio::error_code& ec, std::size_t) {
            if (ec || fClosed) return close();
            drain();
        });
    }

    tcp::socket sock;

private:
    void write_next() {
        auto self = shared_from_this();
        asio::async_write(sock, asio::buffer(queue.front()), [this, self](const asio::error_code& ec, std::size_t) {
            if (fClosed) return;
            if (ec) return close();
            queue.pop_front();
            if (!queue.empty()) write_next();
        });
    }

    std::deque<std::vector<uint8_t>> queue;
    std::array<uint8_t, 512> abDrop{};
    bool fClosed = false;
};
}  // namespace

void net_server::connect(uint32_t ipv4, uint16_t port, std::function<void(std::shared_ptr<intr_channel>)> done) {
    auto ch = std::make_shared<tcp_intr_channel>(io);
    auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::seconds(sIntrConnect));
    auto cb = std::make_shared<std::function<void(std::shared_ptr<intr_channel>)>>(std::move(done));
    timer->async_wait([ch](const asio::error_code& ec) {
        if (!ec) ch->close();  // the connect below then ends with an error
    });
    const tcp::endpoint ep(asio::ip::address_v4(ipv4), port);
    ch->sock.async_connect(ep, [this, ch, timer, cb](const asio::error_code& ec) {
        timer->cancel();
        if (ec || fStopped) {
            gw_log("interrupt channel: cannot reach the client: " + ec.message());
            ch->close();
            return (*cb)(nullptr);
        }
        asio::error_code ignored;
        ch->sock.set_option(tcp::no_delay(true), ignored);
        ch->drain();
        // Closed channels leave the list, so it holds the live ones only.
        intrs.erase(std::remove_if(intrs.begin(), intrs.end(),
                                   [](const std::weak_ptr<intr_channel>& w) { return w.expired(); }),
                    intrs.end());
        intrs.push_back(ch);
        (*cb)(ch);
    });
}

// ---- acceptors -----------------------------------------------------------------

struct net_server::acceptor_t {
    explicit acceptor_t(asio::io_context& io) : acc(io) {}
    tcp::acceptor acc;
    session_maker make;
};

net_server::net_server(asio::io_context& ctx, loop_relay& r, const gateway_config& c)
    : io(ctx), relay(r), cfg(c), manager(c) {}

net_server::~net_server() { stop(); }

uint16_t net_server::listen(const std::string& addr, uint16_t port, session_maker make, std::string& err) {
    auto a = std::make_shared<acceptor_t>(io);
    a->make = std::move(make);
    asio::error_code ec;
    const tcp::endpoint ep(asio::ip::make_address(addr, ec), port);
    if (!ec) a->acc.open(ep.protocol(), ec);
    if (!ec) a->acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a->acc.bind(ep, ec);
    if (!ec) a->acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        err = "cannot listen on " + addr + " port " + std::to_string(port) + ": " + ec.message();
        return 0;
    }
    acceptors.push_back(a);
    accept_next(a);
    return a->acc.local_endpoint().port();
}

void net_server::accept_next(const std::shared_ptr<acceptor_t>& a) {
    a->acc.async_accept([this, a](const asio::error_code& ec, tcp::socket s) {
        if (fStopped || !a->acc.is_open()) return;
        if (!ec) {
            asio::error_code e2;
            const tcp::endpoint remote = s.remote_endpoint(e2);
            if (!e2) {
                const peer_info peer = peer_of(remote);
                std::string why;
                if (!manager.admit(peer, why)) {
                    gw_log(peer.text + ": refused, " + why);
                    s.close(e2);
                } else {
                    s.set_option(tcp::no_delay(true), e2);
                    auto c = std::make_shared<connection>(std::move(s), manager, relay, cfg, a->make(peer), peer);
                    manager.add(c);
                }
            }
        }
        accept_next(a);
    });
}

void net_server::stop() {
    if (fStopped) return;
    fStopped = true;
    for (auto& a : acceptors) {
        asio::error_code ec;
        a->acc.close(ec);
    }
    manager.stop_all();
    for (auto& w : intrs)
        if (auto ch = w.lock()) ch->close();
    intrs.clear();
}

// ---- the system's portmapper ---------------------------------------------------

bool system_portmap(bool fSet, const std::vector<pmap_mapping>& maps, std::string& err) {
    asio::io_context ctx;
    tcp::socket s(ctx);
    bool fOk = true;
    std::vector<uint8_t> rec;
    std::array<uint8_t, 4096> in{};
    std::size_t i = 0;
    std::function<void()> next;
    auto fail = [&](const std::string& why) {
        err = why;
        fOk = false;
        asio::error_code ec;
        s.close(ec);
    };
    next = [&] {
        if (i == maps.size()) {
            asio::error_code ec;
            s.close(ec);
            return;
        }
        portmap_call(rec, static_cast<uint32_t>(1000 + i), fSet ? pmapSet : pmapUnset, maps[i]);
        asio::async_write(s, asio::buffer(rec), [&](const asio::error_code& ec, std::size_t) {
            if (ec) return fail("portmapper: " + ec.message());
            // Header, xid, reply, accepted, verifier, SUCCESS, bool: 32 bytes.
            asio::async_read(s, asio::buffer(in.data(), 32), [&](const asio::error_code& e2, std::size_t) {
                if (e2) return fail("portmapper: " + e2.message());
                rpc_reply rep;
                if (!decode_reply(in.data() + 4, 28, rep) || rep.reply_stat != replyAccepted || rep.accept != acSuccess)
                    return fail("portmapper: the call was refused");
                uint32_t f = 0;
                xdr_reader(rep.results).u32(f);
                if (fSet && f != 1) return fail("portmapper: the mapping was refused (already registered?)");
                ++i;
                next();
            });
        });
    };
    s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), 111), [&](const asio::error_code& ec) {
        if (ec) return fail("portmapper on 127.0.0.1:111: " + ec.message());
        next();
    });
    ctx.run_for(std::chrono::seconds(2));
    if (fOk && i != maps.size()) {
        err = "portmapper on 127.0.0.1:111: no answer";
        fOk = false;
    }
    return fOk;
}
