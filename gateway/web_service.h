// The gateway's web side: the listener search of every board, and the
// answers to the page's requests from the gateway's live state.
#ifndef GW_WEB_SERVICE_H
#define GW_WEB_SERVICE_H

#include <asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http_server.h"
#include "web_pages.h"

class vxi_gateway;
class net_server;

class web_service {
public:
    web_service(asio::io_context& io, const gateway_config& cfg, vxi_gateway& gw, net_server& net);
    ~web_service();

    // Starts the first search, and the page on cfg.listen:cfg.httpPort; the
    // port, or 0 with err set.
    uint16_t start(std::string& err);
    void stop();

    // Searches every board for listeners and asks each for its identity;
    // done runs on the io thread once every board has answered. A request
    // while a search runs waits for that one: requests never pile up
    // searches on the buses.
    void search(std::function<void()> done);

private:
    void answer(const http_request& req, const std::string& local, std::function<void(http_response)> done);
    // Looks at each board's SRQ line, then gives the page's state to done.
    void snapshot(const std::string& local, std::function<void(web_status)> done);

    asio::io_context& io;
    const gateway_config& cfg;
    vxi_gateway& gw;
    net_server& net;
    http_server http;
    uint16_t port = 0;
    std::map<int32_t, web_board> found;  // the last search's results, by board
    std::vector<std::function<void()>> searchWaiters;  // non-empty while a search runs
    bool fSearched = false;                              // the first search has finished
    // Set false on stop, so that late bus results are dropped.
    std::shared_ptr<bool> fLive = std::make_shared<bool>(true);
};

#endif
