// A small VXI-11 client of the project's own: blocking calls with time
// limits, for the library's vxi11 transport, the tests and the benchmark.
// One object is one connection. Nothing here throws.
#ifndef GW_VXI11_CLIENT_H
#define GW_VXI11_CLIENT_H

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rpc.h"
#include "vxi11.h"

// Memory for the handlers of a connection's socket operations, kept with
// it: a call then allocates nothing (a handler too large for a slot, or one
// more than the slots, comes from the heap).
class handler_arena {
public:
    handler_arena() = default;
    handler_arena(const handler_arena&) = delete;
    handler_arena& operator=(const handler_arena&) = delete;
    void* get(std::size_t n);
    void put(void* p);

private:
    static constexpr std::size_t cSlot = 512;
    static constexpr int cSlots = 4;
    struct slot {
        alignas(std::max_align_t) unsigned char ab[cSlot];
        bool fUsed = false;
    };
    slot aSlot[cSlots];
};

template <class T>
struct arena_allocator {
    using value_type = T;
    handler_arena* pArena;
    explicit arena_allocator(handler_arena* a) : pArena(a) {}
    template <class U>
    arena_allocator(const arena_allocator<U>& o) : pArena(o.pArena) {}
    T* allocate(std::size_t n) { return static_cast<T*>(pArena->get(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) { pArena->put(p); }
    template <class U>
    bool operator==(const arena_allocator<U>& o) const { return pArena == o.pArena; }
    template <class U>
    bool operator!=(const arena_allocator<U>& o) const { return pArena != o.pArena; }
};

// The error field of a result when the call itself failed (no connection,
// no reply in time, a reply that is not a success): see vxi11_client::error().
constexpr int32_t vxeTransport = -1;

// Why the last call failed, for a caller that tells the cases apart.
enum class vxi11_fail { none, closed, timeout, garbage, refused };

class vxi11_client {
public:
    explicit vxi11_client(std::chrono::milliseconds limit = std::chrono::milliseconds(10000),
                          std::size_t cRecordMax = std::size_t{1} << 30);
    void set_limit(std::chrono::milliseconds limit) { tmo = limit; }
    // Grows the buffers of call_into to a call of cCall and a reply of
    // cReply bytes, so that calls within them allocate nothing.
    void reserve(std::size_t cCall, std::size_t cReply);
    vxi11_fail fail() const { return eFail; }
    // The local address of the connection, for an interrupt channel's
    // listener: IPv4 in host order, 0 for none or IPv6.
    uint32_t local_v4() const;
    // The gateway's address, the same way.
    uint32_t peer_v4() const;

    // The core port from the portmapper at host:pmPort (GETPORT), then the
    // connection to it. host is an address or a name.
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

    // A call on the client's own buffers: res's views point into the reply
    // buffer until the next call. False when the call failed (fail() says
    // how) or its results do not decode.
    template <class A, class R>
    bool call_into(uint32_t prog, uint32_t proc, A& args, R& res);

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
    bool connect_to(const asio::ip::tcp::endpoint& ep, const std::string& host);
    bool exchange(uint32_t x, std::vector<uint8_t>& out, std::vector<uint8_t>& rec, rpc_reply& rep);
    template <class R, class A>
    bool call_m(uint32_t prog, uint32_t proc, A& args, R& res);

    handler_arena arena;
    asio::io_context io;
    asio::ip::tcp::socket sock{io};
    std::chrono::milliseconds tmo;
    std::string sErr;
    vxi11_fail eFail = vxi11_fail::none;
    uint32_t xid = 1;
    uint16_t portCore = 0;
    record_reader rr;
    std::vector<uint8_t> abIn;
    std::vector<uint8_t> pending;
    std::vector<uint8_t> abCall;
    std::vector<uint8_t> abReply;
    bool fEnded = false;
};

template <class A, class R>
bool vxi11_client::call_into(uint32_t prog, uint32_t proc, A& args, R& res) {
    const uint32_t x = xid++;
    call_begin(abCall, x, prog, versVxi11, proc);
    xdr_encode(abCall, args);
    record_end(abCall);
    rpc_reply rep;
    if (!exchange(x, abCall, abReply, rep)) return false;
    if (!xdr_decode(rep.results, res)) {
        sErr = "results that do not decode";
        eFail = vxi11_fail::garbage;
        return false;
    }
    return true;
}

// Sends device_abort on a connection of its own to the abort channel.
int32_t vxi11_abort(const std::string& host, uint16_t abortPort, int32_t lid);

// The client's interrupt channel: a listener on 127.0.0.1 (or the given
// IPv4 address, host order) that the gateway calls device_intr_srq on. With
// addrFrom, a connection from any other address is closed unheard.
class intr_listener {
public:
    explicit intr_listener(uint32_t addrV4 = 0x7F000001, uint32_t addrFrom = 0);
    // False when the listener could not be made.
    bool ok() const { return portListen != 0; }
    uint16_t port() const { return portListen; }
    // The handle of the next device_intr_srq, or false after ms.
    bool wait_srq(std::string& handle, std::chrono::milliseconds ms);

private:
    handler_arena arena;
    asio::io_context io;
    asio::ip::tcp::acceptor acc{io};
    asio::ip::tcp::socket sock{io};
    bool fAccepted = false;
    uint16_t portListen = 0;
    uint32_t addrPeer = 0;
    record_reader rr{4096};
    std::vector<uint8_t> abIn;
    std::vector<uint8_t> pending;
};

#endif
