// The VXI-11 handler in-process over a lab bench: links, the lock rules,
// the mapping of calls onto the bus, abort, and SRQ to interrupt channels.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "rpc.h"
#include "sim_bench.h"
#include "log.h"
#include "vxi11.h"
#include "vxi_gateway.h"

namespace {
using bytes = std::vector<uint8_t>;

// An interrupt channel that keeps what the gateway sends.
struct kept_channel : intr_channel {
    // Records in the order they were handed over, each with its four-byte record mark in front, so
    // a test decodes from offset 4. SendSrq checks rely on this order to tell which link a call
    // belongs to.
    std::vector<bytes> sent;
    bool fClosed = false;
    void send(bytes rec) override { sent.push_back(std::move(rec)); }
    void close() override { fClosed = true; }
};

// Stands in for the outgoing connection to a client's interrupt port. It notes the address asked
// for and hands over one shared channel, so a test reads through conn.ch exactly what the gateway
// wrote to its own copy of the pointer.
struct kept_connector : intr_connector {
    std::shared_ptr<kept_channel> ch = std::make_shared<kept_channel>();
    uint32_t addr = 0;
    uint16_t port = 0;
    void connect(uint32_t a, uint16_t p, std::function<void(std::shared_ptr<intr_channel>)> done) override {
        addr = a;
        port = p;
        // Completes before connect returns, so create_intr_chan can succeed without a real socket
        // and the channel is in place by the time the call is answered.
        done(ch);
    }
};

// A call in flight: its reply once it came.
struct pending {
    // Set after rec is filled, so a true flag means the whole reply is there. The reply callback
    // shares ownership of this object, which keeps a reply that arrives after finish gave up from
    // writing into freed memory.
    bool fDone = false;
    bytes rec;
};

// Fixture that plays two clients against a gateway on a simulated bus. A test encodes a call with
// start, which returns before the answer is needed, and finish turns the event loop until the
// reply is in. call does both in one go, and link, lock, unlock, write and read wrap it for the
// common procedures. Tests that need a call left hanging use start and finish apart, with other
// calls between them.
class Handler : public ::testing::Test {
protected:
    // The bench is served first because the board's connection string names it and start opens the
    // boards. The abort port is set before any link is made, as create_link reports it to the
    // client.
    void SetUp() override {
        sim_lab_bench(bench);
        ASSERT_TRUE(bench.serve("gwhandler"));
        cfg.boards = {board_cfg{0, "k:gwhandler", ""}};
        // Small enough that a test can fill a connection by hand. It also binds the other tests:
        // AFailedOperationLeavesTheBusIdleForTheNextJob opens exactly four links on A, so a fifth
        // there would be refused.
        cfg.cLinksPerConnMax = 4;
        // Reported by create_link and also the cap on one read reply: a 5000-byte message read
        // with a larger requestSize comes back as 4096 bytes first.
        cfg.cMaxRecvSize = 4096;
        gw = std::make_unique<vxi_gateway>(io, relay, cfg, conn);
        std::string err;
        ASSERT_TRUE(gw->start(err)) << err;
        gw->set_abort_port(4321);
        A = open("127.0.0.1");
        B = open("127.0.0.1");
    }
    // Stops the gateway, then destroys it while the bench, the loop and the connector still exist.
    // The sessions in A and B are let go later, with the fixture itself.
    void TearDown() override {
        gw->stop();
        gw.reset();
    }

    std::shared_ptr<rpc_session> open(const char* who) {
        peer_info p;
        p.family = 4;
        p.ab[0] = 127;
        p.ab[3] = 1;
        p.text = who;
        return gw->open_core(p);
    }

    // Builds the call as it would travel on the wire and hands it to the session. The reply may
    // come inside on_record or on a later turn of the loop, so the caller must look at fDone
    // rather than assume either.
    template <class M>
    std::shared_ptr<pending> start(rpc_session& s, uint32_t proc, M& args, uint32_t prog = progCore) {
        bytes rec;
        call_begin(rec, xid++, prog, versVxi11, proc);
        // The arguments are copied into the record here, so text or bytes that a byte_view points
        // to need only live until start returns.
        xdr_encode(rec, args);
        record_end(rec);
        // on_record takes a record without its four-byte mark, which the connection would have
        // consumed. Replies still carry theirs, which is why finish skips four bytes.
        rec.erase(rec.begin(), rec.begin() + 4);
        auto p = std::make_shared<pending>();
        EXPECT_TRUE(s.on_record(rec, [p](bytes r) {
            p->rec = std::move(r);
            p->fDone = true;
        }));
        return p;
    }

