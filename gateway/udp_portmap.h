// The portmapper over UDP: the same answers as on TCP, one datagram each,
// for clients that ask by UDP and for broadcast discovery.
#ifndef GW_UDP_PORTMAP_H
#define GW_UDP_PORTMAP_H

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "options.h"
#include "portmap.h"

class udp_portmap {
public:
    // table is read at each call, so it may be completed after open.
    udp_portmap(asio::io_context& io, const gateway_config& cfg, const std::vector<pmap_mapping>& table);

    // Binds addr:port; false with err when it cannot.
    bool open(const std::string& addr, uint16_t port, std::string& err);
    void close();

private:
    void receive_next();
    void answer(std::size_t n);

    const gateway_config& cfg;
    const std::vector<pmap_mapping>& table;
    asio::ip::udp::socket sock;
    asio::ip::udp::endpoint from;
    // A portmapper call is well under 1 KiB; a longer datagram is not one.
    std::array<uint8_t, 2048> ab{};
};

// The address the UDP portmapper binds for a listen address. Beyond
// loopback with discovery, its family's wildcard, the only address a
// broadcast reaches; without discovery never the wildcard (a wildcard
// listen address then leaves UDP to loopback).
std::string udp_address(const std::string& listen, bool fDiscovery);
// Whether addr is a loopback address (127.0.0.0/8, ::1, or one mapped).
bool is_loopback_address(const std::string& addr);

#endif
