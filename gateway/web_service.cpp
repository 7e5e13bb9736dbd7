// Listener searches on the boards' buses, and the page's routes.
#include "web_service.h"

#include <asio/ip/host_name.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <algorithm>

#include "gu_c.h"
#include "ieee488.h"
#include "log.h"
#include "net_server.h"
#include "vxi_gateway.h"

#ifndef GW_VERSION
#define GW_VERSION "unknown"
#endif

namespace {
const time_val tiSettle{0, 1000000};     // a listener's lines settle within a millisecond
const time_val tiProbe{1, 0};            // each command of the search
const time_val tiIdentity{0, 300000000};  // an instrument that knows *IDN? answers well within this
constexpr int32_t cIdentityMax = 256;
constexpr int msSrqLook = 1000;          // how long the page waits for a busy bus to tell its SRQ line
constexpr uint32_t evSrqAsserted = 0x100;  // the driver's event bit for SRQ
constexpr int32_t eTimeLimit = 6;          // the driver's code for a wait that expired

// The bus back at rest after the search: nobody talks, nobody listens.
void bus_idle(gu_ctl& c) {
    const uint8_t ab[2] = {chUnt, chUnl};
    c.cmd(ab, 2, tiProbe);
}

// On the worker thread: the listeners, and what each says to *IDN?.
web_board search_board(gu_ctl& c, int32_t board) {
    web_board b;
    b.board = board;
    addr_list candidates, got;
    for (int32_t pa = 0; pa <= 30; ++pa)
        if (pa != c.addrOwn.iPa) candidates.push_back(bus_addr{pa, false, 0});
    if (c.find_listeners(got, candidates, tiSettle, tiProbe).failed()) {
        char ab[96];
        c.format(ab, sizeof ab);
        b.searchError = ab;
        bus_idle(c);
        return b;
    }
    b.fSearched = true;
    for (const bus_addr& a : got) {
        web_instrument d;
        d.pa = a.iPa;
        d.fSa = a.fSa;
        d.sa = a.iSa;
        term_out to;
        to.set_end(true);
        c.send(a, "*IDN?\n", nullptr, to, tiIdentity);
        if (!c.failed()) {
            char ab[cIdentityMax];
            int32_t n = cIdentityMax;
            term_in tin;
            c.receive(ab, n, a, tin, tiIdentity);
            if (!c.failed() || n > 0) {
                std::string s(ab, static_cast<std::size_t>(n));
                while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
                // An instrument older than 488.2 may answer with a reading:
                // only the four fields of an identity count as one.
                if (std::count(s.begin(), s.end(), ',') >= 3) d.identity = s;
            }
        }
        bus_idle(c);
        b.found.push_back(d);
    }
    return b;
}

int srq_line(gu_ctl& c) {
    c.wait(evSrqAsserted, time_val{0, 1000000}, false);
    const bool fExpired = c.failed() && c.text && std::string(c.text) == "bus error no" && c.number == eTimeLimit;
    return fExpired ? 0 : 1;
}
}  // namespace

web_service::web_service(asio::io_context& ctx, const gateway_config& c, vxi_gateway& g, net_server& n)
    : io(ctx), cfg(c), gw(g), net(n),
      http(ctx, c, [this](const http_request& req, const std::string& local, std::function<void(http_response)> done) {
          answer(req, local, std::move(done));
      }) {
    for (const board_cfg& b : cfg.boards) {
        found[b.board].board = b.board;
        found[b.board].iface = b.iface;
    }
}

web_service::~web_service() { stop(); }

uint16_t web_service::start(std::string& err) {
    port = http.listen(cfg.listen, cfg.httpPort, err);
    if (port) search([] {});
    return port;
}

void web_service::stop() {
    *fLive = false;
    http.stop();
}

