// ONC RPC call and reply codec.
#include "rpc.h"

namespace {
// Calls and replies built here carry this flavor with an empty body. Received bodies of other
// flavors are stepped over by length and never interpreted.
constexpr uint32_t authNone = 0;

void reply_header(xdr_writer& w, uint32_t xid, uint32_t stat) { w.u32(xid).u32(msgReply).u32(stat); }

// Writes the reply verifier (no flavor, zero length) ahead of the accept status. With the three
// words of reply_header this makes six words, 24 bytes, before any results.
void accepted(xdr_writer& w, uint32_t xid, uint32_t st) {
    reply_header(w, xid, replyAccepted);
    w.u32(authNone).u32(0).u32(st);
}
}  // namespace

// The xid is stored before the later checks, so a mismatch or authentication error can still be
// answered under the caller's own number.
call_check decode_call(const uint8_t* p, std::size_t n, rpc_call& call) {
    xdr_reader r(p, n);
    uint32_t type = 0;
    r.u32(call.xid).u32(type);
    if (!r.ok()) return call_check::garbage;
    if (type != msgCall) return call_check::not_call;
    r.u32(call.rpcvers);
    if (!r.ok()) return call_check::garbage;
    // A caller of another version may lay out the rest differently.
    if (call.rpcvers != rpcVersion) return call_check::rpc_mismatch;
    // These three reads are not tested here; the ok test in the first pass of the loop catches a
    // record that ends inside them.
    r.u32(call.prog).u32(call.vers).u32(call.proc);
    uint32_t flavor = 0;
    byte_view body;
    // The first pass reads the credential, the second the verifier.
    for (int i = 0; i < 2; ++i) {
        r.u32(flavor);
        if (!r.ok()) return call_check::garbage;
        uint32_t len = 0;
        // The length is looked at through a second reader, so that an oversized body is told apart
        // from a truncated one: 401 gives bad_auth, while 400 with too few bytes behind it gives
        // garbage.
        xdr_reader peek(r.rest());
        if (!peek.u32(len).ok()) return call_check::garbage;
        if (len > cAuthBodyMax) return call_check::bad_auth;
        if (!r.opaque(body, cAuthBodyMax).ok()) return call_check::garbage;
    }
    // A view into p, not a copy: the record must outlive the use of call.args.
    call.args = r.rest();
    return call_check::call;
}

// Leaves the record open. The caller appends its results and then calls record_end, even when
// there are none.
void reply_success(std::vector<uint8_t>& out, uint32_t xid) {
    record_begin(out);
    xdr_writer w(out);
    accepted(w, xid, acSuccess);
}

void reply_accept_error(std::vector<uint8_t>& out, uint32_t xid, accept_stat st) {
    record_begin(out);
    xdr_writer w(out);
    accepted(w, xid, st);
    record_end(out);
}

void reply_prog_mismatch(std::vector<uint8_t>& out, uint32_t xid, uint32_t lo, uint32_t hi) {
    record_begin(out);
    xdr_writer w(out);
    accepted(w, xid, acProgMismatch);
    w.u32(lo).u32(hi);
    record_end(out);
}

void reply_rpc_mismatch(std::vector<uint8_t>& out, uint32_t xid) {
    record_begin(out);
    xdr_writer w(out);
    reply_header(w, xid, replyDenied);
    // The lowest and highest supported version are the same, so the range sent is 2 to 2.
    w.u32(rejectRpcMismatch).u32(rpcVersion).u32(rpcVersion);
    record_end(out);
}

void reply_auth_error(std::vector<uint8_t>& out, uint32_t xid, uint32_t why) {
    record_begin(out);
    xdr_writer w(out);
    reply_header(w, xid, replyDenied);
    w.u32(rejectAuthError).u32(why);
    record_end(out);
}

void call_begin(std::vector<uint8_t>& out, uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc) {
    record_begin(out);
    xdr_writer w(out);
    w.u32(xid).u32(msgCall).u32(rpcVersion).u32(prog).u32(vers).u32(proc);
    w.u32(authNone).u32(0).u32(authNone).u32(0);
}

// On a denied reply rep.accept holds the reject status instead, so it means nothing until
// reply_stat has been looked at. The version range is read only for the two mismatch cases.
bool decode_reply(const uint8_t* p, std::size_t n, rpc_reply& rep) {
    xdr_reader r(p, n);
    uint32_t type = 0;
    r.u32(rep.xid).u32(type).u32(rep.reply_stat);
    if (!r.ok() || type != msgReply) return false;
    if (rep.reply_stat == replyDenied) {
        r.u32(rep.accept);
        if (r.ok() && rep.accept == rejectRpcMismatch) r.u32(rep.lo).u32(rep.hi);
        return r.ok();
    }
    if (rep.reply_stat != replyAccepted) return false;
    uint32_t flavor = 0;
    byte_view body;
    r.u32(flavor).opaque(body, cAuthBodyMax).u32(rep.accept);
    if (r.ok() && rep.accept == acProgMismatch) r.u32(rep.lo).u32(rep.hi);
    rep.results = r.rest();
    return r.ok();
}