    // Runs the event loop until the call is answered (five seconds at most)
    // and decodes its results.
    template <class R>
    R finish(const std::shared_ptr<pending>& p) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!p->fDone && std::chrono::steady_clock::now() < until) {
            // An io_context that ran out of work stays stopped, and further runs return at once.
            // Without the restart this loop would spin and handlers posted later would not run.
            io.restart();
            // The short slice brings control back to the deadline check even when no handler is
            // due, for example while a call waits for a lock.
            io.run_one_for(std::chrono::milliseconds(20));
        }
        R r;
        EXPECT_TRUE(p->fDone) << "no reply";
        // With no reply the caller gets a default R, and the failure is already recorded by the
        // line above. Decoding an empty record would read past its end.
        if (!p->fDone) return r;
        rpc_reply rep;
        EXPECT_TRUE(decode_reply(p->rec.data() + 4, p->rec.size() - 4, rep));
        EXPECT_EQ(rep.accept, acSuccess);
        EXPECT_TRUE(xdr_decode(rep.results, r)) << "results do not decode";
        views.push_back(p);  // results may point into the record
        return r;
    }

    template <class R, class M>
    R call(rpc_session& s, uint32_t proc, M& args) {
        return finish<R>(start(s, proc, args));
    }

    // For links that are expected to succeed. A test that wants create_link to fail calls the
    // procedure directly, since this helper records any error as a failure.
    int32_t link(rpc_session& s, const std::string& name, bool lock = false, uint32_t ms = 0) {
        create_link_parms p;
        p.lockDevice = lock;
        p.lock_timeout = ms;
        p.device = byte_view{reinterpret_cast<const uint8_t*>(name.data()), name.size()};
        const create_link_resp r = call<create_link_resp>(s, proc_create_link, p);
        EXPECT_EQ(r.error, vxeNone) << name;
        return r.lid;
    }
    // Sends no flags, so ms travels without flagWaitLock and a held lock is refused at once. To
    // wait for a lock, a test builds device_lock_parms itself.
    int32_t lock(rpc_session& s, int32_t lid, uint32_t ms = 0) {
        device_lock_parms p{lid, 0, ms};
        return call<device_error>(s, proc_device_lock, p).error;
    }
    int32_t unlock(rpc_session& s, int32_t lid) {
        device_link p{lid};
        return call<device_error>(s, proc_device_unlock, p).error;
    }
    // Returns only the error, not the byte count. By default the last byte carries END and the
    // call does not wait for a lock; lock_ms has an effect only if flags contains flagWaitLock.
    int32_t write(rpc_session& s, int32_t lid, const std::string& text, uint32_t flags = flagEnd,
                  uint32_t lock_ms = 0) {
        device_write_parms p;
        p.lid = lid;
        p.io_timeout = 1000;
        p.lock_timeout = lock_ms;
        p.flags = flags;
        p.data = byte_view{reinterpret_cast<const uint8_t*>(text.data()), text.size()};
        return call<device_write_resp>(s, proc_device_write, p).error;
    }
    // term counts only when flags contains flagTermChar: with the defaults a reply ending in a
    // newline reports reasonEnd alone. The returned data points into the reply record, which views
    // keeps alive.
    device_read_resp read(rpc_session& s, int32_t lid, uint32_t size, uint32_t flags = 0, char term = '\n') {
        // The fields run link, request size, io_timeout, lock_timeout, flags, termination
        // character. device_generic_parms puts its flags and lock timeout ahead of the I/O timeout
        // instead, so the numbers cannot be carried over by position.
        device_read_parms p{lid, size, 1000, 0, flags, static_cast<uint8_t>(term)};
        return call<device_read_resp>(s, proc_device_read, p);
    }

    sim_bench bench;
    asio::io_context io;
    loop_relay relay{io, 1};  // not run: bus work runs where it is asked for
    gateway_config cfg;
    kept_connector conn;
    std::unique_ptr<vxi_gateway> gw;
    // Two client connections from the same address. Links belong to the connection that made them,
    // so a lid from A is a bad link on B.
    std::shared_ptr<rpc_session> A, B;
    uint32_t xid = 1;
    // Replies already decoded, held until the test ends. A response may contain views into its
    // record, so dropping one early would leave strings such as a read's data pointing at freed
    // memory.
    std::vector<std::shared_ptr<pending>> views;
};

TEST_F(Handler, LinksStartAtOneAndNamesFailWithThree) {
    create_link_parms p;
    const std::string name = "gpib0,12";
    p.device = byte_view{reinterpret_cast<const uint8_t*>(name.data()), name.size()};
    const create_link_resp r = call<create_link_resp>(*A, proc_create_link, p);
    EXPECT_EQ(r.error, vxeNone);
    // A new gateway counts link ids from 1, and the fixture builds a new one for each test, so the
    // exact value can be expected.
    EXPECT_EQ(r.lid, 1);
    EXPECT_EQ(r.abortPort, 4321u);
    EXPECT_EQ(r.maxRecvSize, 4096u);
    // One name per way to fail: a board that is not configured, an address past 30, an address
    // that is not a number, and two interface names other than gpib.
    for (const char* bad : {"gpib1,12", "gpib0,31", "gpib0,x", "inst0", "vxi0,1"}) {
        SCOPED_TRACE(bad);
        const std::string n = bad;
        p.device = byte_view{reinterpret_cast<const uint8_t*>(n.data()), n.size()};
        EXPECT_EQ(call<create_link_resp>(*A, proc_create_link, p).error, vxeNotAccessible);
    }
}

TEST_F(Handler, LinksPerConnectionAreLimited) {
    // Uses up A's allowance of four. The fifth create_link on A must then fail while the same
    // request on B succeeds, which shows the limit is counted per connection and not for the whole
    // gateway.
    for (uint32_t i = 0; i < cfg.cLinksPerConnMax; ++i) link(*A, "gpib0,12");
    create_link_parms p;
    const std::string name = "gpib0,12";
    p.device = byte_view{reinterpret_cast<const uint8_t*>(name.data()), name.size()};
    EXPECT_EQ(call<create_link_resp>(*A, proc_create_link, p).error, vxeNoResources);
    EXPECT_EQ(call<create_link_resp>(*B, proc_create_link, p).error, vxeNone) << "another connection has its own";
}

