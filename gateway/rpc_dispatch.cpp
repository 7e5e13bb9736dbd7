// RPC dispatch over a connection's program table.
#include "rpc_dispatch.h"

// Decodes one record, answers a call it cannot pass on by itself, and otherwise moves the reply
// into the first program whose number and version both match. The path after the loop only builds
// a refusal, so reply is handed on once unless the result is false.
bool rpc_session::on_record(const std::vector<uint8_t>& rec, reply_fn reply) {
    rpc_call call;
    std::vector<uint8_t> out;
    switch (decode_call(rec.data(), rec.size(), call)) {
    case call_check::garbage:
        return false;
    case call_check::not_call:
        reply({});
        return true;
    case call_check::rpc_mismatch:
        reply_rpc_mismatch(out, call.xid);
        reply(std::move(out));
        return true;
    case call_check::bad_auth:
        reply_auth_error(out, call.xid, authBadCred);
        reply(std::move(out));
        return true;
    case call_check::call:
        break;
    }
    bool fProg = false;
    for (const rpc_program& p : programs) {
        if (p.prog != call.prog) continue;
        fProg = true;
        if (p.vers == call.vers) {
            p.handle(call, std::move(reply));
            return true;
        }
    }
    if (!fProg) {
        reply_accept_error(out, call.xid, acProgUnavail);
    } else {
        // Every program here has the one version.
        uint32_t v = 0;
        // A call for version 3 of a program served as version 1 is answered with 1 as both lowest
        // and highest.
        for (const rpc_program& p : programs)
            if (p.prog == call.prog) v = p.vers;
        reply_prog_mismatch(out, call.xid, v, v);
    }
    reply(std::move(out));
    return true;
}
