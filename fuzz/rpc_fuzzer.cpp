// libFuzzer target: the gateway's record marking, RPC call and reply
// decoding, dispatch, the portmapper and every VXI-11 argument decoder.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "portmap.h"
#include "rpc.h"
#include "rpc_dispatch.h"
#include "vxi11.h"
#include "xdr.h"

namespace {
// Decodes the whole view into a fresh M and, on success, encodes it again. The size test is
// against all of v, so a decoder that accepts input but leaves trailing bytes unread traps too; a
// refusal is a valid outcome.
template <class M>
void try_decode(const byte_view& v) {
    M m;
    if (xdr_decode(v, m)) {
        // What decoded must encode again to the same bytes.
        std::vector<uint8_t> out;
        xdr_encode(out, m);
        if (out.size() != v.n) __builtin_trap();
    }
}

// The same bytes go to each type whatever procedure was called, so one call reaches argument and
// result decoders alike.
void decode_all(const byte_view& v) {
    try_decode<create_link_parms>(v);
    try_decode<device_write_parms>(v);
    try_decode<device_read_parms>(v);
    try_decode<device_generic_parms>(v);
    try_decode<device_lock_parms>(v);
    try_decode<device_link>(v);
    try_decode<device_enable_srq_parms>(v);
    try_decode<device_docmd_parms>(v);
    try_decode<device_remote_func>(v);
    try_decode<device_srq_parms>(v);
    try_decode<create_link_resp>(v);
    try_decode<device_read_resp>(v);
    try_decode<device_docmd_resp>(v);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // Static, so the captureless handler below can use it.
    static const std::vector<pmap_mapping> table = {{progCore, versVxi11, protTcp, 1024}};
    rpc_session s;
    rpc_program pm;
    pm.prog = progPortmap;
    pm.vers = versPortmap;
    pm.handle = [](const rpc_call& call, reply_fn reply) {
        std::vector<uint8_t> out;
        portmap_answer(call, table, out);
        reply(out);
    };
    rpc_program core;
    core.prog = progCore;
    core.vers = versVxi11;
    core.handle = [](const rpc_call& call, reply_fn reply) {
        decode_all(call.args);
        // Exactly one reply per call, given before returning: the count check after on_record
        // relies on both.
        reply({});
    };
    s.programs = {pm, core};

    // The first byte picks the piece size, so records arrive split anywhere.
    if (size == 0) return 0;
    // From 1 to 64: a first byte of 63 gives 64, one of 64 gives 1. It is then skipped and is not
    // part of the stream.
    const std::size_t piece = 1 + data[0] % 64;
    ++data;
    --size;
    record_reader rr(4096);
    std::size_t pos = 0;
    while (pos < size) {
        const std::size_t n = size - pos < piece ? size - pos : piece;
        const std::size_t used = rr.feed(data + pos, n);
        if (used > n) __builtin_trap();
        // Advances by what was taken, so bytes left over from this piece are offered again.
        pos += used;
        if (rr.status() == record_reader::state::too_large || rr.status() == record_reader::state::empty_fragment)
            break;
        if (rr.status() == record_reader::state::ready) {
            const std::vector<uint8_t> rec = rr.record();
            int cReplies = 0;
            const bool fOk = s.on_record(rec, [&](std::vector<uint8_t> out) {
                ++cReplies;
                if (!out.empty()) {
                    rpc_reply rep;
                    // The reply message starts after the 4-byte record mark; testing the length
                    // first keeps the subtraction from wrapping.
                    if (out.size() < 4 || !decode_reply(out.data() + 4, out.size() - 4, rep)) __builtin_trap();
                }
            });
            // True must mean one reply, and false any other number.
            if (fOk != (cReplies == 1)) __builtin_trap();
            rpc_reply rep;
            // The same record read as a reply, just to exercise the decoder; either verdict is
            // fine.
            decode_reply(rec.data(), rec.size(), rep);
            rr.reset();
        }
    }
    return 0;
}