TEST_F(Handler, LockRules) {
    // Each row: who locks first (a link of A), then what B's link gets.
    struct row {
        const char* name;
        const char* held;    // A's link, locked first
        const char* other;   // B's link
        const char* op;      // what B tries
        int32_t want;
    };
    // Locks on the board and on its devices exclude each other in both directions: holding gpib0
    // refuses gpib0,13, and holding gpib0,12 refuses a lock on gpib0. Device locks compare the
    // full address, so 12 and 12 with secondary address 1 do not clash.
    const row rows[] = {
        {"a device lock is exclusive", "gpib0,12", "gpib0,12", "lock", vxeLocked},
        {"it holds the device against writes", "gpib0,12", "gpib0,12", "write", vxeLocked},
        {"it leaves other devices free", "gpib0,12", "gpib0,13", "lock", vxeNone},
        {"a secondary address is another device", "gpib0,12", "gpib0,12,1", "lock", vxeNone},
        {"the interface lock holds every device", "gpib0", "gpib0,13", "write", vxeLocked},
        {"and their locks", "gpib0", "gpib0,13", "lock", vxeLocked},
        {"the board is not locked while a device is", "gpib0,12", "gpib0", "lock", vxeLocked},
        {"unlock with no lock held", "gpib0,12", "gpib0,13", "unlock", vxeNoLock},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // New connections per row, so no link or lock is inherited from the row before. What does
        // carry over is who is addressed on the bus, since the bench is shared by the rows.
        A = open("a");
        B = open("b");
        const int32_t a = link(*A, r.held);
        const int32_t b = link(*B, r.other);
        ASSERT_EQ(lock(*A, a), vxeNone);
        const std::string op = r.op;
        // Matches no result in the table, so a misspelt op, which runs none of the three branches,
        // fails the row instead of passing it.
        int32_t got = -1;
        if (op == "lock") got = lock(*B, b, 30);
        if (op == "unlock") got = unlock(*B, b);
        if (op == "write") got = write(*B, b, "*IDN?\n");
        EXPECT_EQ(got, r.want);
        // On the interface link the bytes go to whoever the last rows left
        // addressed, so only the lock's part is certain.
        if (r.held == std::string("gpib0"))
            EXPECT_NE(write(*A, a, "*CLS\n"), vxeLocked) << "the holder acts";
        else
            EXPECT_EQ(write(*A, a, "*CLS\n"), vxeNone) << "the holder acts";
        // Closing drops the row's links and locks. Without it A's lock would still be held when
        // the next row tries to lock the same device.
        A->on_close();
        B->on_close();
    }
}

TEST_F(Handler, WaitLockWaitsAndReleasesComeFromUnlockDestroyAndClose) {
    const int32_t a = link(*A, "gpib0,12");
    const int32_t b = link(*B, "gpib0,12");
    ASSERT_EQ(lock(*A, a), vxeNone);
    // A write with waitlock waits for the unlock, then runs.
    device_write_parms w;
    const std::string text = "*IDN?\n";
    w.lid = b;
    w.io_timeout = 1000;
    w.lock_timeout = 5000;
    w.flags = flagEnd | flagWaitLock;
    w.data = byte_view{reinterpret_cast<const uint8_t*>(text.data()), text.size()};
    // Uses start and not call, because the reply depends on A's unlock further down; waiting for
    // it here would run into finish's deadline.
    auto pw = start(*B, proc_device_write, w);
    io.restart();
    // Gives the waiting write thirty milliseconds of loop time in which it could wrongly complete.
    // Checking fDone straight after start would prove much less.
    io.run_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(pw->fDone) << "it waits while the lock is held";
    ASSERT_EQ(unlock(*A, a), vxeNone);
    EXPECT_EQ(finish<device_write_resp>(pw).error, vxeNone);
    // The instrument's answer shows that the delayed write really reached it, and was not merely
    // reported as done.
    EXPECT_EQ(read(*B, b, 100).data.str(), "GUSIM,MESSAGE INSTRUMENT,0,1.0\n");

    // Destroying the holder's link releases it.
    ASSERT_EQ(lock(*A, a), vxeNone);
    // The same wait again, now for the lock itself. After A's link is destroyed B's pending
    // device_lock is granted, so b is the holder when the next step closes B.
    device_lock_parms lp{b, flagWaitLock, 5000};
    auto pl = start(*B, proc_device_lock, lp);
    device_link dl{a};
    EXPECT_EQ(call<device_error>(*A, proc_destroy_link, dl).error, vxeNone);
    EXPECT_EQ(finish<device_error>(pl).error, vxeNone);

    // A connection that drops releases its locks; create_link with
    // lockDevice then gets the lock.
    B->on_close();
    // This can only succeed if closing B gave up its lock, as lockDevice makes create_link take
    // the lock too. The new link then holds the device against C.
    const int32_t c = link(*A, "gpib0,12", true, 100);
    EXPECT_GT(c, 0);
    create_link_parms cp;
    const std::string name = "gpib0,12";
    cp.lockDevice = true;
    cp.lock_timeout = 20;
    cp.device = byte_view{reinterpret_cast<const uint8_t*>(name.data()), name.size()};
    auto C = open("c");
    const create_link_resp r = call<create_link_resp>(*C, proc_create_link, cp);
    EXPECT_EQ(r.error, vxeLocked) << "a locked device: create_link with lockDevice fails after its timeout";
}

TEST_F(Handler, BadLinkIdsGetFour) {
    const int32_t a = link(*A, "gpib0,12");
    // The id is valid, but only on A's connection. Knowing a number is not enough to use another
    // client's link.
    EXPECT_EQ(write(*B, a, "x"), vxeBadLink) << "another connection's link";
    EXPECT_EQ(write(*A, a + 100, "x"), vxeBadLink);
    // Ids start at 1, so 0 is not handed out and must be refused like an unknown one.
    EXPECT_EQ(unlock(*A, 0), vxeBadLink);
    device_link dl{a};
    EXPECT_EQ(call<device_error>(*A, proc_destroy_link, dl).error, vxeNone);
    // The first destroy removed the id, so a repeat finds nothing and must not report success.
    EXPECT_EQ(call<device_error>(*A, proc_destroy_link, dl).error, vxeBadLink);
}

