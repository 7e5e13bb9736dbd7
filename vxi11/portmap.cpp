// Portmapper answers and registration calls.
#include "portmap.h"

namespace {
bool decode_mapping(const byte_view& v, pmap_mapping& m) {
    xdr_reader r(v);
    r.u32(m.prog).u32(m.vers).u32(m.prot).u32(m.port);
    return r.done();
}
}  // namespace

void portmap_answer(const rpc_call& call, const std::vector<pmap_mapping>& table, std::vector<uint8_t>& out) {
    switch (call.proc) {
    case pmapNull:
        if (call.args.n != 0) return reply_accept_error(out, call.xid, acGarbageArgs);
        reply_success(out, call.xid);
        record_end(out);
        return;
    case pmapGetport: {
        pmap_mapping want;
        if (!decode_mapping(call.args, want)) return reply_accept_error(out, call.xid, acGarbageArgs);
        // The version must match as well: a port answered for another
        // version would take the client to a program that refuses it.
        uint32_t port = 0;
        for (const pmap_mapping& m : table)
            if (m.prog == want.prog && m.vers == want.vers && m.prot == want.prot) port = m.port;
        reply_success(out, call.xid);
        xdr_writer(out).u32(port);
        record_end(out);
        return;
    }
    case pmapDump: {
        if (call.args.n != 0) return reply_accept_error(out, call.xid, acGarbageArgs);
        reply_success(out, call.xid);
        xdr_writer w(out);
        for (const pmap_mapping& m : table) w.u32(1).u32(m.prog).u32(m.vers).u32(m.prot).u32(m.port);
        w.u32(0);
        record_end(out);
        return;
    }
    default:
        // SET and UNSET from the network would let anyone redirect clients.
        return reply_accept_error(out, call.xid, acProcUnavail);
    }
}

void portmap_call(std::vector<uint8_t>& out, uint32_t xid, uint32_t proc, const pmap_mapping& m) {
    call_begin(out, xid, progPortmap, versPortmap, proc);
    xdr_writer(out).u32(m.prog).u32(m.vers).u32(m.prot).u32(m.port);
    record_end(out);
}
