// ONC RPC version 2 messages: decoding calls and replies, encoding them.
#ifndef GW_RPC_H
#define GW_RPC_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "xdr.h"

constexpr uint32_t rpcVersion = 2;
constexpr uint32_t msgCall = 0;
constexpr uint32_t msgReply = 1;
constexpr uint32_t cAuthBodyMax = 400;  // the largest credential or verifier body accepted

enum accept_stat : uint32_t {
    acSuccess = 0,
    acProgUnavail = 1,
    acProgMismatch = 2,
    acProcUnavail = 3,
    acGarbageArgs = 4,
    acSystemErr = 5,
};
constexpr uint32_t replyAccepted = 0;
constexpr uint32_t replyDenied = 1;
constexpr uint32_t rejectRpcMismatch = 0;
constexpr uint32_t rejectAuthError = 1;
constexpr uint32_t authBadCred = 1;  // the credential's body is too long

// A decoded call; args points into the record it came from.
struct rpc_call {
    uint32_t xid = 0;
    uint32_t rpcvers = 0;
    uint32_t prog = 0;
    uint32_t vers = 0;
    uint32_t proc = 0;
    byte_view args;
};

// What the header of a record says.
enum class call_check {
    call,          // a call of RPC version 2: dispatch it
    not_call,      // a reply or another message type: nothing to answer
    rpc_mismatch,  // another RPC version: answer RPC_MISMATCH
    bad_auth,      // a credential or verifier body over its bound: AUTH_ERROR
    garbage,       // not even a call header: the peer does not speak RPC
};

call_check decode_call(const uint8_t* p, std::size_t n, rpc_call& call);

// Reply records, framed for the stream (record marking included). The
// results go after the accepted header that reply_success writes.
void reply_success(std::vector<uint8_t>& out, uint32_t xid);
void reply_accept_error(std::vector<uint8_t>& out, uint32_t xid, accept_stat st);
void reply_prog_mismatch(std::vector<uint8_t>& out, uint32_t xid, uint32_t lo, uint32_t hi);
void reply_rpc_mismatch(std::vector<uint8_t>& out, uint32_t xid);
void reply_auth_error(std::vector<uint8_t>& out, uint32_t xid, uint32_t why);

// A call record with AUTH_NONE credential and verifier; the arguments go
// after it, then record_end frames it.
void call_begin(std::vector<uint8_t>& out, uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc);

// A decoded reply; results points into the record it came from.
struct rpc_reply {
    uint32_t xid = 0;
    uint32_t reply_stat = 0;
    uint32_t accept = 0;  // accept_stat, or reject_stat when denied
    uint32_t lo = 0;      // versions of a mismatch
    uint32_t hi = 0;
    byte_view results;
};
bool decode_reply(const uint8_t* p, std::size_t n, rpc_reply& rep);

#endif