TEST_F(Handler, ReadsEndOnEndTermCharOrCountAndCapAtMaxRecvSize) {
    const int32_t lb = link(*A, "gpib0,13");  // the loopback instrument
    struct row {
        const char* name;
        std::string sent;
        uint32_t size;
        uint32_t flags;
        char term;
        std::string want;
        int32_t reason;
    };
    // The reasons are bits that can combine: reading 4 of "abcd" reaches the count and sees END,
    // giving both, while 4 of "abcdef" gives the count alone. A reply cut at 4096 by the gateway,
    // when 100000 was asked for, meets no end condition and so has reason 0.
    const row rows[] = {
        {"END on the last byte, terminators kept", "abc\n", 100, 0, 0, "abc\n", reasonEnd},
        {"termination character", "ab;cd", 100, flagTermChar, ';', "ab;", reasonTermChar},
        {"count reached", "abcdef", 4, 0, 0, "abcd", reasonCount},
        {"count and END together", "abcd", 4, 0, 0, "abcd", reasonCount | reasonEnd},
        {"count on the termination character", "ab;cd", 3, flagTermChar, ';', "ab;", reasonCount | reasonTermChar},
        {"END on the termination character", "ab\n", 100, flagTermChar, '\n', "ab\n", reasonEnd | reasonTermChar},
        {"capped at maxRecvSize: no reason, so clients read on", std::string(5000, 'x'), 100000, 0, 0,
         std::string(4096, 'x'), 0},
        {"requestSize of maxRecvSize is count reached", std::string(5000, 'x'), 4096, 0, 0, std::string(4096, 'x'),
         reasonCount},
        {"requestSize 0: nothing, count reached", "abc", 0, 0, 0, "", reasonCount},
        {"requestSize 2^32-1 reads what there is", "abc", 0xFFFFFFFFu, 0, 0, "abc", reasonEnd},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The loopback keeps the message written after RECEIVE and says it back after SEND, so the
        // row decides the exact bytes and where END falls.
        ASSERT_EQ(write(*A, lb, "RECEIVE\n"), vxeNone);
        ASSERT_EQ(write(*A, lb, r.sent), vxeNone);
        ASSERT_EQ(write(*A, lb, "SEND\n"), vxeNone);
        const device_read_resp got = read(*A, lb, r.size, r.flags, r.term);
        EXPECT_EQ(got.error, vxeNone);
        EXPECT_EQ(got.data.str(), r.want);
        EXPECT_EQ(got.reason, r.reason);
        // Some rows leave bytes unread, such as "cd" after the termination character in "ab;cd".
        // The clear discards them, so that the next row does not read the rest of this one.
        device_generic_parms g{lb, 0, 0, 1000};
        ASSERT_EQ(call<device_error>(*A, proc_device_clear, g).error, vxeNone);
    }
    const int32_t silent = link(*A, "gpib0,5");
    const device_read_resp t = read(*A, silent, 10);
    EXPECT_EQ(t.error, vxeTimeout) << "a read with nothing to say times out";
    EXPECT_EQ(t.data.n, 0u);
    // The same silent device, but a request for zero bytes is complete before anything is read. It
    // must therefore return count reached instead of waiting for the time-out.
    const device_read_resp z = read(*A, silent, 0);
    EXPECT_EQ(z.error, vxeNone) << "requestSize 0 is no time-out";
    EXPECT_EQ(z.reason, reasonCount);
}

TEST_F(Handler, ATransferThatCannotAddressTheBusReportsNothingMoved) {
    const int32_t board = link(*A, "gpib0");
    const int32_t lb = link(*A, "gpib0,13");
    // Control passed to the multimeter: the gateway can no longer address anyone.
    device_docmd_parms p;
    // Address 9 as one four-byte integer, most significant byte first, to match datasize 4 and
    // network_order true.
    const bytes nine = {0, 0, 0, 9};
    p.lid = board;
    p.io_timeout = 1000;
    p.cmd = cmdPassControl;
    p.network_order = true;
    p.datasize = 4;
    p.data_in = byte_view{nine.data(), nine.size()};
    ASSERT_EQ(call<device_docmd_resp>(*A, proc_device_docmd, p).error, vxeNone);
    const std::string text(6000, 'w');
    device_write_parms w;
    w.lid = lb;
    w.io_timeout = 500;
    w.flags = flagEnd;
    w.data = byte_view{reinterpret_cast<const uint8_t*>(text.data()), text.size()};
    const device_write_resp wr = call<device_write_resp>(*A, proc_device_write, w);
    EXPECT_EQ(wr.error, vxeIo);
    // The count tells the client where to resume. Since no byte got onto the bus it must be 0, not
    // the length that was offered.
    EXPECT_EQ(wr.size, 0u);
    const device_read_resp rd = read(*A, lb, 5000);
    EXPECT_EQ(rd.error, vxeIo);
    EXPECT_EQ(rd.data.n, 0u);
}

TEST_F(Handler, GenericCallsMapOntoTheBus) {
    const int32_t dmm = link(*A, "gpib0,9");
    struct row {
        const char* name;
        uint32_t proc;
    };
    const row rows[] = {{"trigger", proc_device_trigger},
                        {"clear", proc_device_clear},
                        {"remote", proc_device_remote},
                        {"local", proc_device_local}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The fields are link, flags, lock timeout and I/O timeout, the last two in milliseconds.
        device_generic_parms g{dmm, 0, 0, 1000};
        EXPECT_EQ(call<device_error>(*A, r.proc, g).error, vxeNone);
    }
    // Nobody at address 20: the command bytes go out, but no device answers a poll.
    const int32_t none = link(*A, "gpib0,20");
    device_generic_parms g{none, 0, 0, 100};
    // Only demands a failure and leaves its kind open. The 100 ms timeout keeps the wait for an
    // absent device short.
    EXPECT_NE(call<device_readstb_resp>(*A, proc_device_readstb, g).error, vxeNone);
    const int32_t board = link(*A, "gpib0");
    device_generic_parms gi{board, 0, 0, 100};
    // A serial poll reads the status byte of one device, and the interface link names none.
    EXPECT_EQ(call<device_readstb_resp>(*A, proc_device_readstb, gi).error, vxeUnsupported);
    EXPECT_EQ(write(*A, board, "x"), vxeIo) << "data with no listener addressed";
}

