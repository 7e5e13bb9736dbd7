// RPC dispatch: one record in, the program's procedure called, or the
// protocol's answer for a call that reaches no procedure. Owns no socket.
#ifndef GW_RPC_DISPATCH_H
#define GW_RPC_DISPATCH_H

#include <cstdint>
#include <functional>
#include <vector>

#include "rpc.h"

// Hands back the framed reply record; an empty record means "no reply".
// Called exactly once per dispatched record, possibly later and from the
// network thread's event loop.
using reply_fn = std::function<void(std::vector<uint8_t>)>;

// A served program. The handler answers every procedure, also unknown ones
// (PROC_UNAVAIL) and undecodable arguments (GARBAGE_ARGS). The call's
// argument view points into the record, which stays valid until reply.
struct rpc_program {
    uint32_t prog = 0;
    uint32_t vers = 0;
    std::function<void(const rpc_call&, reply_fn)> handle;
};

// The programs served on one connection.
class rpc_session {
public:
    virtual ~rpc_session() = default;
    // False means the peer does not speak RPC: close the connection (reply
    // has not been called then).
    bool on_record(const std::vector<uint8_t>& rec, reply_fn reply);
    // The connection is gone: release whatever it held.
    virtual void on_close() {}

    std::vector<rpc_program> programs;
};

// Encodes M after a success header: the usual results reply.
template <class M>
std::vector<uint8_t> results_reply(uint32_t xid, M& m) {
    std::vector<uint8_t> out;
    reply_success(out, xid);
    xdr_encode(out, m);
    record_end(out);
    return out;
}

#endif