void web_service::search(std::function<void()> done) {
    const bool fRunning = !searchWaiters.empty();
    searchWaiters.push_back(std::move(done));
    if (fRunning) return;
    auto left = std::make_shared<std::size_t>(found.size());
    auto fin = std::make_shared<std::function<void()>>([this] {
        fSearched = true;
        std::vector<std::function<void()>> all;
        all.swap(searchWaiters);
        for (auto& f : all) f();
    });
    if (*left == 0) return (*fin)();
    std::shared_ptr<bool> live = fLive;
    for (auto& kv : found) {
        const int32_t n = kv.first;
        const std::string iface = kv.second.iface;
        asio::io_context* ctx = &io;
        const bool fQueued = gw.on_board(n, [this, ctx, live, n, iface, left, fin](gu_ctl& c) {
            web_board b = search_board(c, n);
            b.iface = iface;
            asio::post(*ctx, [this, live, n, b, left, fin] {
                if (!*live) return;
                found[n] = b;
                if (--*left == 0) (*fin)();
            });
        });
        if (!fQueued && --*left == 0) (*fin)();
    }
}

void web_service::snapshot(const std::string& local, std::function<void(web_status)> done) {
    auto st = std::make_shared<web_status>();
    st->host = local;
    st->httpPort = port;
    st->hostname = asio::ip::host_name();
    st->version = GW_VERSION;
    std::map<int32_t, bool> watched;
    gw.web_view(st->links, watched);
    for (const auto& kv : net.clients()) st->clients.push_back(web_client{kv.first, kv.second});
    for (const auto& kv : found) {
        st->boards.push_back(kv.second);
        st->boards.back().fSrqWatched = watched[kv.first];
        st->boards.back().srq = -1;
    }
    // Each board tells its SRQ line between its calls; a board busy for
    // longer than the page waits shows it as unknown.
    auto left = std::make_shared<std::size_t>(st->boards.size());
    auto fin = std::make_shared<std::function<void(web_status)>>(std::move(done));
    auto fSent = std::make_shared<bool>(false);
    auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(msSrqLook));
    auto send = [st, fin, fSent, timer] {
        if (*fSent) return;
        *fSent = true;
        timer->cancel();
        (*fin)(*st);
    };
    if (*left == 0) return send();
    timer->async_wait([send](const asio::error_code& ec) {
        if (!ec) send();
    });
    std::shared_ptr<bool> live = fLive;
    for (std::size_t i = 0; i < st->boards.size(); ++i) {
        asio::io_context* ctx = &io;
        // A board that takes no job stays "unknown" until the page's wait ends.
        gw.on_board(st->boards[i].board, [ctx, live, st, i, left, send](gu_ctl& c) {
            const int v = srq_line(c);
            asio::post(*ctx, [live, st, i, v, left, send] {
                if (!*live) return;
                st->boards[i].srq = v;
                if (--*left == 0) send();
            });
        });
    }
}

void web_service::answer(const http_request& req, const std::string& local, std::function<void(http_response)> done) {
    http_response r;
    const bool fGet = req.method == "GET" || req.method == "HEAD";
    if (req.path == "/" || req.path == "/lxi/identification") {
        if (!fGet) {
            r.code = 405;
            r.allow = "GET, HEAD";
            return done(r);
        }
        const bool fPage = req.path == "/";
        auto page = [this, fPage, local, done] {
            snapshot(local, [fPage, done](web_status st) {
                http_response a;
                a.type = fPage ? "text/html; charset=utf-8" : "text/xml; charset=utf-8";
                a.body = fPage ? status_page(st) : lxi_identification(st);
                done(a);
            });
        };
        // Right after the start, the first search's results are worth the wait.
        if (!fSearched) return search(page);
        return page();
    }
    if (req.path == "/search") {
        if (req.method != "POST") {
            r.code = 405;
            r.allow = "POST";
            return done(r);
        }
        // The page comes back once the buses have been searched.
        return search([done] {
            http_response a;
            a.code = 303;
            a.location = "/";
            done(a);
        });
    }
    r.code = 404;
    r.type = "text/plain; charset=utf-8";
    r.body = "no such page\n";
    done(r);
}