// The interface link carries data to and from whatever its command bytes
// addressed, as a controller does: MTA UNL LAD, write; UNL MLA TAD, read.
TEST_F(Handler, InterfaceLinkDataGoesWhereCommandBytesAddressed) {
    // The board sits at address 0, so its talk address is 0x40 and its listen address 0x20. For
    // the instrument at 12 these are 0x4C and 0x2C; 0x3F is unlisten and 0x5F untalk.
    const int32_t board = link(*A, "gpib0");
    auto command = [&](const bytes& in) {
        device_docmd_parms p;
        p.lid = board;
        p.io_timeout = 1000;
        p.cmd = cmdSendCommand;
        p.network_order = true;
        p.datasize = 1;
        p.data_in = byte_view{in.data(), in.size()};
        return call<device_docmd_resp>(*A, proc_device_docmd, p).error;
    };
    ASSERT_EQ(command({0x40, 0x3F, 0x20 + 12}), vxeNone);
    EXPECT_EQ(write(*A, board, "*IDN?\n"), vxeNone);
    // Turns the direction round: clears the talker and the listeners, makes the board listen and
    // makes address 12 talk. Without it the read would find the board still addressed as talker.
    ASSERT_EQ(command({0x5F, 0x3F, 0x20, 0x40 + 12}), vxeNone);
    const device_read_resp r = read(*A, board, 100);
    EXPECT_EQ(r.error, vxeNone);
    EXPECT_EQ(r.reason, reasonEnd);
    EXPECT_EQ(r.data.str(), "GUSIM,MESSAGE INSTRUMENT,0,1.0\n");
    // A termination character ends a read there, the rest stays with the talker.
    ASSERT_EQ(command({0x40, 0x3F, 0x20 + 12}), vxeNone);
    EXPECT_EQ(write(*A, board, "*IDN?\n"), vxeNone);
    ASSERT_EQ(command({0x5F, 0x3F, 0x20, 0x40 + 12}), vxeNone);
    const device_read_resp t = read(*A, board, 100, flagTermChar, ',');
    EXPECT_EQ(t.reason, reasonTermChar);
    EXPECT_EQ(t.data.str(), "GUSIM,");
    // No command bytes are sent between the two reads. The instrument is still the talker, so the
    // second read picks up right after the comma.
    EXPECT_EQ(read(*A, board, 100).data.str(), "MESSAGE INSTRUMENT,0,1.0\n");
}

