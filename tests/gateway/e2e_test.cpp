// gpib-gateway end to end: the program serving k:lab on loopback, reached by
// the project's own client over real sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/gateway_process.h"
#include "support/run_program.h"
#include "rpc.h"
#include "sim_generic.h"
#include "vxi11.h"
#include "vxi11_client.h"

namespace {
// The tests dial this address. ipLoopback below is the same address as a number, 0x7F being 127,
// because create_intr_chan takes it in that form.
const char* const szHost = "127.0.0.1";
constexpr uint32_t ipLoopback = 0x7F000001;

// One gateway process serves the whole suite, while gtest builds a new fixture, and so a new
// connection c, for each test. Instrument settings and unfinished messages on the bench therefore
// carry over from one test to the next, and a test that depends on a device's state clears it
// first.
class Gateway : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!gateway_process::fSupported) return;
        gw = new gateway_process;
        // A failed start is recorded without leaving gw null, so TearDownTestSuite still stops and
        // deletes the process object. SetUp then checks the core port before a test uses it.
        if (!gw->start({"--portmap-port", "any", "--board", "0=k:lab", "--inst0", "gpib0,12"})) {
            ADD_FAILURE() << "no ready line; got: " << gw->ready;
        }
    }
    static void TearDownTestSuite() {
        // gw stays null where processes are unsupported, and there is nothing to stop then.
        if (!gw) return;
        EXPECT_TRUE(gw->stop()) << "it stops on SIGTERM";
        EXPECT_EQ(gw->rc, 0);
        delete gw;
        gw = nullptr;
    }
    void SetUp() override {
        if (!gateway_process::fSupported)
            GTEST_SKIP() << "this host runs no POSIX processes; the Wine run of gpib-gateway.exe is its own test";
        // The port is checked to be positive before it is narrowed to uint16_t. The null test
        // comes first because gw is dereferenced in the same expression.
        ASSERT_TRUE(gw && gw->core > 0);
        ASSERT_TRUE(c.connect(szHost, static_cast<uint16_t>(gw->core))) << c.error();
    }
    // A refused link is a non-fatal failure and the id is returned anyway, so the calling test
    // goes on and its later calls may fail as well.
    int32_t link(vxi11_client& cl, const std::string& name) {
        const auto r = cl.create_link(name);
        EXPECT_EQ(r.error, vxeNone) << name << " " << cl.error();
        return r.lid;
    }
    static gateway_process* gw;
    vxi11_client c;
};
gateway_process* Gateway::gw = nullptr;

TEST_F(Gateway, ReadyLineNamesEveryPortAndThePortmapperFindsTheCore) {
    EXPECT_GT(gw->portmap, 0) << gw->ready;
    vxi11_client pm;
    // This client is given only the portmapper's port. It has to learn the core port by asking,
    // which the next check compares with the port from the ready line.
    ASSERT_TRUE(pm.connect_portmap(szHost, static_cast<uint16_t>(gw->portmap))) << pm.error();
    EXPECT_EQ(pm.port(), gw->core);
    // The name inst0 was tied to gpib0,12 by --inst0 when the suite started, so the identification
    // below is that of the instrument at address 12.
    const auto l = pm.create_link("inst0");
    ASSERT_EQ(l.error, vxeNone);
    EXPECT_EQ(l.abortPort, gw->abort);
    EXPECT_EQ(pm.write(l.lid, "*IDN?\n").error, vxeNone);
    const auto r = pm.read(l.lid, 1000);
    EXPECT_EQ(r.error, vxeNone);
    EXPECT_EQ(r.data, "GUSIM,MESSAGE INSTRUMENT,0,1.0\n");
    // Only the END bit is compared, so other reason bits may be set beside it.
    EXPECT_EQ(r.reason & reasonEnd, reasonEnd);
}

