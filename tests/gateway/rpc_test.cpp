// RPC call decoding, dispatch answers and the portmapper.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "portmap.h"
#include "rpc.h"
#include "rpc_dispatch.h"

namespace {
using bytes = std::vector<uint8_t>;

// A call body (no record header) built word by word.
bytes call_body(uint32_t xid, uint32_t type, uint32_t rpcvers, uint32_t prog, uint32_t vers, uint32_t proc,
                uint32_t credFlavor = 0, std::size_t credLen = 0, const bytes& args = {}) {
    // The header is six words, then flavor and length for the credential and again for the
    // verifier, so a call without credential or arguments is 40 bytes. Arguments go in raw at the
    // end, which lets a row pass short or surplus ones.
    bytes out;
    xdr_writer w(out);
    w.u32(xid).u32(type).u32(rpcvers).u32(prog).u32(vers).u32(proc);
    const std::string cred(credLen, 'c');
    // The credential goes in with its length in front and padding to a multiple of four behind, so
    // 401 bytes take up 404. The two zeros after it are an empty verifier: flavor 0, length 0.
    w.u32(credFlavor).opaque(cred.data(), cred.size()).u32(0).u32(0);
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

// Each row changes one thing in a call that would otherwise decode. The credential rows sit on
// both sides of the limit: 400 bytes still pass, 401 are refused.
TEST(Rpc, DecodeCallSortsHeaders) {
    struct row {
        const char* name;
        bytes in;
        call_check want;
    };
    bytes cut = call_body(1, 0, 2, 5, 1, 0);
    // Of the 40 bytes 30 are left, which ends the body inside the credential's length word, before
    // the header is complete.
    cut.resize(30);
    const row rows[] = {
        {"a call", call_body(1, 0, 2, 5, 1, 0), call_check::call},
        {"a reply", call_body(1, 1, 2, 5, 1, 0), call_check::not_call},
        {"RPC version 3", call_body(1, 0, 3, 5, 1, 0), call_check::rpc_mismatch},
        {"AUTH_UNIX credential of 400 bytes", call_body(1, 0, 2, 5, 1, 0, 1, 400), call_check::call},
        {"credential of 401 bytes", call_body(1, 0, 2, 5, 1, 0, 1, 401), call_check::bad_auth},
        {"header cut in the verifier", cut, call_check::garbage},
        {"four bytes", bytes{0, 0, 0, 1}, call_check::garbage},
    };
    // EXPECT rather than ASSERT, so that one wrong verdict does not hide those of the rows after
    // it; the trace names the row.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        rpc_call c;
        EXPECT_EQ(decode_call(r.in.data(), r.in.size(), c), r.want);
    }
}

// With an 8-byte credential the arguments start at byte 48: 24 bytes of call words, 8 of flavor
// and length, 8 of credential, 8 of verifier. A decoder that ignored the credential's length would
// find them in the wrong place.
TEST(Rpc, CallArgumentsFollowTheVerifier) {
    const bytes in = call_body(42, 0, 2, 0x0607AF, 1, 11, 1, 8, bytes{0, 0, 0, 9});
    rpc_call c;
    ASSERT_EQ(decode_call(in.data(), in.size(), c), call_check::call);
    EXPECT_EQ(c.xid, 42u);
    EXPECT_EQ(c.prog, 0x0607AFu);
    EXPECT_EQ(c.proc, 11u);
    ASSERT_EQ(c.args.n, 4u);
    // XDR words are big-endian, so the value 9 is in the last of the four bytes.
    EXPECT_EQ(c.args.p[3], 9);
}

// What the dispatcher answers to calls that reach no procedure.
TEST(Rpc, DispatchAnswersCallsThatReachNoProcedure) {
    rpc_session s;
    rpc_program p;
    p.prog = 0x0607AF;
    p.vers = 1;
    // The handler answers whatever reaches it with acProcUnavail. That status in a reply therefore
    // proves that the call got through to the program, while the other statuses come from the
    // session itself.
    p.handle = [](const rpc_call& call, reply_fn reply) {
        std::vector<uint8_t> out;
        reply_accept_error(out, call.xid, acProcUnavail);
        reply(out);
    };
    s.programs.push_back(p);
    struct row {
        const char* name;
        bytes in;
        uint32_t reply_stat;
        uint32_t stat;  // accept_stat or reject_stat
        uint32_t lo, hi;
    };
    // Each row has its own xid, so a reply carrying the wrong one shows up. The lo and hi columns
    // are the versions a mismatch reply offers: 1 to 1 for the program, as only version 1 is
    // registered, and 2 to 2 for RPC itself.
    const row rows[] = {
        {"unknown program", call_body(1, 0, 2, 0x123456, 1, 0), replyAccepted, acProgUnavail, 0, 0},
        {"wrong program version", call_body(2, 0, 2, 0x0607AF, 7, 0), replyAccepted, acProgMismatch, 1, 1},
        {"wrong RPC version", call_body(3, 0, 3, 0x0607AF, 1, 0), replyDenied, rejectRpcMismatch, 2, 2},
        {"reaches the program", call_body(4, 0, 2, 0x0607AF, 1, 99), replyAccepted, acProcUnavail, 0, 0},
        {"credential too long", call_body(5, 0, 2, 0x0607AF, 1, 0, 1, 500), replyDenied, rejectAuthError, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bytes got;
        int cReplies = 0;
        // A refused call is still a handled record: on_record returns true and the refusal goes
        // out through the callback. The reply is expected before on_record returns, since the
        // count is checked right after it.
        ASSERT_TRUE(s.on_record(r.in, [&](bytes rec) {
            got = rec;
            ++cReplies;
        }));
        ASSERT_EQ(cReplies, 1);
        rpc_reply rep;
        // Checked before the 4-byte record header is skipped, because size() - 4 is unsigned and
        // would wrap on a shorter reply.
        ASSERT_GT(got.size(), 4u);
        ASSERT_TRUE(decode_reply(got.data() + 4, got.size() - 4, rep));
        // The xids are below 256, so the fourth byte of the call is the whole number.
        EXPECT_EQ(rep.xid, r.in[3]);
        EXPECT_EQ(rep.reply_stat, r.reply_stat);
        // One field serves both kinds of reply: it holds the accept status of an accepted call and
        // the reject status of a denied one.
        EXPECT_EQ(rep.accept, r.stat);
        EXPECT_EQ(rep.lo, r.lo);
        EXPECT_EQ(rep.hi, r.hi);
    }
    // Two bytes do not even hold an xid to answer to, so on_record must return false and leave the
    // callback alone.
    EXPECT_FALSE(s.on_record(bytes{1, 2}, [](bytes) { ADD_FAILURE() << "no reply to garbage"; }));
}

// A lookup that finds nothing is a success with port 0, not an error: program, version and
// protocol must all match a table row. Only arguments that cannot be decoded, or a procedure that
// is not offered, change the accept status.
TEST(Portmap, GetportAnswersFromTheTableOnly) {
    const std::vector<pmap_mapping> table = {{0x0607AF, 1, protTcp, 4000}, {0x0607B0, 1, protTcp, 4001}};
    auto args = [](uint32_t prog, uint32_t vers, uint32_t prot) {
        bytes a;
        // The fourth word is the port, which a GETPORT caller leaves at 0.
        xdr_writer(a).u32(prog).u32(vers).u32(prot).u32(0);
        return a;
    };
    struct row {
        const char* name;
        uint32_t proc;
        bytes args;
        uint32_t stat;
        int port;  // -1: no results
    };
    const row rows[] = {
        {"core over TCP", pmapGetport, args(0x0607AF, 1, protTcp), acSuccess, 4000},
        {"abort over TCP", pmapGetport, args(0x0607B0, 1, protTcp), acSuccess, 4001},
        {"core over UDP", pmapGetport, args(0x0607AF, 1, protUdp), acSuccess, 0},
        {"another version", pmapGetport, args(0x0607AF, 2, protTcp), acSuccess, 0},
        {"unknown program", pmapGetport, args(0x0607B1, 1, protTcp), acSuccess, 0},
        {"short arguments", pmapGetport, bytes{0, 0, 0, 1}, acGarbageArgs, -1},
        {"NULL", pmapNull, bytes{}, acSuccess, -1},
        {"SET from the network", pmapSet, args(0x0607AF, 1, protTcp), acProcUnavail, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const bytes in = call_body(9, 0, 2, progPortmap, versPortmap, r.proc, 0, 0, r.args);
        rpc_call c;
        ASSERT_EQ(decode_call(in.data(), in.size(), c), call_check::call);
        bytes out;
        portmap_answer(c, table, out);
        rpc_reply rep;
        ASSERT_TRUE(decode_reply(out.data() + 4, out.size() - 4, rep));
        EXPECT_EQ(rep.accept, r.stat);
        // For these rows the reply must end at its status; a stray result word would fail here.
        if (r.port < 0) {
            EXPECT_EQ(rep.results.n, 0u);
            continue;
        }
        // The start value is none of the expected ports, so a read that failed could not pass for
        // the port 0 of a lookup without a match. done() also requires that nothing follows the
        // port.
        uint32_t port = 99;
        EXPECT_TRUE(xdr_reader(rep.results).u32(port).done());
        EXPECT_EQ(port, static_cast<uint32_t>(r.port));
    }
}
// The list has a word 1 before each mapping and a word 0 after the last. The test walks it against
// the table, so order and length are both checked.
TEST(Portmap, DumpListsTheWholeTableInOrder) {
    const std::vector<pmap_mapping> table = {
        {0x0607AF, 1, protTcp, 4000}, {0x0607B0, 1, protTcp, 4001}, {progPortmap, versPortmap, protUdp, 111}};
    // The first pass uses an empty table, whose whole answer is the closing 0.
    for (std::size_t cRows : {std::size_t{0}, table.size()}) {
        SCOPED_TRACE(cRows);
        const std::vector<pmap_mapping> t(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(cRows));
        const bytes in = call_body(5, 0, 2, progPortmap, versPortmap, pmapDump);
        rpc_call c;
        ASSERT_EQ(decode_call(in.data(), in.size(), c), call_check::call);
        bytes out;
        portmap_answer(c, t, out);
        rpc_reply rep;
        ASSERT_TRUE(decode_reply(out.data() + 4, out.size() - 4, rep));
        ASSERT_EQ(rep.accept, acSuccess);
        xdr_reader r(rep.results);
        for (const pmap_mapping& m : t) {
            uint32_t more = 0;
            pmap_mapping got;
            r.u32(more).u32(got.prog).u32(got.vers).u32(got.prot).u32(got.port);
            EXPECT_EQ(more, 1u);
            EXPECT_EQ(got.prog, m.prog);
            EXPECT_EQ(got.prot, m.prot);
            EXPECT_EQ(got.port, m.port);
        }
        // Starts at 9 so that a missing end word is not taken for the 0 that closes the list.
        uint32_t more = 9;
        EXPECT_TRUE(r.u32(more).done());
        EXPECT_EQ(more, 0u);
    }
    // DUMP takes no arguments.
    const bytes in = call_body(6, 0, 2, progPortmap, versPortmap, pmapDump, 0, 0, bytes{0, 0, 0, 1});
    // The call itself decodes, extra word and all; it is the procedure that has to refuse the
    // surplus argument.
    rpc_call c;
    ASSERT_EQ(decode_call(in.data(), in.size(), c), call_check::call);
    bytes out;
    portmap_answer(c, table, out);
    rpc_reply rep;
    ASSERT_TRUE(decode_reply(out.data() + 4, out.size() - 4, rep));
    EXPECT_EQ(rep.accept, acGarbageArgs);
}
}  // namespace