TEST_F(Handler, DocmdOnTheInterfaceLink) {
    const int32_t board = link(*A, "gpib0");
    const int32_t dev = link(*A, "gpib0,9");
    // size is the width of one element, and net its byte order. The status selector 4 is thus {0,
    // 4} in network order and {4, 0} without it, and the answer comes back in the order the
    // request used.
    auto docmd = [&](int32_t lid, int32_t cmd, const bytes& in, int32_t size, bool net) {
        device_docmd_parms p;
        p.lid = lid;
        p.io_timeout = 1000;
        p.cmd = cmd;
        p.network_order = net;
        p.datasize = size;
        p.data_in = byte_view{in.data(), in.size()};
        const device_docmd_resp r = call<device_docmd_resp>(*A, proc_device_docmd, p);
        return std::make_pair(r.error, bytes(r.data_out.p, r.data_out.p + r.data_out.n));
    };
    struct row {
        const char* name;
        int32_t lid_is_dev;
        int32_t cmd;
        bytes in;
        int32_t size;
        bool net;
        int32_t err;
        bytes out;
    };
    // The order of the rows matters, because they share one board. Asserting REN lets the next row
    // read remote as 1, and the address row reads 0 before address 3 is set and 3 after it.
    const row rows[] = {
        {"send command UNL UNT", 0, cmdSendCommand, {0x3F, 0x5F}, 1, true, vxeNone, {0x3F, 0x5F}},
        {"REN asserted", 0, cmdRenControl, {0, 1}, 2, true, vxeNone, {0, 1}},
        {"bus status: remote", 0, cmdBusStatus, {0, 1}, 2, true, vxeNone, {0, 1}},
        {"bus status: system controller, little-endian", 0, cmdBusStatus, {4, 0}, 2, false, vxeNone, {1, 0}},
        {"bus status: address", 0, cmdBusStatus, {0, 8}, 2, true, vxeNone, {0, 0}},
        {"bus address 3", 0, cmdBusAddress, {0, 0, 0, 3}, 4, true, vxeNone, {0, 0, 0, 3}},
        {"bus status: address 3", 0, cmdBusStatus, {0, 8}, 2, true, vxeNone, {0, 3}},
        {"bus address 31", 0, cmdBusAddress, {0, 0, 0, 31}, 4, true, vxeParameter, {}},
        {"IFC", 0, cmdIfcControl, {}, 0, true, vxeNone, {}},
        {"bus status with a bad selector", 0, cmdBusStatus, {0, 99}, 2, true, vxeParameter, {}},
        {"bus status of the wrong size", 0, cmdBusStatus, {0, 0, 0, 1}, 4, true, vxeParameter, {}},
        {"an unknown command", 0, 0x20005, {}, 0, true, vxeUnsupported, {}},
        {"on a device link", 1, cmdIfcControl, {}, 0, true, vxeUnsupported, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto got = docmd(r.lid_is_dev ? dev : board, r.cmd, r.in, r.size, r.net);
        EXPECT_EQ(got.first, r.err);
        // Output is compared only on success; a failing row's out is left empty and says nothing
        // about the reply's data.
        if (r.err == vxeNone) {
            EXPECT_EQ(got.second, r.out);
        }
    }
}

TEST_F(Handler, AbortEndsOnlyACallInProgressAndOnlyFromTheLinksOwnAddress) {
    const int32_t a = link(*A, "gpib0,12");
    const int32_t lb = link(*B, "gpib0,12");
    // Same address as the one open gives A and B, so this peer counts as the creator of B's link
    // although the abort arrives on a different connection.
    peer_info same;
    same.family = 4;
    same.ab[0] = 127;
    same.ab[3] = 1;
    peer_info other = same;
    other.ab[3] = 2;
    auto ab = gw->open_abort(same);
    auto abOther = gw->open_abort(other);
    device_link p{lb};
    // With no call in progress an abort ends nothing, now or later.
    EXPECT_EQ(finish<device_error>(start(*ab, proc_device_abort, p, progAbort)).error, vxeNone);
    EXPECT_EQ(write(*B, lb, "*CLS\n"), vxeNone) << "a stale abort never fails the next call";

    // A call in progress (a write waiting for A's lock) ends with 23, but
    // only when the abort comes from the address that created the link.
    ASSERT_EQ(lock(*A, a), vxeNone);
    const std::string text = "*IDN?\n";
    device_write_parms w;
    w.lid = lb;
    w.io_timeout = 1000;
    w.lock_timeout = 5000;
    w.flags = flagEnd | flagWaitLock;
    w.data = byte_view{reinterpret_cast<const uint8_t*>(text.data()), text.size()};
    auto pw = start(*B, proc_device_write, w);
    // Refused as a bad link, the same answer as for an id that does not exist. The loop is then
    // run for a while to show that B's write was left waiting.
    EXPECT_EQ(finish<device_error>(start(*abOther, proc_device_abort, p, progAbort)).error, vxeBadLink)
        << "another address's abort";
    io.restart();
    io.run_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(pw->fDone) << "the call still waits";
    EXPECT_EQ(finish<device_error>(start(*ab, proc_device_abort, p, progAbort)).error, vxeNone);
    // The write ends through the abort while A still holds the lock, so the result cannot come
    // from the lock having become free.
    EXPECT_EQ(finish<device_write_resp>(pw).error, vxeAbort);
    ASSERT_EQ(unlock(*A, a), vxeNone);
    EXPECT_EQ(write(*B, lb, "*CLS\n"), vxeNone) << "an abort ends one call";
    device_link bad{lb + 50};
    EXPECT_EQ(finish<device_error>(start(*ab, proc_device_abort, bad, progAbort)).error, vxeBadLink);
}

TEST_F(Handler, TheWaitlockFlagAloneMakesACallWaitForALock) {
    const int32_t a = link(*A, "gpib0,12");
    const int32_t b = link(*B, "gpib0,12");
    ASSERT_EQ(lock(*A, a), vxeNone);
    // Each row: a call of B's on the locked device with a long lock_timeout.
    struct row {
        const char* name;
        uint32_t proc;
        uint32_t flags;
    };
    const row rows[] = {
        {"device_lock", proc_device_lock, 0},
        {"device_write", proc_device_write, flagEnd},
        {"device_read", proc_device_read, 0},
        {"device_readstb", proc_device_readstb, 0},
        {"device_trigger", proc_device_trigger, 0},
        {"device_clear", proc_device_clear, 0},
        {"device_remote", proc_device_remote, 0},
        {"device_local", proc_device_local, 0},
    };
    const std::string text = "*IDN?\n";
    for (const row& r : rows) {
        for (bool fWait : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (fWait ? " with waitlock" : " without waitlock"));
            const uint32_t flags = r.flags | (fWait ? flagWaitLock : 0);
            // The timeouts are chosen so that either mistake shows. Without the flag a call that
            // waited anyway would take 10 s, far past the 1000 ms bound; with it, a call that did
            // not wait would return well before 150 ms.
            const uint32_t ms = fWait ? 150 : 10000;
            std::shared_ptr<pending> pc;
            if (r.proc == proc_device_lock) {
                device_lock_parms lp{b, flags, ms};
                pc = start(*B, r.proc, lp);
            } else if (r.proc == proc_device_write) {
                device_write_parms w;
                w.lid = b;
                w.io_timeout = 1000;
                w.lock_timeout = ms;
                w.flags = flags;
                w.data = byte_view{reinterpret_cast<const uint8_t*>(text.data()), text.size()};
                pc = start(*B, r.proc, w);
            } else if (r.proc == proc_device_read) {
                device_read_parms rp{b, 100, 1000, ms, flags, 0};
                pc = start(*B, r.proc, rp);
            } else {
                // One layout serves readstb, trigger, clear, remote and local, so the remaining
                // rows differ only in the procedure number.
                device_generic_parms g{b, flags, ms, 1000};
                pc = start(*B, r.proc, g);
            }
            // Taken after start, so a little of the wait may already have passed. The lower bound
            // of 140 against a timeout of 150 leaves room for that.
            const auto t0 = std::chrono::steady_clock::now();
            int32_t err = -1;
            // The result type must follow the procedure: decoding a write, read or status reply as
            // a plain device_error would not match its fields.
            if (r.proc == proc_device_write) err = finish<device_write_resp>(pc).error;
            else if (r.proc == proc_device_read) err = finish<device_read_resp>(pc).error;
            else if (r.proc == proc_device_readstb) err = finish<device_readstb_resp>(pc).error;
            else err = finish<device_error>(pc).error;
            EXPECT_EQ(err, vxeLocked);
            const auto ms_taken =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
            if (fWait) {
                EXPECT_GE(ms_taken, 140) << "it waited its lock_timeout";
            } else {
                EXPECT_LT(ms_taken, 1000) << "no flag: error 11 at once, whatever lock_timeout says";
            }
        }
    }
}