// The calls build on one another: the links come first, the lock precedes its unlocks, the channel
// is created before it is destroyed, and the dmm link is destroyed only once nothing more needs
// it.
TEST_F(Gateway, EveryCoreProcedure) {
    const int32_t dmm = link(c, "gpib0,9");
    // A name without a device address links to the board itself, which the docmd calls below need.
    const int32_t board = link(c, "GPIB0");
    EXPECT_GE(dmm, 1);
    const auto w = c.write(dmm, "F0R0S2M0X\n");
    EXPECT_EQ(w.error, vxeNone);
    // F0, R0, S2, M0 and X make nine characters and the newline is the tenth.
    EXPECT_EQ(w.size, 10u);
    const auto r = c.read(dmm, 256, 5000);
    EXPECT_EQ(r.error, vxeNone);
    EXPECT_EQ(r.data.substr(0, 4), "NVDC") << r.data;
    EXPECT_EQ(r.reason, reasonEnd);
    const auto stb = c.readstb(dmm);
    EXPECT_EQ(stb.error, vxeNone);
    // These four procedures share one call form and differ only in the procedure number.
    for (uint32_t proc : {proc_device_trigger, proc_device_clear, proc_device_remote, proc_device_local}) {
        SCOPED_TRACE(proc);
        EXPECT_EQ(c.generic(proc, dmm), vxeNone);
    }
    EXPECT_EQ(c.lock(dmm, 0, 0), vxeNone);
    EXPECT_EQ(c.unlock(dmm), vxeNone);
    // The first unlock released the lock, so the second finds none held and must say so.
    EXPECT_EQ(c.unlock(dmm), vxeNoLock);
    EXPECT_EQ(c.enable_srq(dmm, true, "abc"), vxeNone);
    EXPECT_EQ(c.enable_srq(dmm, false, ""), vxeNone);
    // The explicit length is needed because the data begins with a zero byte: built from the bare
    // literal, the string would be empty. The two bytes are the number 4, high byte first, and the
    // reply is compared in the same form.
    const auto st = c.docmd(board, cmdBusStatus, std::string("\0\4", 2), 2);
    EXPECT_EQ(st.error, vxeNone);
    EXPECT_EQ(st.data, std::string("\0\1", 2)) << "the gateway is system controller";
    EXPECT_EQ(c.docmd(board, cmdIfcControl, "", 0).error, vxeNone);
    EXPECT_EQ(c.docmd(board, 0x12345, "", 0).error, vxeUnsupported);
    intr_listener il;
    EXPECT_EQ(c.create_intr_chan(ipLoopback, il.port()), vxeNone);
    EXPECT_EQ(c.destroy_intr_chan(), vxeNone);
    // The channel is already gone after the first destroy, so a repeat is an error and not a
    // silent success.
    EXPECT_EQ(c.destroy_intr_chan(), vxeNoChannel);
    EXPECT_EQ(c.destroy_link(dmm), vxeNone);
    // The id is dead once its link is destroyed, even though the connection that created it is
    // still open.
    EXPECT_EQ(c.write(dmm, "x").error, vxeBadLink);
    // Primary addresses on the bus run from 0 to 30, so 31 names no device. The next line fails
    // for another reason: the gateway was started with board 0 only.
    EXPECT_EQ(c.create_link("gpib0,31").error, vxeNotAccessible);
    EXPECT_EQ(c.create_link("gpib7,1").error, vxeNotAccessible);
}

