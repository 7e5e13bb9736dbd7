// The gateway's Prologix server: the `++` protocol of a Prologix controller
// (with AR488's extras) on TCP connections and on a pseudo-terminal, each
// host's lines carried out on board 0 by its worker.
#ifndef GW_PROLOGIX_SERVE_H
#define GW_PROLOGIX_SERVE_H

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "prologix_proto.h"

class bus_worker;
class gu_ctl;

// The adapter's settings as hosts set them: one set for the whole
// adapter, kept from one connection to the next, as a real one keeps them.
struct pl_settings {
    uint8_t iPa = 1;
    bool fSa = false;
    uint8_t iSa = 0;
    bool fAuto = false;
    bool fEoi = true;
    uint32_t iEos = 0;  // 0 CR LF, 1 CR, 2 LF, 3 nothing
    bool fEot = false;
    uint8_t chEot = 0;
    uint32_t msReadTmo = 500;
};

// One host's conversation. Every call runs on io's thread; bus work goes
// to the worker and its answer comes back to io's thread.
class pl_session : public std::enable_shared_from_this<pl_session> {
public:
    using write_fn = std::function<void(std::string)>;
    // The most one `++read` passes to the host: a talker that never ends
    // is cut there.
    static constexpr std::size_t cReadMax = 1u << 20;

    pl_session(asio::io_context& io, bus_worker& w, uint32_t msSrqPace, pl_settings& set, write_fn out);
    // Takes the host's bytes; done runs once they are all carried out.
    void input(const uint8_t* p, std::size_t n, std::function<void()> done);

private:
    void process();
    // Answers wait here until the lines at hand are done, so that a host
    // gets them in one piece.
    void out(const std::string& s) { sOut += s; }
    void flush();
    // Carries out one command line; false when it went to the bus and
    // process resumes when its answer is back.
    bool command(const std::string& line);
    bool data(const uint8_t* p, std::size_t n, bool fLast);
    void on_bus(std::function<std::string(gu_ctl&)> work);
    // Runs on the worker, so it gets the settings as they were when asked.
    static std::string read_job(gu_ctl& c, const std::string& how, const pl_settings& s);

    asio::io_context& io;
    bus_worker& worker;
    uint32_t msPace;
    write_fn fnOut;
    std::string sOut;
    pl_settings& set;
    pl_line_reader reader;
    std::vector<uint8_t> pending;
    std::size_t iPending = 0;
    std::function<void()> fnDone;
    bool fBusy = false;
};

// A connection over a stream (a TCP socket, a terminal): reads only while
// what it wrote has gone out, so a host that does not read holds nothing.
template <class Stream>
class pl_conn : public std::enable_shared_from_this<pl_conn<Stream>> {
public:
    pl_conn(asio::io_context& io, Stream s, bus_worker& w, uint32_t msPace, pl_settings& set)
        : stream(std::move(s)), io(io), worker(w), msPace(msPace), set(set) {}
    void start(std::function<void()> onEnd) {
        fnEnd = std::move(onEnd);
        std::weak_ptr<pl_conn> wc = this->shared_from_this();
        session = std::make_shared<pl_session>(io, worker, msPace, set, [wc](std::string s) {
            if (auto c = wc.lock()) c->write(std::move(s));
        });
        read();
    }
    void close() {
        asio::error_code ec;
        stream.close(ec);
    }

private:
    void read() {
        if (!writes.empty()) {
            fReadAfterWrite = true;
            return;
        }
        auto self = this->shared_from_this();
        stream.async_read_some(asio::buffer(ab), [self](const asio::error_code& ec, std::size_t n) {
            if (ec) return self->end();
            self->session->input(self->ab, n, [self] { self->read(); });
        });
    }
    void write(std::string s) {
        if (s.empty()) return;
        writes.push_back(std::move(s));
        if (writes.size() == 1) write_next();
    }
    void write_next() {
        auto self = this->shared_from_this();
        asio::async_write(stream, asio::buffer(writes.front()), [self](const asio::error_code& ec, std::size_t) {
            if (ec) return self->end();
            self->writes.pop_front();
            if (!self->writes.empty()) return self->write_next();
            if (self->fReadAfterWrite) {
                self->fReadAfterWrite = false;
                self->read();
            }
        });
    }
    void end() {
        close();
        if (fnEnd) {
            auto f = std::move(fnEnd);
            fnEnd = nullptr;
            f();
        }
    }

    Stream stream;
    asio::io_context& io;
    bus_worker& worker;
    uint32_t msPace;
    pl_settings& set;
    std::shared_ptr<pl_session> session;
    std::deque<std::string> writes;
    bool fReadAfterWrite = false;
    std::function<void()> fnEnd;
    uint8_t ab[4096];
};

// The TCP side and the terminal side, stopped with one call.
class prologix_server {
public:
    prologix_server(asio::io_context& io, bus_worker& w, uint32_t msPace);
    ~prologix_server();
    // Listens on addr at port (0: a free one); the port, or 0 with err.
    uint16_t listen(const std::string& addr, uint16_t port, std::string& err);
    // Serves a new pseudo-terminal with a symlink at link; false with err.
    bool open_pty(const std::string& link, std::string& err);
    void stop();

private:
    void accept();

    asio::io_context& io;
    bus_worker& worker;
    uint32_t msPace;
    pl_settings set;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
    std::vector<std::weak_ptr<pl_conn<asio::ip::tcp::socket>>> conns;
    std::shared_ptr<void> pty;  // the terminal side, kept by its platform file
    std::string sLink;
};

// The platform's half of open_pty: starts serving and hands back what
// keeps it going; stop_pty ends it and removes the link.
bool pl_pty_open(asio::io_context& io, bus_worker& w, uint32_t msPace, pl_settings& set, const std::string& link,
                 std::shared_ptr<void>& keep, std::string& err);
void pl_pty_stop(std::shared_ptr<void>& keep, const std::string& link);

#endif
