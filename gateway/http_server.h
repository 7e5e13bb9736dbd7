// A small HTTP/1.1 server for the gateway's web page: one request per
// connection, bounded in size, time and number of connections.
#ifndef GW_HTTP_SERVER_H
#define GW_HTTP_SERVER_H

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "http_parse.h"
#include "options.h"

struct http_response {
    int code = 200;
    std::string type;      // Content-Type; empty for none
    std::string body;
    std::string location;  // for a redirect
    std::string allow;     // for 405
};

// Answers one request; local is the address the client reached. done may
// be called later, on the io thread.
using http_handler =
    std::function<void(const http_request&, const std::string& local, std::function<void(http_response)> done)>;

class http_server {
public:
    http_server(asio::io_context& io, const gateway_config& cfg, http_handler h);
    ~http_server();
    // Listens on addr:port; the port bound, or 0 with err set.
    uint16_t listen(const std::string& addr, uint16_t port, std::string& err);
    void stop();

    class exchange;

private:
    void accept_next();

    asio::io_context& io;
    const gateway_config& cfg;
    http_handler handler;
    asio::ip::tcp::acceptor acc;
    std::set<std::shared_ptr<exchange>> live;
    bool fStopped = false;
};

// The response's bytes: status line, fields, and the body unless fHead.
std::string http_response_bytes(const http_response& r, bool fHead);

#endif