TEST_F(Gateway, SilentDeviceTimesOutAndTheAbortChannelEndsATransfer) {
    const int32_t silent = link(c, "gpib0,5");
    const auto t = c.read(silent, 100, 500);
    EXPECT_EQ(t.error, vxeTimeout);
    const int32_t lb = link(c, "gpib0,13");
    // With no call in progress an abort ends nothing: a stale one never
    // fails the next call.
    EXPECT_EQ(vxi11_abort(szHost, static_cast<uint16_t>(gw->abort), lb), vxeNone);
    // The abort just sent found no call to end, and this write shows that it was not kept for the
    // next one.
    EXPECT_EQ(c.write(lb, "RECEIVE\n").error, vxeNone);
    // A call in progress, a write waiting for another client's lock, ends with 23.
    vxi11_client holder;
    ASSERT_TRUE(holder.connect(szHost, static_cast<uint16_t>(gw->core)));
    const int32_t hl = link(holder, "gpib0,13");
    // The holder's lock on the same device is what makes the write below wait.
    ASSERT_EQ(holder.lock(hl, 0, 0), vxeNone);
    // Aborts until the write ends: one sent before the write waits ends nothing.
    std::atomic<bool> fEnded{false};
    std::thread aborter([&] {
        // Up to 40 rounds of 100 ms give about four seconds of aborts, less than the write's
        // five-second wait for the lock. The flag is atomic because the main thread sets it while
        // this one reads it.
        for (int i = 0; i < 40 && !fEnded; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!fEnded) {
                EXPECT_EQ(vxi11_abort(szHost, static_cast<uint16_t>(gw->abort), lb), vxeNone);
            }
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    // From the thread's start to its join the checks are EXPECT, not ASSERT: a fatal failure would
    // return and destroy a joinable std::thread, which terminates the program.
    EXPECT_EQ(c.write(lb, "SEND\n", flagEnd | flagWaitLock, 2000, 5000).error, vxeAbort);
    fEnded = true;
    // Without an abort the write would give up on the lock only after 5000 ms, so ending within
    // four seconds tells the two outcomes apart.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4)) << "ended by the abort, not its wait";
    aborter.join();
    EXPECT_EQ(holder.unlock(hl), vxeNone);
    // The RECEIVE sent above was never followed by its SEND, so the shared instrument is cleared
    // before another test uses it.
    EXPECT_EQ(c.generic(proc_device_clear, lb), vxeNone);
    EXPECT_EQ(vxi11_abort(szHost, static_cast<uint16_t>(gw->abort), 9999), vxeBadLink);
}

TEST_F(Gateway, LoopbackAndLargeBlocksAreExact) {
    const int32_t lb = link(c, "gpib0,13");
    // The bench is shared by the tests: start from a cleared instrument.
    ASSERT_EQ(c.generic(proc_device_clear, lb), vxeNone);
    std::string data(100000, '\0');
    // The step 7 is odd, so the pattern passes through all 256 byte values before it repeats. Zero
    // bytes and newlines are among them: i = 1 gives 10, a newline in the middle of the data that
    // must not end the message.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    ASSERT_EQ(c.write(lb, "RECEIVE\n").error, vxeNone);
    EXPECT_EQ(c.write(lb, data).size, data.size());
    ASSERT_EQ(c.write(lb, "SEND\n").error, vxeNone);
    std::string got;
    // At 65536 bytes a read, 100000 bytes take at least two reads, such as 65536 and 34464. The
    // bound of ten keeps a reply without END from looping on.
    for (int i = 0; i < 10 && got.size() < data.size(); ++i) {
        const auto r = c.read(lb, 65536);
        ASSERT_EQ(r.error, vxeNone);
        got += r.data;
        if (r.reason & reasonEnd) break;
    }
    // The strings are compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not
    // 100000 bytes of data.
    EXPECT_TRUE(got == data) << "loopback of " << data.size() << " bytes, got " << got.size();

    const int32_t gen = link(c, "gpib0,12");
    ASSERT_EQ(c.write(gen, "BLOCK? 1048576\n").error, vxeNone);
    std::string block;
    for (int i = 0; i < 10; ++i) {
        const auto r = c.read(gen, 1u << 20);
        ASSERT_EQ(r.error, vxeNone);
        block += r.data;
        if (r.reason & reasonEnd) break;
    }
    // The reply is a definite length block: '#', the digit 7, the seven digits of 1048576, the
    // data and a newline, 1048586 bytes in all. That is ten more than one read asks for, so at
    // least two reads are needed.
    ASSERT_EQ(block.size(), 2 + 7 + 1048576 + 1u);
    EXPECT_EQ(block.substr(0, 9), "#71048576");
    bool fIntact = true;
    // The header takes nine bytes, so data byte i stands at 9 + i and must equal i modulo 256. One
    // flag gathers the result instead of a million separate checks.
    for (std::size_t i = 0; i < 1048576; ++i) fIntact = fIntact && static_cast<uint8_t>(block[9 + i]) == (i & 0xFF);
    EXPECT_TRUE(fIntact);
}

TEST_F(Gateway, SrqComesThroughTheInterruptChannel) {
    // The listener must exist before the channel is created, because the gateway is told its port.
    intr_listener il;
    const int32_t dmm = link(c, "gpib0,9");
    ASSERT_EQ(c.generic(proc_device_clear, dmm), vxeNone);
    ASSERT_EQ(c.create_intr_chan(ipLoopback, il.port()), vxeNone);
    // The handle given here is what the interrupt call brings back, which is how a client with
    // several links tells whose request it was.
    ASSERT_EQ(c.enable_srq(dmm, true, "dmm-9"), vxeNone);
    // Fast readings, and a service request when one is ready.
    ASSERT_EQ(c.write(dmm, "S3M0Q1X\n").error, vxeNone);
    std::string handle;
    ASSERT_TRUE(il.wait_srq(handle, std::chrono::seconds(5))) << "no device_intr_srq";
    EXPECT_EQ(handle, "dmm-9");
    const auto stb = c.readstb(dmm);
    EXPECT_EQ(stb.error, vxeNone);
    // 0x40 is the request service bit, which a serial poll clears in the device as it reads it.
    // Finding it still set means that nobody polled between the request and this call.
    EXPECT_EQ(stb.stb & 0x41, 0x41) << "the status byte is the client's to read: the gateway did not poll";
    // Both the link's reporting and the instrument's own requests are turned off again, since the
    // bench serves the other tests too.
    EXPECT_EQ(c.enable_srq(dmm, false, ""), vxeNone);
    EXPECT_EQ(c.write(dmm, "Q0X\n").error, vxeNone);
}

TEST_F(Gateway, MalformedInputGetsTheProtocolsAnswer) {
    const int32_t gen = link(c, "gpib0,12");
    // Builds a framed call with id 77 by hand, so that each header field can be wrong on its own.
    // After the procedure number come four zero words: empty credentials and an empty verifier,
    // each a flavor and a length.
    auto raw_call = [](uint32_t rpcvers, uint32_t prog, uint32_t vers, uint32_t proc, const std::vector<uint8_t>& a) {
        std::vector<uint8_t> out;
        record_begin(out);
        xdr_writer(out).u32(77).u32(0).u32(rpcvers).u32(prog).u32(vers).u32(proc).u32(0).u32(0).u32(0).u32(0);
        out.insert(out.end(), a.begin(), a.end());
        record_end(out);
        return out;
    };
    // stat is the reject status when reply_stat is replyDenied and the accept status otherwise.
    // The loop finds either one in rep.accept.
    struct row {
        const char* name;
        std::vector<uint8_t> rec;
        uint32_t reply_stat;
        uint32_t stat;
    };
    // Each row is right up to the field under test. The fifth carries a single word of arguments,
    // too few for the procedure. The last carries four words, 0, 2, 0 and 0, and the second is the
    // bool that XDR limits to 0 or 1.
    const row rows[] = {
        {"wrong RPC version", raw_call(3, progCore, 1, 11, {}), replyDenied, rejectRpcMismatch},
        {"unknown program", raw_call(2, 0x0607FF, 1, 11, {}), replyAccepted, acProgUnavail},
        {"wrong program version", raw_call(2, progCore, 2, 11, {}), replyAccepted, acProgMismatch},
        {"unknown procedure", raw_call(2, progCore, 1, 21, {}), replyAccepted, acProcUnavail},
        {"undecodable arguments", raw_call(2, progCore, 1, 11, {0, 0, 0, 1}), replyAccepted, acGarbageArgs},
        {"a bool that is not 0 or 1", raw_call(2, progCore, 1, 10, {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}),
         replyAccepted, acGarbageArgs},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The rows share one connection, so a gateway that closed it on a bad call would fail the
        // rows that follow.
        ASSERT_TRUE(c.send_raw(r.rec)) << c.error();
        std::vector<uint8_t> body;
        ASSERT_TRUE(c.read_record(body)) << c.error();
        rpc_reply rep;
        ASSERT_TRUE(decode_reply(body.data(), body.size(), rep));
        EXPECT_EQ(rep.xid, 77u);
        EXPECT_EQ(rep.reply_stat, r.reply_stat);
        EXPECT_EQ(rep.accept, r.stat);
    }
    // The link survived all of it.
    EXPECT_EQ(c.write(gen, "*IDN?\n").error, vxeNone);
    EXPECT_EQ(c.read(gen, 100).data, "GUSIM,MESSAGE INSTRUMENT,0,1.0\n");

    // A truncated record: the connection is closed, and only that one.
    vxi11_client t;
    ASSERT_TRUE(t.connect(szHost, static_cast<uint16_t>(gw->core)));
    const int32_t tl = link(t, "gpib0,12");
    std::vector<uint8_t> cut = raw_call(2, progCore, 1, 11, {0, 0, 0, 1});
    // The record is 48 bytes: a four-byte mark, ten header words and one argument word. The mark
    // still announces 44 bytes but only 38 follow, so the gateway is left waiting for the rest
    // when the connection closes.
    cut.resize(cut.size() - 6);
    ASSERT_TRUE(t.send_raw(cut));
    t.close();
    EXPECT_EQ(c.write(gen, "*IDN?\n").error, vxeNone);
    EXPECT_EQ(c.read(gen, 100).data, "GUSIM,MESSAGE INSTRUMENT,0,1.0\n");
    (void)tl;
    // Not RPC at all: closed.
    vxi11_client g;
    ASSERT_TRUE(g.connect(szHost, static_cast<uint16_t>(gw->core)));
    // The mark has the last-fragment bit set and a length of 2. The record is complete but too
    // short to hold even a call id, so there is nothing to address a reply to.
    ASSERT_TRUE(g.send_raw({0x80, 0, 0, 2, 1, 2}));
    EXPECT_TRUE(g.closed_by_peer());
}

TEST_F(Gateway, EightClientsInParallelGetTheirOwnAnswers) {
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized. Each thread writes only its own element,
    // so no lock is needed, and the counts are read after the joins.
    std::vector<int> good(8, 0);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i, &good] {
            vxi11_client cl;
            // A client that cannot go on simply returns. Its count then stays below 50 and the
            // check at the end reports it.
            if (!cl.connect(szHost, static_cast<uint16_t>(gw->core))) return;
            const auto l = cl.create_link("gpib0,13");
            if (l.error) return;
            for (int q = 0; q < 50; ++q) {
                // The text names both client and query, for example "client 3 query 7", so another
                // client's answer or an earlier one of its own does not match.
                const std::string msg = "client " + std::to_string(i) + " query " + std::to_string(q) + "\n";
                // Each client's loopback run is its own: the device is locked for it.
                if (cl.lock(l.lid, flagWaitLock, 10000) != vxeNone) return;
                cl.write(l.lid, "RECEIVE\n");
                cl.write(l.lid, msg);
                cl.write(l.lid, "SEND\n");
                const auto r = cl.read(l.lid, 1000);
                // The unlock comes before the result is judged, so a failed read does not keep the
                // other clients out.
                cl.unlock(l.lid);
                if (r.error == vxeNone && r.data == msg) ++good[i];
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(good[i], 50) << "client " << i;
}

// A gateway of its own, with small limits.
TEST(GatewayLimits, EachLimitHoldsAndOthersAreUnharmed) {
    if (!gateway_process::fSupported) GTEST_SKIP() << "this host runs no POSIX processes";
    gateway_process g;
    ASSERT_TRUE(g.start({"--portmap-port", "any", "--board", "0=k:lab", "--max-client-connections", "2",
                         "--max-links", "2", "--max-recv-size", "1024", "--max-record", "2048", "--idle-timeout",
                         "1"}))
        << g.ready;
    // The one-second idle limit runs throughout this test. A slow step added between two calls on
    // the same connection would get it closed early.
    const uint16_t port = static_cast<uint16_t>(g.core);
    vxi11_client a, b, over;
    ASSERT_TRUE(a.connect(szHost, port));
    ASSERT_TRUE(b.connect(szHost, port));
    // The connect itself can succeed, because the system completes it before the gateway decides.
    // The refusal shows only as the close that follows.
    ASSERT_TRUE(over.connect(szHost, port));
    EXPECT_TRUE(over.closed_by_peer()) << "a third connection from one client";

    const auto l1 = a.create_link("gpib0,13");
    ASSERT_EQ(l1.error, vxeNone);
    EXPECT_EQ(l1.maxRecvSize, 1024u);
    EXPECT_EQ(a.create_link("gpib0,12").error, vxeNone);
    // The limit of two links holds for one connection: a has used up its two, yet b still gets a
    // link further down.
    EXPECT_EQ(a.create_link("gpib0,12").error, vxeNoResources) << "a third link";

    ASSERT_EQ(a.write(l1.lid, "RECEIVE\n").error, vxeNone);
    ASSERT_EQ(a.write(l1.lid, std::string(1500, 'r')).error, vxeNone);
    ASSERT_EQ(a.write(l1.lid, "SEND\n").error, vxeNone);
    const auto r = a.read(l1.lid, 100000);
    // The instrument has 1500 bytes to send, so 476 remain after this read. Neither END nor the
    // requested count of 100000 was reached, and so the reason is 0.
    EXPECT_EQ(r.data.size(), 1024u) << "reads are capped to maxRecvSize";
    EXPECT_EQ(r.error, vxeNone);
    EXPECT_EQ(r.reason, 0) << "a capped read has no reason: the client reads on";

    // A record over the limit closes that connection only.
    const auto lb = b.create_link("gpib0,12");
    ASSERT_EQ(lb.error, vxeNone);
    // 4000 bytes exceed the 2048 allowed for a record, whereas the 1500 above fit with their
    // header. The result is ignored because the connection is expected to close.
    b.write(lb.lid, std::string(4000, 'x'));
    EXPECT_TRUE(b.closed_by_peer());
    EXPECT_EQ(a.write(l1.lid, "*IDN?\n").error, vxeNone);

    // A silent connection is closed after the idle time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(a.closed_by_peer()) << "idle for longer than --idle-timeout";
    EXPECT_TRUE(g.stop());
    EXPECT_EQ(g.rc, 0);
}

// The idle time-out runs from a connection's last activity, however long
// it has been busy before: calls spread over three time-outs keep it open.
TEST(GatewayLimits, TheIdleTimeOutCountsFromTheLastCall) {
    if (!gateway_process::fSupported) GTEST_SKIP() << "this host runs no POSIX processes";
    gateway_process g;
    ASSERT_TRUE(g.start({"--portmap-port", "any", "--board", "0=k:lab", "--idle-timeout", "1"})) << g.ready;
    vxi11_client c;
    ASSERT_TRUE(c.connect(szHost, static_cast<uint16_t>(g.core)));
    const auto l = c.create_link("gpib0,12");
    ASSERT_EQ(l.error, vxeNone);
    // Ten rounds with a pause of 300 ms last three seconds, three times the limit, but no single
    // gap comes near one second.
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(c.write(l.lid, "*IDN?\n").error, vxeNone) << c.error();
        ASSERT_EQ(c.read(l.lid, 1024).error, vxeNone) << c.error();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    EXPECT_TRUE(c.closed_by_peer()) << "silent for longer than --idle-timeout after the last call";
    EXPECT_TRUE(g.stop());
}

TEST(GatewayLimits, AllowRefusesClientsOutsideItsRanges) {
    if (!gateway_process::fSupported) GTEST_SKIP() << "this host runs no POSIX processes";
    gateway_process g;
    ASSERT_TRUE(g.start({"--portmap-port", "any", "--board", "0=k:lab", "--allow", "10.0.0.0/8"})) << g.ready;
    vxi11_client c;
    ASSERT_TRUE(c.connect(szHost, static_cast<uint16_t>(g.core)));
    EXPECT_TRUE(c.closed_by_peer());
}

TEST(GatewayLimits, AnUnopenableBoardStopsTheStartWithAClearError) {
    if (!gateway_process::fSupported) GTEST_SKIP() << "this host runs no POSIX processes";
    gateway_process g;
    EXPECT_FALSE(g.start({"--portmap-port", "any", "--board", "0=k:no-such-bench"}));
    // stop() is called even after a failed start, and the exit status is read from rc only after
    // it.
    EXPECT_TRUE(g.stop());
    EXPECT_EQ(g.rc, 2);
}

// The served bench keeps wall time: a read of the silent device with no time
// limit to speak of (2^32 - 1 ms) waits until something ends it, and each of
// those ends it without holding up the bus.
class GatewayWallClock : public ::testing::Test {
protected:
    using wall = std::chrono::steady_clock;
    // About 49.7 days, so a test that ends within seconds was not ended by this limit.
    static constexpr uint32_t msForever = 0xFFFFFFFF;

    void SetUp() override {
        if (!gateway_process::fSupported) GTEST_SKIP() << "this host runs no POSIX processes";
        ASSERT_TRUE(g.start({"--portmap-port", "any", "--board", "0=k:lab"})) << g.ready;
        port = static_cast<uint16_t>(g.core);
    }
    void TearDown() override {
        // gtest runs TearDown even when SetUp skipped the test, and then there is no process to
        // stop.
        if (g.pid > 0) {
            EXPECT_TRUE(g.stop()) << "it stops on SIGTERM";
        }
    }
    // A read call of the silent device sent without waiting for its reply.
    void send_waiting_read(vxi11_client& cl, uint32_t io_ms = msForever, uint32_t flags = 0, uint32_t lock_ms = 0) {
        // A failed ASSERT returns from this helper only. The test that called it carries on.
        ASSERT_TRUE(cl.connect(szHost, port));
        const auto l = cl.create_link("gpib0,5");
        ASSERT_EQ(l.error, vxeNone);
        std::vector<uint8_t> rec;
        // The call is encoded by hand because the client's own read would block until the reply.
        // No caller reads a reply to it, so the id 4242 is arbitrary.
        call_begin(rec, 4242, progCore, versVxi11, proc_device_read);
        device_read_parms p;
        p.lid = l.lid;
        p.requestSize = 100;
        p.io_timeout = io_ms;
        p.flags = flags;
        p.lock_timeout = lock_ms;
        xdr_encode(rec, p);
        record_end(rec);
        ASSERT_TRUE(cl.send_raw(rec));
        // Gives the gateway time to take up the read, so that callers act while it is waiting and
        // not before it arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    static double seconds_since(wall::time_point t0) {
        return std::chrono::duration<double>(wall::now() - t0).count();
    }

    gateway_process g;
    uint16_t port = 0;
};

TEST_F(GatewayWallClock, AReadWithNoTimeLimitEndsOnDeviceAbort) {
    vxi11_client c(std::chrono::milliseconds(20000));
    ASSERT_TRUE(c.connect(szHost, port));
    const auto l = c.create_link("gpib0,5");
    ASSERT_EQ(l.error, vxeNone);
    const wall::time_point t0 = wall::now();
    vxi11_client::read_result r;
    std::thread reader([&] { r = c.read(l.lid, 100, msForever); });
    // The read has to be in progress before the abort is sent: an abort that comes too early ends
    // nothing, and the join below would go on waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(vxi11_abort(szHost, static_cast<uint16_t>(g.abort), l.lid), vxeNone);
    reader.join();
    const double s = seconds_since(t0);
    EXPECT_EQ(r.error, vxeAbort) << c.error();
    EXPECT_GE(s, 0.39) << "the read waited in real time until the abort";
    EXPECT_LT(s, 5.0);
}

TEST_F(GatewayWallClock, ASerialPollOfAnEmptyAddressWithNoTimeLimitEndsOnDeviceAbort) {
    vxi11_client c(std::chrono::milliseconds(20000));
    ASSERT_TRUE(c.connect(szHost, port));
    const auto l = c.create_link("gpib0,20");
    ASSERT_EQ(l.error, vxeNone);
    const wall::time_point t0 = wall::now();
    vxi11_client::stb_result r;
    // The reader's connection is busy with this call, so the abort has to travel over the separate
    // abort port. r belongs to the thread until the join.
    std::thread poller([&] { r = c.readstb(l.lid, 0, 0, msForever); });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(vxi11_abort(szHost, static_cast<uint16_t>(g.abort), l.lid), vxeNone);
    poller.join();
    const double s = seconds_since(t0);
    EXPECT_EQ(r.error, vxeAbort) << c.error();
    EXPECT_GE(s, 0.39) << "the poll waited in real time until the abort";
    EXPECT_LT(s, 5.0);
    // The bus is idle again for everyone.
    const auto lg = c.create_link("gpib0,12");
    ASSERT_EQ(lg.error, vxeNone);
    // A poll that ended without releasing the bus would leave this query unanswered.
    EXPECT_EQ(c.write(lg.lid, "*IDN?\n").error, vxeNone);
    EXPECT_EQ(c.read(lg.lid, 100).data, "GUSIM,MESSAGE INSTRUMENT,0,1.0\n");
}

// An unlock frees a waiter whose bus work then takes its time: the unlock
// is answered first, not once that work is done.
TEST_F(GatewayWallClock, AnUnlockIsAnsweredBeforeTheWaiterItFreesUsesTheBus) {
    vxi11_client x(std::chrono::milliseconds(5000));
    ASSERT_TRUE(x.connect(szHost, port));
    const auto lx = x.create_link("gpib0,5");
    ASSERT_EQ(lx.error, vxeNone);
    ASSERT_EQ(x.lock(lx.lid, 0, 0), vxeNone);
    // The waiter: a read of the silent device, waiting for the lock first.
    vxi11_client y(std::chrono::milliseconds(5000));
    // The read waits up to 5000 ms for the lock and then up to 1500 ms for the silent device. When
    // the helper returns, it should be waiting behind x's lock.
    send_waiting_read(y, 1500, flagWaitLock, 5000);
    const wall::time_point t0 = wall::now();
    EXPECT_EQ(x.unlock(lx.lid), vxeNone);
    // Once freed, the read occupies the bus for about 1.5 s. An unlock answered in under 0.5 s was
    // therefore not held back by it.
    EXPECT_LT(seconds_since(t0), 0.5) << "the unlock waited for the waiter's read";
}

TEST_F(GatewayWallClock, AReadWithNoTimeLimitEndsWithItsConnection) {
    vxi11_client d;
    send_waiting_read(d);
    // The read has no practical time limit and nobody aborts it, so losing its connection is the
    // only thing left to end it.
    d.close();
    // The bus is free again: another client's query is answered.
    vxi11_client e(std::chrono::milliseconds(5000));
    ASSERT_TRUE(e.connect(szHost, port));
    const auto le = e.create_link("gpib0,12");
    ASSERT_EQ(le.error, vxeNone);
    EXPECT_EQ(e.write(le.lid, "*IDN?\n").error, vxeNone) << e.error();
    EXPECT_EQ(e.read(le.lid, 100).data, "GUSIM,MESSAGE INSTRUMENT,0,1.0\n") << e.error();
}

TEST_F(GatewayWallClock, AReadWithNoTimeLimitEndsOnTheGatewaysStop) {
    vxi11_client f;
    send_waiting_read(f);
    const wall::time_point t0 = wall::now();
    // f is still connected here, so it is the stop that has to end the read and not a lost client.
    EXPECT_TRUE(g.stop()) << "it stops on SIGTERM with a read waiting";
    EXPECT_EQ(g.rc, 0);
    EXPECT_LT(seconds_since(t0), 5.0);
}
// The simulated instruments' queues are bounded: neither a small write of
// huge queries nor megabytes of a message that never ends make the gateway
// grow, and a clear empties what came. (RSS is not compared under the
// address sanitizer, whose quarantine keeps freed memory.)
TEST(GatewayBoundedInstruments, HugeQueriesAndEndlessInputStayBounded) {
    if (!gateway_process::fSupported) GTEST_SKIP() << "this host runs no POSIX processes";
#if defined(__SANITIZE_ADDRESS__)
    constexpr bool fRss = false;
#else
    constexpr bool fRss = true;
#endif
    gateway_process g;
    ASSERT_TRUE(g.start({"--portmap-port", "any", "--board", "0=k:lab"})) << g.ready;
    vxi11_client c(std::chrono::milliseconds(20000));
    ASSERT_TRUE(c.connect(szHost, static_cast<uint16_t>(g.core)));
    const auto l = c.create_link("gpib0,12");
    ASSERT_EQ(l.error, vxeNone);
    // Taken after the connection and the link are made, so their memory is not counted as growth.
    const long kbStart = g.rss_kb();

    std::string huge;
    // Each query is 16 characters and asks for 64 MiB. The 200 together make a 3200-byte message
    // that asks for 12.5 GiB.
    for (int i = 0; i < 200; ++i) huge += "BLOCK? 67108864;";
    ASSERT_EQ(huge.size(), 3200u);
    // The write itself succeeds. The refusal appears only in the status byte, as it does with a
    // real instrument's query error.
    EXPECT_EQ(c.write(l.lid, huge + "\n", flagEnd, 10000).error, vxeNone);
    const auto stb = c.readstb(l.lid);
    EXPECT_EQ(stb.error, vxeNone);
    EXPECT_EQ(stb.stb, sim_generic::stbError) << "a query error, and nothing to read";
    const long kbAfterQueries = g.rss_kb();

    const std::string mib(1u << 20, 'm');
    // Flags of 0 leave out flagEnd, so these 200 MiB are one message that never ends.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(c.write(l.lid, mib, 0, 10000).size, mib.size()) << "write " << i;
    const long kbAfterInput = g.rss_kb();
    EXPECT_EQ(c.generic(proc_device_clear, l.lid), vxeNone);
    // Any input left over would stand in front of *CLS and spoil the command, so the right answer
    // proves the buffer was emptied.
    EXPECT_EQ(c.write(l.lid, "*CLS;*IDN?\n").error, vxeNone);
    EXPECT_EQ(c.read(l.lid, 100).data, "GUSIM,MESSAGE INSTRUMENT,0,1.0\n") << "the clear left nothing of the input";
    if (fRss && kbStart > 0) {
        // 16 MiB is less than one of the requested blocks, and the 32 MiB below is far less than
        // the 200 MiB sent. Neither could have been stored whole within its bound.
        EXPECT_LT(kbAfterQueries - kbStart, 16 * 1024) << "RSS " << kbStart << " KiB, then " << kbAfterQueries;
        EXPECT_LT(kbAfterInput - kbStart, 32 * 1024) << "RSS " << kbStart << " KiB, then " << kbAfterInput;
    }
    EXPECT_TRUE(g.stop());
    EXPECT_EQ(g.rc, 0);
}

// --vcd records the board's bus: one DAV assertion ("0*" in the file) per
// byte of the query's commands, the query and its answer; a board that is
// not a simulated bench, or a file that cannot be written, stops the start.
TEST(GatewayTrace, VcdRecordsTheBoardsBus) {
    if (!gateway_process::fSupported) GTEST_SKIP() << "this host runs no POSIX processes";
    const std::string path = testing::TempDir() + "gw_board0.vcd";
    // A file left by an earlier run must not pass for this one's.
    std::remove(path.c_str());
    {
        gateway_process g;
        ASSERT_TRUE(g.start({"--portmap-port", "any", "--board", "0=k:lab", "--vcd", "0=" + path})) << g.ready;
        vxi11_client c;
        ASSERT_TRUE(c.connect(szHost, static_cast<uint16_t>(g.core)));
        const auto l = c.create_link("gpib0,12");
        ASSERT_EQ(l.error, vxeNone);
        ASSERT_EQ(c.write(l.lid, "*IDN?\n").error, vxeNone);
        const auto r = c.read(l.lid, 256);
        ASSERT_EQ(r.error, vxeNone);
        EXPECT_EQ(r.data, "GUSIM,MESSAGE INSTRUMENT,0,1.0\n");
        // The gateway is stopped before the file is read, so the recording is finished by then.
        EXPECT_TRUE(g.stop());
        EXPECT_EQ(g.rc, 0);
    }
    const std::string vcd = slurp(path);
    EXPECT_EQ(vcd.rfind("$version", 0), 0u);
    std::size_t cDav = 0;
    // The search moves on by one character and not by the match's length, because neighbouring
    // matches share a newline: "\n0*\n0*\n" holds two.
    for (std::size_t at = vcd.find("\n0*\n"); at != std::string::npos; at = vcd.find("\n0*\n", at + 1)) ++cDav;
    // The sum is 43. It is a lower bound, since other traffic on the board may add bytes of its
    // own.
    EXPECT_GE(cDav, 3u + 6u + 3u + 31u) << "MTA UNL LAD, *IDN?\\n, UNL MLA TAD, the answer";
    std::remove(path.c_str());

    struct bad {
        const char* name;
        std::vector<std::string> args;
    };
    const bad rows[] = {
        {"a board that is no simulated bench", {"--board", "0=k:no-such-bench", "--vcd", "0=" + path}},
        {"a file that cannot be written", {"--board", "0=k:lab", "--vcd", "0=/nonexistent/dir/t.vcd"}},
    };
    for (const bad& b : rows) {
        SCOPED_TRACE(b.name);
        gateway_process g;
        std::vector<std::string> args = {"--portmap-port", "any"};
        args.insert(args.end(), b.args.begin(), b.args.end());
        // Each row must fail at the start with exit status 2, and a new process is used for each
        // so that one failure cannot affect the next.
        EXPECT_FALSE(g.start(args));
        EXPECT_TRUE(g.stop());
        EXPECT_EQ(g.rc, 2);
    }
}
}  // namespace