TEST_F(Handler, TheInterfaceLinkRespectsOtherClientsDeviceLocks) {
    // B holds a device, not the board. What A does on the interface link could still reach that
    // device, since these operations act on the bus as a whole.
    const int32_t held = link(*B, "gpib0,12");
    const int32_t board = link(*A, "gpib0");
    ASSERT_EQ(lock(*B, held), vxeNone);
    auto docmd = [&](int32_t cmd, const bytes& in, int32_t size) {
        device_docmd_parms p;
        p.lid = board;
        p.io_timeout = 1000;
        p.cmd = cmd;
        p.network_order = true;
        p.datasize = size;
        p.data_in = byte_view{in.data(), in.size()};
        return call<device_docmd_resp>(*A, proc_device_docmd, p).error;
    };
    auto generic = [&](uint32_t proc) {
        device_generic_parms g{board, 0, 0, 1000};
        return call<device_error>(*A, proc, g).error;
    };
    struct row {
        const char* name;
        std::function<int32_t()> op;
        int32_t want;
    };
    // In the command row 0x3F unlistens, 0x2C makes address 12 listen and 0x04 clears the selected
    // device, so A would clear B's instrument without naming it as a link. Bus status changes
    // nothing on the bus and is allowed.
    const row rows[] = {
        {"DCL by device_clear", [&] { return generic(proc_device_clear); }, vxeLocked},
        {"REN off by device_local", [&] { return generic(proc_device_local); }, vxeLocked},
        {"REN on by device_remote", [&] { return generic(proc_device_remote); }, vxeLocked},
        {"command bytes UNL LAD 12 SDC", [&] { return docmd(cmdSendCommand, {0x3F, 0x2C, 0x04}, 3); }, vxeLocked},
        {"REN control", [&] { return docmd(cmdRenControl, {0, 0}, 2); }, vxeLocked},
        {"ATN control", [&] { return docmd(cmdAtnControl, {0, 1}, 2); }, vxeLocked},
        {"IFC", [&] { return docmd(cmdIfcControl, {}, 0); }, vxeLocked},
        {"pass control", [&] { return docmd(cmdPassControl, {0, 0, 0, 9}, 4); }, vxeLocked},
        {"bus status only reads", [&] { return docmd(cmdBusStatus, {0, 1}, 2); }, vxeNone},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.op(), r.want);
    }
    // The holder's device is untouched: its next query answers.
    ASSERT_EQ(write(*B, held, "*IDN?\n"), vxeNone);
    EXPECT_EQ(read(*B, held, 100).data.str(), "GUSIM,MESSAGE INSTRUMENT,0,1.0\n");
    ASSERT_EQ(unlock(*B, held), vxeNone);
    // Repeats the first row after the unlock. It shows that the refusals came from B's lock and
    // not from the interface link being unable to send the clear.
    EXPECT_EQ(generic(proc_device_clear), vxeNone) << "with the lock gone, DCL goes out";
}

TEST_F(Handler, AFailedOperationLeavesTheBusIdleForTheNextJob) {
    // Each row fails a call that addresses devices; the next queries of the
    // generic instrument and the multimeter's status must be exact.
    const int32_t none = link(*A, "gpib0,20");   // nobody there
    const int32_t silent = link(*A, "gpib0,5");  // listens, never talks
    const int32_t gen = link(*A, "gpib0,12");
    const int32_t dmm = link(*A, "gpib0,9");
    struct row {
        const char* name;
        std::function<int32_t()> op;
        bool fFails;  // whether the call itself fails here
    };
    auto generic = [&](uint32_t proc) {
        // proc is captured by value because the inner function runs later, from the rows, when the
        // parameter of the outer one is gone. The link variables outlive the loop and are taken by
        // reference.
        return [&, proc] {
            device_generic_parms g{none, 0, 0, 100};
            return proc == proc_device_readstb ? call<device_readstb_resp>(*A, proc, g).error
                                               : call<device_error>(*A, proc, g).error;
        };
    };
    const row rows[] = {
        {"device_readstb of an empty address", generic(proc_device_readstb), true},
        {"device_write to an empty address", [&] { return write(*A, none, "*IDN?\n"); }, true},
        {"device_read of an empty address",
         [&] {
             device_read_parms p{none, 10, 100, 0, 0, 0};
             return call<device_read_resp>(*A, proc_device_read, p).error;
         },
         true},
        {"device_read of a silent device",
         [&] {
             device_read_parms p{silent, 10, 100, 0, 0, 0};
             return call<device_read_resp>(*A, proc_device_read, p).error;
         },
         true},
        // Their command bytes go out with nobody there to fail them.
        {"device_trigger of an empty address", generic(proc_device_trigger), false},
        {"device_clear of an empty address", generic(proc_device_clear), false},
        {"device_remote of an empty address", generic(proc_device_remote), false},
        {"device_local of an empty address", generic(proc_device_local), false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.op() != vxeNone, r.fFails);
        // The first query would show a talker or listener left over from the failed call, as wrong
        // bytes or an error. The second shows that a normal exchange after it also ends in order.
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(write(*A, gen, "*IDN?\n"), vxeNone);
            const device_read_resp got = read(*A, gen, 100);
            EXPECT_EQ(got.error, vxeNone);
            EXPECT_EQ(got.data.str(), "GUSIM,MESSAGE INSTRUMENT,0,1.0\n");
            EXPECT_EQ(got.reason, reasonEnd);
        }
        device_generic_parms g{dmm, 0, 0, 1000};
        EXPECT_EQ(call<device_readstb_resp>(*A, proc_device_readstb, g).error, vxeNone);
    }
}

