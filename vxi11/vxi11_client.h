// A small VXI-11 client of the project's own: blocking calls with time
// limits, for the tests and the benchmark. One object is one connection.
#ifndef GW_VXI11_CLIENT_H
#define GW_VXI11_CLIENT_H

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "rpc.h"
#include "vxi11.h"

// The error field of a result when the call itself failed (no connection,
// no reply in time, a reply that is not a success): see vxi11_client::error().
constexpr int32_t vxeTransport = -1;

class vxi11_client {
public:
    explicit vxi11_client(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) : tmo(limit) {}

    // The core port from the portmapper at host:pmPort (GETPORT), then the
    // connection to it.
    bool connect_portmap(const std::string& host, uint16_t pmPort);
    bool connect(const std::string& host, uint16_t port);
    void close();
    const std::string& error() const { return sErr; }
    uint16_t port() const { return portCore; }

    struct link_result {
        int32_t error = vxeTransport;
        int32_t lid = 0;
        uint16_t abortPort = 0;
        uint32_t maxRecvSize = 0;
    };
    link_result create_link(const std::string& device, bool lock = false, uint32_t lock_timeout = 0);
    struct write_result {
        int32_t error = vxeTransport;
        uint32_t size = 0;
    };
    write_result write(int32_t lid, const std::string& data, uint32_t flags = flagEnd, uint32_t io_timeout = 2000,
                       uint32_t lock_timeout = 0);
    struct read_result {
        int32_t error = vxeTransport;
        int32_t reason = 0;
        std::string data;
    };
    read_result read(int32_t lid, uint32_t size, uint32_t io_timeout = 2000, uint32_t flags = 0, char term = '\n',
                     uint32_t lock_timeout = 0);
    struct stb_result {
        int32_t error = vxeTransport;
        uint8_t stb = 0;
    };
    stb_result readstb(int32_t lid, uint32_t flags = 0, uint32_t lock_timeout = 0, uint32_t io_timeout = 2000);
    // trigger, clear, remote, local: one of the generic procedures.
    int32_t generic(uint32_t proc, int32_t lid, uint32_t flags = 0, uint32_t lock_timeout = 0,
                    uint32_t io_timeout = 2000);
    int32_t lock(int32_t lid, uint32_t flags, uint32_t lock_timeout);
    int32_t unlock(int32_t lid);
    int32_t enable_srq(int32_t lid, bool enable, const std::string& handle);
    struct docmd_result {
        int32_t error = vxeTransport;
        std::string data;
    };
    docmd_result docmd(int32_t lid, int32_t cmd, const std::string& data, int32_t datasize, bool network_order = true,
                       uint32_t flags = 0, uint32_t io_timeout = 2000, uint32_t lock_timeout = 0);
    int32_t destroy_link(int32_t lid);
    int32_t create_intr_chan(uint32_t hostAddr, uint16_t hostPort, uint32_t prog = progIntr,
                             uint32_t vers = versVxi11, uint32_t family = 0);
    int32_t destroy_intr_chan();

    // One call with encoded arguments; false when no reply came. The
    // reply's results point into rec.
    bool call(uint32_t prog, uint32_t vers, uint32_t proc, const std::vector<uint8_t>& args, rpc_reply& rep,
              std::vector<uint8_t>& rec);
    // Raw bytes out, and one whole record in (its body); false on a closed
    // connection or no record in time.
    bool send_raw(const std::vector<uint8_t>& bytes);
    bool read_record(std::vector<uint8_t>& body);
    // True when the gateway closed the connection (within the time limit).
    bool closed_by_peer();

private:
    bool run_until(bool& done);
    template <class R, class A>
    bool call_m(uint32_t prog, uint32_t proc, A& args, R& res);

    asio::io_context io;
    asio::ip::tcp::socket sock{io};
    std::chrono::milliseconds tmo;
    std::string sErr;
    uint32_t xid = 1;
    uint16_t portCore = 0;
    std::vector<uint8_t> pending;
    bool fEnded = false;
};

// Sends device_abort on a connection of its own to the abort channel.
int32_t vxi11_abort(const std::string& host, uint16_t abortPort, int32_t lid);

// The client's interrupt channel: a listener on 127.0.0.1 that the gateway
// calls device_intr_srq on.
class intr_listener {
public:
    intr_listener();
    uint16_t port() const { return portListen; }
    // The handle of the next device_intr_srq, or false after ms.
    bool wait_srq(std::string& handle, std::chrono::milliseconds ms);

private:
    asio::io_context io;
    asio::ip::tcp::acceptor acc{io};
    asio::ip::tcp::socket sock{io};
    bool fAccepted = false;
    uint16_t portListen = 0;
    std::vector<uint8_t> pending;
};

#endif
