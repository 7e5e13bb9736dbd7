// A raw RPC peer for hostile-client tests: a socket bound to a loopback
// address of its own choosing, calls built byte by byte, replies read only
// when the test says so, and the well-behaved client's latency figures.
#ifndef GU_TEST_RAW_PEER_H
#define GU_TEST_RAW_PEER_H

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "rpc.h"
#include "vxi11.h"
#include "vxi11_client.h"

class raw_peer {
public:
    using bytes = std::vector<uint8_t>;

    // Connects from source (for example 127.0.0.2) to 127.0.0.1:port;
    // rcvbuf > 0 shrinks the receive buffer first, as a client that means
    // to stop reading does.
    bool connect(const std::string& source, uint16_t port, int rcvbuf = 0) {
        asio::error_code ec;
        sock.open(asio::ip::tcp::v4(), ec);
        if (rcvbuf > 0) sock.set_option(asio::socket_base::receive_buffer_size(rcvbuf), ec);
        if (!ec) sock.bind(asio::ip::tcp::endpoint(asio::ip::make_address(source), 0), ec);
        if (!ec) sock.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
        return !ec;
    }

    // A framed call of one procedure with M's arguments.
    template <class M>
    bytes call_rec(uint32_t prog, uint32_t proc, M& args) {
        bytes rec;
        call_begin(rec, xid++, prog, versVxi11, proc);
        xdr_encode(rec, args);
        record_end(rec);
        return rec;
    }

    bool send(const bytes& b) {
        asio::error_code ec;
        asio::write(sock, asio::buffer(b), ec);
        return !ec;
    }

    // One reply record's results decoded as R; false on a closed socket,
    // no record within ms, or a reply that is not a success.
    template <class R>
    bool reply(R& r, int ms = 10000) {
        bytes body;
        if (!read_record(body, ms)) return false;
        keep.push_back(body);
        rpc_reply rep;
        if (!decode_reply(keep.back().data(), keep.back().size(), rep) || rep.accept != acSuccess) return false;
        return xdr_decode(rep.results, r);
    }

    template <class R, class M>
    R call(uint32_t prog, uint32_t proc, M& args, int ms = 10000) {
        R r;
        r.error = vxeTransport;
        if (send(call_rec(prog, proc, args))) reply(r, ms);
        return r;
    }

    int32_t create_link(const std::string& name) {
        create_link_parms p;
        p.device = byte_view{reinterpret_cast<const uint8_t*>(name.data()), name.size()};
        const create_link_resp r = call<create_link_resp>(progCore, proc_create_link, p);
        return r.error == vxeNone ? r.lid : -1;
    }

    // True once the gateway has closed the connection, within ms; bytes it
    // sends meanwhile are read and dropped.
    bool closed_within(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        uint8_t buf[4096];
        for (;;) {
            asio::error_code err;
            if (!run_until(until, [&](auto done) { sock.async_read_some(asio::buffer(buf), done); }, err)) return false;
            if (err) return true;
        }
    }

    // Shut down first: that also ends a write blocked on another thread.
    void close() {
        asio::error_code ec;
        sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }

private:
    // Starts one operation and runs it to its end or the deadline; false
    // (the operation cancelled) when the deadline came first.
    template <class Start>
    bool run_until(std::chrono::steady_clock::time_point until, Start start, asio::error_code& err) {
        bool fDone = false;
        start([&](const asio::error_code& ec, std::size_t) {
            fDone = true;
            err = ec;
        });
        io.restart();
        io.run_until(until);
        if (fDone) return true;
        asio::error_code ec;
        sock.cancel(ec);
        io.restart();
        io.run();
        return false;
    }

    bool read_exact(uint8_t* p, std::size_t n, std::chrono::steady_clock::time_point until) {
        asio::error_code err;
        if (!run_until(until, [&](auto done) { asio::async_read(sock, asio::buffer(p, n), done); }, err)) return false;
        return !err;
    }

    bool read_record(bytes& body, int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        body.clear();
        for (;;) {
            uint8_t h[4];
            if (!read_exact(h, 4, until)) return false;
            const uint32_t hdr = static_cast<uint32_t>(h[0]) << 24 | static_cast<uint32_t>(h[1]) << 16 |
                                 static_cast<uint32_t>(h[2]) << 8 | h[3];
            const std::size_t n = hdr & ~fLastFragment;
            if (n > (64u << 20)) return false;
            const std::size_t at = body.size();
            body.resize(at + n);
            if (n && !read_exact(body.data() + at, n, until)) return false;
            if (hdr & fLastFragment) return true;
        }
    }

    asio::io_context io;
    asio::ip::tcp::socket sock{io};
    uint32_t xid = 1;
    std::vector<bytes> keep;  // decoded results point into these
};

// The well-behaved client's figure: the median of its query times, in ms.
inline double median_ms(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

#endif