TEST_F(Handler, SrqGoesToEveryEnabledLinkOfTheBoard) {
    const int32_t dmm = link(*A, "gpib0,9");
    const int32_t gen = link(*A, "gpib0,12");
    const int32_t other = link(*B, "gpib0,12");
    device_remote_func f{0x7F000001, 5555, progIntr, versVxi11, 0};
    ASSERT_EQ(call<device_error>(*A, proc_create_intr_chan, f).error, vxeNone);
    EXPECT_EQ(conn.port, 5555);
    EXPECT_EQ(call<device_error>(*A, proc_create_intr_chan, f).error, vxeChannelExists);
    device_remote_func away{0x0A000001, 5555, progIntr, versVxi11, 0};
    EXPECT_EQ(call<device_error>(*B, proc_create_intr_chan, away).error, vxeParameter)
        << "no callbacks to another host";
    for (int32_t lid : {dmm, gen}) {
        device_enable_srq_parms e;
        e.lid = lid;
        e.enable = true;
        // The handle is the client's own tag and comes back in the SRQ call. With the id in it,
        // such as "h1" for link 1, the checks below can tell the two calls apart.
        const std::string h = "h" + std::to_string(lid);
        bytes hb(h.begin(), h.end());
        e.handle = byte_view{hb.data(), hb.size()};
        ASSERT_EQ(call<device_error>(*A, proc_device_enable_srq, e).error, vxeNone);
    }
    (void)other;
    // Fast readings, service requested when one is ready.
    ASSERT_EQ(write(*A, dmm, "S3M0Q1X\n"), vxeNone);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The bus reports SRQ on its own time, so the loop is turned until two calls have come. B's
    // link on the same board has not enabled SRQ and must add none.
    while (conn.ch->sent.size() < 2 && std::chrono::steady_clock::now() < until) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(conn.ch->sent.size(), 2u) << "one call per enabled link";
    for (std::size_t i = 0; i < 2; ++i) {
        rpc_call c;
        const bytes& rec = conn.ch->sent[i];
        ASSERT_EQ(decode_call(rec.data() + 4, rec.size() - 4, c), call_check::call);
        EXPECT_EQ(c.proc, proc_device_intr_srq);
        device_srq_parms sp;
        ASSERT_TRUE(xdr_decode(c.args, sp));
        // The calls come in the order dmm, gen, which is the order in which the links were made
        // and enabled.
        EXPECT_EQ(sp.handle.str(), "h" + std::to_string(i == 0 ? dmm : gen));
    }
    // Not again while it stays asserted; the poll answers it.
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(conn.ch->sent.size(), 2u) << "SRQ still asserted is not a new request";
    device_generic_parms g{dmm, 0, 0, 1000};
    // Bit 0x40 of a serial poll byte says that this device requested service, so the poll both
    // finds the source and answers the request.
    EXPECT_EQ(call<device_readstb_resp>(*A, proc_device_readstb, g).stb & 0x41, 0x41);
    // Disabling with an empty handle is accepted.
    device_enable_srq_parms off;
    off.lid = gen;
    EXPECT_EQ(call<device_error>(*A, proc_device_enable_srq, off).error, vxeNone);
}

TEST(LinkIds, WrapWithoutOverflowAndSkipIdsInUse) {
    struct row {
        const char* name;
        // Unsigned, so that stepping past 0x7FFFFFFF, the largest id a signed lid can hold, is
        // well defined and the wrap can be tested for.
        uint32_t next;
        std::set<int32_t> used;
        std::vector<int32_t> want;
    };
    // In the third row the counter hands out 0x7FFFFFFF, wraps to 1, passes over 1 and 2 because
    // they are in use, and gives 3 and then 4.
    const row rows[] = {
        {"from 1", 1, {}, {1, 2, 3}},
        {"the last id, then 1 again", 0x7FFFFFFE, {}, {0x7FFFFFFE, 0x7FFFFFFF, 1}},
        {"a live link's id is skipped after the wrap", 0x7FFFFFFF, {1, 2}, {0x7FFFFFFF, 3, 4}},
        {"a counter past the range starts at 1", 0x80000000u, {}, {1, 2}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // next_link_id advances the counter it is given, so it gets a copy. The used set stays as
        // it is, and new ids differ because the counter moves on.
        uint32_t next = r.next;
        std::vector<int32_t> got;
        for (std::size_t i = 0; i < r.want.size(); ++i)
            got.push_back(next_link_id(next, [&r](int32_t lid) { return r.used.count(lid) != 0; }));
        EXPECT_EQ(got, r.want);
    }
}

TEST_F(Handler, ClientTextInTheLogCannotForgeLinesOrDriveTheTerminal) {
    std::ostringstream log;
    // std::cerr writes into the local stream from here on. The old buffer has to be put back
    // before log goes out of scope, so nothing between the two swaps may return early.
    std::streambuf* old = std::cerr.rdbuf(log.rdbuf());
    // The name carries a line break followed by what looks like a log line of the gateway's own,
    // then a terminal sequence that clears the screen, and a bell.
    const std::string name = "gpib9,1\ngpib-gateway: 10.0.0.1: refused, outside every --allow range\x1b[2J\a";
    create_link_parms p;
    p.device = byte_view{reinterpret_cast<const uint8_t*>(name.data()), name.size()};
    const create_link_resp r = call<create_link_resp>(*A, proc_create_link, p);
    std::cerr.rdbuf(old);
    EXPECT_EQ(r.error, vxeNotAccessible);
    const std::string text = log.str();
    // The one newline is the end of the gateway's log line; the one inside the name must appear as
    // the four characters \x0a.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one line: " << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\a'), std::string::npos);
    EXPECT_NE(text.find("gpib9,1\\x0agpib-gateway"), std::string::npos) << text;
    // Delete, a byte above 0x7F and a tab are escaped as two hex digits too, while the printable
    // letters around them pass unchanged.
    EXPECT_EQ(log_escaped(std::string("a\x7f\xff\tb")), "a\\x7f\\xff\\x09b");
}
}  // namespace
