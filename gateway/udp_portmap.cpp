// The UDP portmapper: datagrams in, the TCP portmapper's answers out without
// their record mark.
#include "udp_portmap.h"

#include <cstring>

#include "rpc_dispatch.h"

using asio::ip::udp;

namespace {
// Receives datagrams one at a time, filters the sender by the configured ranges, and runs each
// through a temporary RPC session with one portmapper program. The reply goes back to the sender
// without its four-byte record mark. open starts the loop, each completion answers and then arms
// the next receive, and close ends it. The loop has one buffer and one sender endpoint, so a
// datagram must be answered before the next receive starts.
bool admitted(const gateway_config& cfg, const asio::ip::address& a) {
    if (cfg.allow.empty()) return true;
    int fam = 4;
    uint8_t ab[16] = {};
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        const auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_bytes();
        std::memcpy(ab, b.data(), 4);
    } else if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        std::memcpy(ab, b.data(), 4);
    } else {
        fam = 6;
        const auto b = a.to_v6().to_bytes();
        std::memcpy(ab, b.data(), 16);
    }
    for (const cidr& r : cfg.allow)
        if (r.contains(fam, ab)) return true;
    return false;
}
}  // namespace

std::string udp_address(const std::string& listen, bool fDiscovery) {
    asio::error_code ec;
    asio::ip::address a = asio::ip::make_address(listen, ec);
    // Text that is no numeric address goes back unchanged, and open then fails on it.
    if (ec) return listen;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_loopback()) return listen;
    if (fDiscovery) return a.is_v6() ? "::" : "0.0.0.0";
    if (a.is_unspecified()) return a.is_v6() ? "::1" : "127.0.0.1";
    return listen;
}

bool is_loopback_address(const std::string& addr) {
    asio::error_code ec;
    asio::ip::address a = asio::ip::make_address(addr, ec);
    if (ec) return false;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a.is_loopback();
}

udp_portmap::udp_portmap(asio::io_context& io, const gateway_config& c, const std::vector<pmap_mapping>& t)
    : cfg(c), table(t), sock(io) {}

bool udp_portmap::open(const std::string& addr, uint16_t port, std::string& err) {
    asio::error_code ec;
    const udp::endpoint ep(asio::ip::make_address(addr, ec), port);
    // Each step runs only if the earlier ones succeeded, so ec keeps the first error for the
    // message.
    if (!ec) sock.open(ep.protocol(), ec);
    if (!ec) sock.bind(ep, ec);
    // Replies never wait: a reply that cannot go at once is dropped, as
    // UDP may drop it anyway, and the client asks again.
    if (!ec) sock.non_blocking(true, ec);
    if (ec) {
        err = "cannot bind UDP " + addr + " port " + std::to_string(port) + ": " + ec.message();
        asio::error_code ignored;
        sock.close(ignored);
        return false;
    }
    receive_next();
    return true;
}

void udp_portmap::close() {
    asio::error_code ec;
    sock.close(ec);
}

void udp_portmap::receive_next() {
    sock.async_receive_from(asio::buffer(ab), from, [this](const asio::error_code& ec, std::size_t n) {
        // Closing the socket completes the pending receive with an abort, which ends the loop.
        // Another error only skips the answer.
        if (ec == asio::error::operation_aborted || !sock.is_open()) return;
        if (!ec) answer(n);
        receive_next();
    });
}

void udp_portmap::answer(std::size_t n) {
    // A datagram that fills the buffer may have been cut off, so it is ignored.
    if (n == ab.size() || !admitted(cfg, from.address())) return;
    rpc_session s;
    rpc_program pm;
    pm.prog = progPortmap;
    pm.vers = versPortmap;
    pm.handle = [this](const rpc_call& call, reply_fn reply) {
        std::vector<uint8_t> out;
        portmap_answer(call, table, out);
        reply(std::move(out));
    };
    s.programs.push_back(pm);
    const std::vector<uint8_t> rec(ab.begin(), ab.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<uint8_t> out;
    // Every portmapper answer is immediate, so out is set when on_record returns.
    if (!s.on_record(rec, [&out](std::vector<uint8_t> r) { out = std::move(r); }) || out.size() <= 4) return;
    asio::error_code ec;
    sock.send_to(asio::buffer(out.data() + 4, out.size() - 4), from, 0, ec);
}
