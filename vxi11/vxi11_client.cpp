// The project's VXI-11 client: each call written, its reply awaited with a time limit.
#include "vxi11_client.h"

#include <asio/bind_allocator.hpp>
#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "portmap.h"

using asio::ip::tcp;

namespace {
constexpr std::size_t cReadPiece = 65536;  // one socket read at most

// Reads one record (all its fragments) from s into body; false on error or
// time out. Bytes read past the record stay in pending for the next one;
// fEnded is set when the peer ended the connection. rr bounds the record.
bool read_one_record(asio::io_context& io, handler_arena& arena, tcp::socket& s, record_reader& rr,
                     std::vector<uint8_t>& ab,
                     std::vector<uint8_t>& body, std::chrono::milliseconds tmo, std::vector<uint8_t>& pending,
                     bool& fEnded, vxi11_fail& why) {
    // The reader must start empty before the pending bytes go in, or they would be joined to the
    // previous record.
    rr.reset();
    if (ab.size() < cReadPiece) ab.resize(cReadPiece);
    // One deadline covers the whole record, so a peer that sends it in many small pieces cannot
    // stretch the wait.
    const auto until = std::chrono::steady_clock::now() + tmo;
    // Bytes kept from the last call come first. If they already hold a complete record, the loop
    // below is skipped and the socket is not read.
    if (!pending.empty()) {
        const std::size_t used = rr.feed(pending.data(), pending.size());
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    }
    while (rr.status() == record_reader::state::need_more) {
        bool fDone = false;
        asio::error_code res;
        std::size_t n = 0;
        // The handler writes to locals by reference, so no path may leave this pass of the loop
        // while the read is still outstanding.
        s.async_read_some(asio::buffer(ab), asio::bind_allocator(arena_allocator<void>(&arena),
                                                                 [&](const asio::error_code& ec, std::size_t k) {
                                                                     res = ec;
                                                                     n = k;
                                                                     fDone = true;
                                                                 }));
        // A context that has run out of work stays stopped; without the restart the next run would
        // return at once and look like a time out.
        io.restart();
        io.run_until(until);
        if (!fDone) {
            asio::error_code ec;
            // Cancelling only queues the handler with an error. The second run lets it finish
            // while res, n and fDone still exist.
            s.cancel(ec);
            io.restart();
            io.run();
            why = vxi11_fail::timeout;
            return false;
        }
        if (res) {
            fEnded = true;
            why = vxi11_fail::closed;
            return false;
        }
        // The reader takes only what belongs to this record. If 100 bytes arrive and the record
        // ends after 60, used is 60 and the other 40 go to pending.
        const std::size_t used = rr.feed(ab.data(), n);
        pending.insert(pending.end(), ab.begin() + static_cast<std::ptrdiff_t>(used),
                       ab.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // The loop also ends when the reader gives up on the input, which is not a record to hand on.
    if (rr.status() != record_reader::state::ready) {
        why = vxi11_fail::garbage;
        return false;
    }
    // A copy, because the next call resets the reader that holds the record.
    body.assign(rr.record().begin(), rr.record().end());
    return true;
}
}  // namespace

// Hands out the first free slot that is large enough. A larger request, or one made while the
// slots are all taken, falls through to the heap, so running out of slots costs an allocation but
// is no error.
void* handler_arena::get(std::size_t n) {
    for (slot& s : aSlot) {
        if (s.fUsed || n > cSlot) continue;
        s.fUsed = true;
        return s.ab;
    }
    return ::operator new(n);
}

// The address alone tells where the block came from: a match with a slot frees that slot, anything
// else was allocated by get with operator new.
void handler_arena::put(void* p) {
    for (slot& s : aSlot) {
        if (p != s.ab) continue;
        s.fUsed = false;
        return;
    }
    ::operator delete(p);
}

// The limit applies to each connect, write or record read on its own, not to a call as a whole.
// cRecordMax bounds the records the reader accepts.
vxi11_client::vxi11_client(std::chrono::milliseconds limit, std::size_t cRecordMax) : tmo(limit), rr(cRecordMax) {}

// Sizes the buffers ahead of time so that later exchanges need not grow them. abIn is resized and
// not merely reserved, because socket reads write straight into its elements.
void vxi11_client::reserve(std::size_t cCall, std::size_t cReply) {
    abCall.reserve(cCall);
    abReply.reserve(cReply);
    abIn.resize(cReadPiece);
    pending.reserve(cReadPiece);
    rr.reserve(cReply);
}

// Zero stands for no IPv4 address: the socket is not connected or uses IPv6.
uint32_t vxi11_client::local_v4() const {
    asio::error_code ec;
    const tcp::endpoint ep = sock.local_endpoint(ec);
    if (ec || !ep.address().is_v4()) return 0;
    return ep.address().to_v4().to_uint();
}

// Zero has the same meaning as in local_v4. intr_listener takes a zero peer address as no
// restriction, so check the result before passing it there.
uint32_t vxi11_client::peer_v4() const {
    asio::error_code ec;
    const tcp::endpoint ep = sock.remote_endpoint(ec);
    if (ec || !ep.address().is_v4()) return 0;
    return ep.address().to_v4().to_uint();
}

// Runs the one operation just started until its handler sets done or the limit passes. On a time
// out the operation is cancelled and the context run again, so that the handler, which refers to
// the caller's locals, has finished before this returns. The result stays false even if done was
// set during that second run. True means only that the operation completed; the caller still has
// to look at its error code.
bool vxi11_client::run_until(bool& done) {
    io.restart();
    io.run_for(tmo);
    if (done) return true;
    asio::error_code ec;
    sock.cancel(ec);
    io.restart();
    io.run();
    sErr = "no answer in time";
    eFail = vxi11_fail::timeout;
    return false;
}

// Drops an existing connection first. A numeric address goes straight to connect_to, without the
// resolver.
bool vxi11_client::connect(const std::string& host, uint16_t port) {
    close();
    asio::error_code ec;
    const asio::ip::address a = asio::ip::make_address(host, ec);
    if (!ec) return connect_to(tcp::endpoint(a, port), host);
    // A name: each of its addresses in turn (a blocking look-up, bounded by
    // the system's resolver).
    tcp::resolver r(io);
    const tcp::resolver::results_type found = r.resolve(host, std::to_string(port), ec);
    if (ec || found.empty()) {
        sErr = "bad address " + host;
        eFail = vxi11_fail::closed;
        return false;
    }
    // The first address that connects wins. If none does, sErr and eFail describe the last one
    // tried.
    for (const auto& e : found)
        if (connect_to(e.endpoint(), host)) return true;
    return false;
}

// Each failure closes the socket again, so the next attempt, perhaps to an address of the other
// family, starts with a fresh one opened by async_connect.
bool vxi11_client::connect_to(const asio::ip::tcp::endpoint& ep, const std::string& host) {
    bool fDone = false;
    asio::error_code res;
    asio::error_code ec;
    sock.async_connect(ep, [&](const asio::error_code& e) {
        res = e;
        fDone = true;
    });
    if (!run_until(fDone)) {
        sock.close(ec);
        return false;
    }
    if (res) {
        eFail = vxi11_fail::closed;
        sErr = "connect to " + host + ":" + std::to_string(ep.port()) + ": " + res.message();
        sock.close(ec);
        return false;
    }
    // Calls are small and each waits for its reply, so they should not be held back to be merged
    // with later data. A failure to set the option is ignored; the connection works without it.
    sock.set_option(tcp::no_delay(true), ec);
    portCore = ep.port();
    fEnded = false;
    return true;
}

// Connects twice: to the portmapper for a GETPORT call, then to the port it answered. The second
// connect closes the portmapper connection.
bool vxi11_client::connect_portmap(const std::string& host, uint16_t pmPort) {
    if (!connect(host, pmPort)) return false;
    std::vector<uint8_t> args, rec;
    // GETPORT takes a whole mapping as its argument; the port in it is only a filler, hence zero.
    xdr_writer(args).u32(progCore).u32(versVxi11).u32(protTcp).u32(0);
    rpc_reply rep;
    if (!call(progPortmap, versPortmap, pmapGetport, args, rep, rec)) return false;
    uint32_t port = 0;
    // A portmapper answers zero for a program it does not know. The upper bound keeps the cast
    // below from wrapping: 65537 would turn into port 1.
    if (!xdr_reader(rep.results).u32(port).ok() || port == 0 || port > 65535) {
        sErr = "the portmapper knows no core channel";
        return false;
    }
    return connect(host, static_cast<uint16_t>(port));
}

void vxi11_client::close() {
    asio::error_code ec;
    if (sock.is_open()) sock.close(ec);
}

// Expects bytes that are already framed. The buffer only refers to them, which is sound because
// run_until does not return before the write has completed or its cancelled handler has run.
bool vxi11_client::send_raw(const std::vector<uint8_t>& bytes) {
    bool fDone = false;
    asio::error_code res;
    asio::async_write(sock, asio::buffer(bytes),
                      asio::bind_allocator(arena_allocator<void>(&arena), [&](const asio::error_code& e, std::size_t) {
                          res = e;
                          fDone = true;
                      }));
    if (!run_until(fDone)) return false;
    if (res) {
        sErr = "write: " + res.message();
        eFail = vxi11_fail::closed;
        fEnded = true;
        return false;
    }
    return true;
}

// sErr is the same for each failure here; eFail tells a time out, a closed connection and a
// malformed record apart.
bool vxi11_client::read_record(std::vector<uint8_t>& body) {
    if (read_one_record(io, arena, sock, rr, abIn, body, tmo, pending, fEnded, eFail)) return true;
    sErr = "no reply record";
    return false;
}

// Tries to read one byte, since the end of a connection shows only in a read. If nothing arrives
// within the limit the connection counts as open, and run_until leaves its time out in sErr and
// eFail.
bool vxi11_client::closed_by_peer() {
    // A connection reset is reported once; after it no read completes.
    if (fEnded) return true;
    uint8_t b = 0;
    bool fDone = false;
    asio::error_code res;
    sock.async_read_some(asio::buffer(&b, 1), [&](const asio::error_code& e, std::size_t) {
        res = e;
        fDone = true;
    });
    if (!run_until(fDone)) return false;
    return res == asio::error::eof || res == asio::error::connection_reset;
}

// args must already be XDR encoded. rep.results points into rec, which is why the caller supplies
// rec and must keep it as long as it uses the results.
bool vxi11_client::call(uint32_t prog, uint32_t vers, uint32_t proc, const std::vector<uint8_t>& args, rpc_reply& rep,
                        std::vector<uint8_t>& rec) {
    std::vector<uint8_t> out;
    // Each call gets a new number, so a late reply to an earlier call that timed out is not taken
    // for the answer to this one.
    const uint32_t x = xid++;
    call_begin(out, x, prog, vers, proc);
    out.insert(out.end(), args.begin(), args.end());
    record_end(out);
    return exchange(x, out, rec, rep);
}

// out must be a framed call that carries the number x. True means that the call was accepted and
// carried out; an error reported by the device is still inside the results.
bool vxi11_client::exchange(uint32_t x, std::vector<uint8_t>& out, std::vector<uint8_t>& rec, rpc_reply& rep) {
    eFail = vxi11_fail::none;
    if (!send_raw(out) || !read_record(rec)) return false;
    if (!decode_reply(rec.data(), rec.size(), rep) || rep.xid != x) {
        sErr = "a reply that does not decode or answers another call";
        eFail = vxi11_fail::garbage;
        return false;
    }
    // For a denied reply the second number is the reject status: reply_stat 1 stat 0 is an RPC
    // version mismatch, while reply_stat 0 stat 3 is an unknown procedure.
    if (rep.reply_stat != replyAccepted || rep.accept != acSuccess) {
        sErr = "call refused: reply_stat " + std::to_string(rep.reply_stat) + " stat " + std::to_string(rep.accept);
        eFail = vxi11_fail::refused;
        return false;
    }
    return true;
}

// Encodes, calls and decodes for responses made of plain numbers. The reply record is local, so a
// byte_view in res would dangle after the return; read and docmd therefore use call directly and
// copy their data first.
template <class R, class A>
bool vxi11_client::call_m(uint32_t prog, uint32_t proc, A& args, R& res) {
    std::vector<uint8_t> enc, rec;
    xdr_encode(enc, args);
    rpc_reply rep;
    if (!call(prog, versVxi11, proc, enc, rep, rec)) return false;
    if (!xdr_decode(rep.results, res)) {
        sErr = "results that do not decode";
        return false;
    }
    // Views into rec die with it; copy them before returning.
    return true;
}

// When the call itself fails, out goes back with its initial values, as it does from the other
// methods that return a result struct.
vxi11_client::link_result vxi11_client::create_link(const std::string& device, bool lock, uint32_t lock_timeout) {
    create_link_parms p;
    p.lockDevice = lock;
    p.lock_timeout = lock_timeout;
    p.device = byte_view{reinterpret_cast<const uint8_t*>(device.data()), device.size()};
    create_link_resp r;
    link_result out;
    if (!call_m(progCore, proc_create_link, p, r)) return out;
    out.error = r.error;
    out.lid = r.lid;
    out.abortPort = static_cast<uint16_t>(r.abortPort);
    out.maxRecvSize = r.maxRecvSize;
    return out;
}

// Sends data in one call and does not split it against the maxRecvSize from create_link. Whether
// END goes with the last byte depends on the flags passed in.
vxi11_client::write_result vxi11_client::write(int32_t lid, const std::string& data, uint32_t flags,
                                               uint32_t io_timeout, uint32_t lock_timeout) {
    device_write_parms p;
    p.lid = lid;
    p.io_timeout = io_timeout;
    p.lock_timeout = lock_timeout;
    p.flags = flags;
    p.data = byte_view{reinterpret_cast<const uint8_t*>(data.data()), data.size()};
    device_write_resp r;
    write_result out;
    if (!call_m(progCore, proc_device_write, p, r)) return out;
    out.error = r.error;
    out.size = r.size;
    return out;
}

vxi11_client::read_result vxi11_client::read(int32_t lid, uint32_t size, uint32_t io_timeout, uint32_t flags, char term,
                                             uint32_t lock_timeout) {
    device_read_parms p;
    p.lid = lid;
    p.requestSize = size;
    p.io_timeout = io_timeout;
    p.lock_timeout = lock_timeout;
    p.flags = flags;
    // char may be signed. Without the cast the character 0xFF would widen to 0xFFFFFFFF; with it
    // the word sent is 0xFF.
    p.termChar = static_cast<uint8_t>(term);
    std::vector<uint8_t> enc, rec;
    xdr_encode(enc, p);
    rpc_reply rep;
    read_result out;
    if (!call(progCore, versVxi11, proc_device_read, enc, rep, rec)) return out;
    device_read_resp r;
    if (!xdr_decode(rep.results, r)) {
        sErr = "results that do not decode";
        return out;
    }
    out.error = r.error;
    out.reason = r.reason;
    // The copy has to be made here, while rec still holds the bytes.
    out.data = r.data.str();
    return out;
}

vxi11_client::stb_result vxi11_client::readstb(int32_t lid, uint32_t flags, uint32_t lock_timeout,
                                               uint32_t io_timeout) {
    device_generic_parms p{lid, flags, lock_timeout, io_timeout};
    device_readstb_resp r;
    stb_result out;
    if (!call_m(progCore, proc_device_readstb, p, r)) return out;
    out.error = r.error;
    out.stb = static_cast<uint8_t>(r.stb);
    return out;
}

// For the procedures that take the generic arguments and answer with nothing but an error. The
// result is the device's own code, or vxeTransport when no usable reply came back.
int32_t vxi11_client::generic(uint32_t proc, int32_t lid, uint32_t flags, uint32_t lock_timeout, uint32_t io_timeout) {
    device_generic_parms p{lid, flags, lock_timeout, io_timeout};
    device_error r;
    return call_m(progCore, proc, p, r) ? r.error : vxeTransport;
}

int32_t vxi11_client::lock(int32_t lid, uint32_t flags, uint32_t lock_timeout) {
    device_lock_parms p{lid, flags, lock_timeout};
    device_error r;
    return call_m(progCore, proc_device_lock, p, r) ? r.error : vxeTransport;
}

int32_t vxi11_client::unlock(int32_t lid) {
    device_link p{lid};
    device_error r;
    return call_m(progCore, proc_device_unlock, p, r) ? r.error : vxeTransport;
}

int32_t vxi11_client::enable_srq(int32_t lid, bool enable, const std::string& handle) {
    device_enable_srq_parms p;
    p.lid = lid;
    p.enable = enable;
    p.handle = byte_view{reinterpret_cast<const uint8_t*>(handle.data()), handle.size()};
    device_error r;
    return call_m(progCore, proc_device_enable_srq, p, r) ? r.error : vxeTransport;
}

// datasize is passed on as given and not checked against the length of data; the caller keeps the
// two consistent.
vxi11_client::docmd_result vxi11_client::docmd(int32_t lid, int32_t cmd, const std::string& data, int32_t datasize,
                                               bool network_order, uint32_t flags, uint32_t io_timeout,
                                               uint32_t lock_timeout) {
    device_docmd_parms p;
    p.lid = lid;
    p.flags = flags;
    p.io_timeout = io_timeout;
    p.lock_timeout = lock_timeout;
    p.cmd = cmd;
    p.network_order = network_order;
    p.datasize = datasize;
    p.data_in = byte_view{reinterpret_cast<const uint8_t*>(data.data()), data.size()};
    std::vector<uint8_t> enc, rec;
    xdr_encode(enc, p);
    rpc_reply rep;
    docmd_result out;
    if (!call(progCore, versVxi11, proc_device_docmd, enc, rep, rec)) return out;
    device_docmd_resp r;
    if (!xdr_decode(rep.results, r)) {
        sErr = "results that do not decode";
        return out;
    }
    out.error = r.error;
    out.data = r.data_out.str();
    return out;
}

int32_t vxi11_client::destroy_link(int32_t lid) {
    device_link p{lid};
    device_error r;
    return call_m(progCore, proc_destroy_link, p, r) ? r.error : vxeTransport;
}

// Tells the gateway where to connect for service requests. An intr_listener should already be
// listening on hostPort, and family is 0 for TCP, the transport it accepts.
int32_t vxi11_client::create_intr_chan(uint32_t hostAddr, uint16_t hostPort, uint32_t prog, uint32_t vers,
                                       uint32_t family) {
    device_remote_func p{hostAddr, hostPort, prog, vers, family};
    device_error r;
    return call_m(progCore, proc_create_intr_chan, p, r) ? r.error : vxeTransport;
}

int32_t vxi11_client::destroy_intr_chan() {
    no_args p;
    device_error r;
    return call_m(progCore, proc_destroy_intr_chan, p, r) ? r.error : vxeTransport;
}

// Uses a connection of its own, to the port that create_link returned as abortPort, because the
// core connection may be busy with the very call that is to be aborted. The client is local, so
// the connection ends on return.
int32_t vxi11_abort(const std::string& host, uint16_t abortPort, int32_t lid) {
    vxi11_client c;
    if (!c.connect(host, abortPort)) return vxeTransport;
    device_link p{lid};
    std::vector<uint8_t> enc, rec;
    xdr_encode(enc, p);
    rpc_reply rep;
    if (!c.call(progAbort, versVxi11, proc_device_abort, enc, rep, rec)) return vxeTransport;
    device_error r;
    return xdr_decode(rep.results, r) ? r.error : vxeTransport;
}

// Port 0 lets the system choose a free one, which is then read back into portListen. Each step
// runs only if the one before succeeded, so after a failure portListen keeps its initial value.
intr_listener::intr_listener(uint32_t addrV4, uint32_t addrFrom) : addrPeer(addrFrom) {
    asio::error_code ec;
    const tcp::endpoint ep(asio::ip::address_v4(addrV4), 0);
    acc.open(ep.protocol(), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
        const tcp::endpoint at = acc.local_endpoint(ec);
        if (!ec) portListen = at.port();
    }
}

// The first successful call accepts the gateway's connection and later calls read from that same
// one. ms limits the accept and the record read separately, so a first call can take up to twice
// as long.
bool intr_listener::wait_srq(std::string& handle, std::chrono::milliseconds ms) {
    if (!fAccepted) {
        bool fDone = false;
        asio::error_code res;
        acc.async_accept(sock, [&](const asio::error_code& e) {
            res = e;
            fDone = true;
        });
        io.restart();
        io.run_for(ms);
        if (!fDone) {
            asio::error_code ec;
            acc.cancel(ec);
            io.restart();
            io.run();
            return false;
        }
        if (res) return false;
        // Only the gateway calls back; anyone else is shut out again.
        asio::error_code ec;
        const tcp::endpoint from = sock.remote_endpoint(ec);
        // With an expected peer set, an address that cannot be read or is not IPv4 is refused as
        // well. Zero skips the comparison.
        if (addrPeer && (ec || !from.address().is_v4() || from.address().to_v4().to_uint() != addrPeer)) {
            sock.close(ec);
            return false;
        }
        // Set only after the peer has passed, so a refused connection leaves the next call
        // accepting again.
        fAccepted = true;
    }
    std::vector<uint8_t> body;
    bool fEnded = false;
    vxi11_fail why = vxi11_fail::none;
    if (!read_one_record(io, arena, sock, rr, abIn, body, ms, pending, fEnded, why)) return false;
    // Anything but a service request call on the interrupt program counts as failure. No reply is
    // written, even for a good one.
    rpc_call call;
    if (decode_call(body.data(), body.size(), call) != call_check::call || call.prog != progIntr ||
        call.proc != proc_device_intr_srq)
        return false;
    device_srq_parms p;
    if (!xdr_decode(call.args, p)) return false;
    // Copied out because p.handle points into body, which ends with this call.
    handle = p.handle.str();
    return true;
}
