// The web page's sockets: read one request within its bounds, answer it,
// close.
#include "http_server.h"

#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <array>
#include <cstring>

#include "log.h"

using asio::ip::tcp;

namespace {
// Accepts web connections and runs each admitted one through an exchange: read until the parser
// has a verdict, hand the request to the handler, write the answer, close. The live set keeps an
// exchange in existence while its handler is at work, and its size is what the connection limit is
// tested against. An exchange ends through finish, which takes it out of the set. Nothing here is
// locked, so stop and the handler's done callback have to run on the thread that runs the
// io_context.
constexpr std::size_t cExchangesMax = 16;  // web connections at once; more are closed at once
constexpr int sExchange = 10;              // seconds for a whole request and its answer

const char* reason_of(int code) {
    switch (code) {
    case 200: return "OK";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
    }
}

// An empty allow list admits everyone. An IPv4 client of an IPv6 socket appears as a v4-mapped
// address; it is turned back into IPv4 first, or it would be compared as family 6 and miss the
// IPv4 ranges.
bool admitted(const gateway_config& cfg, const asio::ip::address& a0) {
    if (cfg.allow.empty()) return true;
    asio::ip::address a = a0;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    uint8_t ab[16] = {};
    const int fam = a.is_v4() ? 4 : 6;
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        std::memcpy(ab, b.data(), 4);
    } else {
        const auto b = a.to_v6().to_bytes();
        std::memcpy(ab, b.data(), 16);
    }
    for (const cidr& r : cfg.allow)
        if (r.contains(fam, ab)) return true;
    return false;
}
}  // namespace

std::string http_response_bytes(const http_response& r, bool fHead) {
    std::string out = "HTTP/1.1 " + std::to_string(r.code) + " " + reason_of(r.code) + "\r\n";
    if (!r.type.empty()) out += "Content-Type: " + r.type + "\r\n";
    if (!r.location.empty()) out += "Location: " + r.location + "\r\n";
    if (!r.allow.empty()) out += "Allow: " + r.allow + "\r\n";
    // The length is the body's even when fHead leaves the body out: a HEAD answer describes what
    // GET would send.
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    // The page has no scripts and loads nothing: say so to the browser.
    out += "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; form-action 'self'\r\n"
           "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (!fHead) out += r.body;
    return out;
}

// One connection from accept to close. The pending socket and timer callbacks hold self, so the
// object outlives its removal from live until the last of them has run.
class http_server::exchange : public std::enable_shared_from_this<exchange> {
public:
    exchange(tcp::socket s, http_server& srv) : sock(std::move(s)), timer(sock.get_executor()), server(srv) {}

    void start() {
        auto self = shared_from_this();
        // Set once and not renewed by later reads, so a client that trickles its bytes is still
        // cut off after 10 seconds.
        timer.expires_after(std::chrono::seconds(sExchange));
        timer.async_wait([this, self](const asio::error_code& ec) {
            if (!ec) finish();
        });
        read_more();
    }

    // Closing makes a pending read or write complete, and its callback then finds fDone set and
    // does nothing more. The caller must hold a shared_ptr, because the erase drops the one in
    // live.
    void finish() {
        if (fDone) return;
        fDone = true;
        asio::error_code ec;
        timer.cancel();
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
        server.live.erase(shared_from_this());
    }

private:
    void read_more() {
        auto self = shared_from_this();
        sock.async_read_some(asio::buffer(ab.data() + cHave, ab.size() - cHave),
                             [this, self](const asio::error_code& ec, std::size_t n) {
                                 if (fDone) return;
                                 if (ec) return finish();
                                 cHave += n;
                                 take();
                             });
    }

    void take() {
        http_request req;
        int code = 0;
        const char* why = "";
        switch (parse_http_request(ab.data(), cHave, req, code, why)) {
        case http_parse_status::need_more:
            // A read into a full buffer would complete at once with no bytes and repeat without
            // end, so a full buffer is refused instead.
            if (cHave < ab.size()) return read_more();
            code = 431;
            why = "the request is too long";
            // fall through
        case http_parse_status::bad: {
            http_response r;
            r.code = code;
            r.type = "text/plain; charset=utf-8";
            r.body = std::string(why) + "\n";
            // Without a parsed request the method is not known, so the body is sent.
            return respond(r, false);
        }
        case http_parse_status::request:
            break;
        }
        asio::error_code ec;
        const tcp::endpoint local = sock.local_endpoint(ec);
        asio::ip::address a = local.address();
        if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
        const bool fHead = req.method == "HEAD";
        // The handler may hold the callback for long. A weak pointer lets a timed-out exchange go
        // meanwhile, and an answer that comes after that is dropped.
        std::weak_ptr<exchange> ws = shared_from_this();
        server.handler(req, ec ? std::string("localhost") : a.to_string(), [ws, fHead](http_response r) {
            if (auto sp = ws.lock()) sp->respond(r, fHead);
        });
    }

    void respond(const http_response& r, bool fHead) {
        if (fDone) return;
        // A member, because async_write reads from the string until it completes.
        out = http_response_bytes(r, fHead);
        auto self = shared_from_this();
        asio::async_write(sock, asio::buffer(out), [this, self](const asio::error_code&, std::size_t) { finish(); });
    }

    tcp::socket sock;
    asio::steady_timer timer;
    http_server& server;
    // Room for the largest head and the largest body together, so a request within the limits
    // fits.
    std::array<uint8_t, cHttpHeadMax + cHttpBodyMax> ab{};
    std::size_t cHave = 0;
    std::string out;
    bool fDone = false;
};

http_server::http_server(asio::io_context& ctx, const gateway_config& c, http_handler h)
    : io(ctx), cfg(c), handler(std::move(h)), acc(ctx) {}

http_server::~http_server() { stop(); }

uint16_t http_server::listen(const std::string& addr, uint16_t port, std::string& err) {
    asio::error_code ec;
    // Each step runs only while ec is clear, so err tells of the first failure. With port 0 the
    // system picks one, which is why the bound port is read back.
    const tcp::endpoint ep(asio::ip::make_address(addr, ec), port);
    if (!ec) acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        err = "cannot listen for HTTP on " + addr + " port " + std::to_string(port) + ": " + ec.message();
        return 0;
    }
    accept_next();
    return acc.local_endpoint().port();
}

void http_server::accept_next() {
    acc.async_accept([this](const asio::error_code& ec, tcp::socket s) {
        // stop closes the acceptor, which completes the pending accept; returning without a new
        // accept_next ends the chain.
        if (fStopped || !acc.is_open()) return;
        if (!ec) {
            asio::error_code e2;
            const tcp::endpoint remote = s.remote_endpoint(e2);
            if (e2 || live.size() >= cExchangesMax || !admitted(cfg, remote.address())) {
                s.close(e2);
            } else {
                auto x = std::make_shared<exchange>(std::move(s), *this);
                // Inserted before start, as the handler's callback holds only a weak pointer and
                // finish expects to find the exchange here.
                live.insert(x);
                x->start();
            }
        }
        accept_next();
    });
}

void http_server::stop() {
    if (fStopped) return;
    fStopped = true;
    asio::error_code ec;
    acc.close(ec);
    // finish erases from live, which would invalidate the loop's iterator, so the loop walks a
    // copy.
    auto all = live;
    for (auto& x : all) x->finish();
    live.clear();
}
