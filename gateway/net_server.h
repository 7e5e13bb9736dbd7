// The network side: acceptors, connections and their manager, and the
// interrupt channels the gateway opens to its clients. Standalone Asio.
#ifndef GW_NET_SERVER_H
#define GW_NET_SERVER_H

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "loop_relay.h"
#include "options.h"
#include "rpc_dispatch.h"
#include "vxi_gateway.h"

class connection;

using session_maker = std::function<std::shared_ptr<rpc_session>(const peer_info&)>;

// Owns every connection; admits or refuses each new one by the limits.
class connection_manager {
public:
    explicit connection_manager(const gateway_config& c) : cfg(c) {}
    // False when the peer is outside --allow or over a connection limit.
    bool admit(const peer_info& peer, std::string& why) const;
    void add(const std::shared_ptr<connection>& c);
    void remove(const std::shared_ptr<connection>& c);
    void stop_all();
    // Connections per client address.
    const std::map<std::string, uint32_t>& clients() const { return perClient; }

private:
    const gateway_config& cfg;
    std::set<std::shared_ptr<connection>> conns;
    std::map<std::string, uint32_t> perClient;
};

class net_server : public intr_connector {
public:
    // relay hears which connection's call a blocked bus job belongs to.
    net_server(asio::io_context& io, loop_relay& relay, const gateway_config& cfg);
    ~net_server() override;

    // Listens on addr:port (0: a free port) and serves a session from make
    // on each connection; the port bound, or 0 with err set.
    uint16_t listen(const std::string& addr, uint16_t port, session_maker make, std::string& err);
    // Closes the acceptors, every connection and every interrupt channel.
    void stop();
    const std::map<std::string, uint32_t>& clients() const { return manager.clients(); }

    void connect(uint32_t ipv4, uint16_t port, std::function<void(std::shared_ptr<intr_channel>)> done) override;
    // Interrupt channels the server keeps track of: the open ones, and at
    // most the few closed since the last one opened.
    std::size_t intr_channels() const { return intrs.size(); }

private:
    struct acceptor_t;
    void accept_next(const std::shared_ptr<acceptor_t>& a);

    asio::io_context& io;
    loop_relay& relay;
    const gateway_config& cfg;
    connection_manager manager;
    std::vector<std::shared_ptr<acceptor_t>> acceptors;
    std::vector<std::weak_ptr<intr_channel>> intrs;
    bool fStopped = false;
};

// Registers or withdraws mappings with the system's portmapper on
// 127.0.0.1:111, waiting at most two seconds; false with err on failure.
struct pmap_mapping;
bool system_portmap(bool fSet, const std::vector<pmap_mapping>& maps, std::string& err);

#endif
