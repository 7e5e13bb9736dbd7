// The library's vxi11 transport: gpibtest through gpib-gateway to a
// simulated bench, and a peer that breaks each way a gateway can.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "gateway_process.h"
#include "support/run_program.h"
#include "gu_c.h"
#include "portmap.h"
#include "vxi11.h"

namespace {

// The lines with every digit made alike: readings of the same kind and order.
std::string shape(const std::string& s) {
    // Works on a copy and keeps the length, so 12.5 becomes NN.N. Values may differ between two
    // runs, but their number of digits may not: 9.9 and 10.0 have different shapes.
    std::string r = s;
    for (char& c : r)
        if (c >= '0' && c <= '9') c = 'N';
    return r;
}

// The port is the portmapper's, not the core channel's: the transport asks there for the port on
// which to create its link.
std::string iface_of(int portmap) { return "vxi11:127.0.0.1:" + std::to_string(portmap) + "/gpib0"; }

TEST(vxi11_transport_e2e, gpibtest_through_the_gateway_prints_what_it_prints_on_the_bench) {
    if (!gateway_process::fSupported) GTEST_SKIP();
    gateway_process gw;
    ASSERT_TRUE(gw.start({"--board", "0=k:sim", "--portmap-port", "any"})) << gw.ready;
    // The same program run straight on a simulated bench is the reference, so no expected text has
    // to be kept here.
    const program_run sim = run_program(GPIBTEST_PATH, {"k:sim"});
    const auto t0 = std::chrono::steady_clock::now();
    const program_run vxi = run_program(GPIBTEST_PATH, {iface_of(gw.portmap)});
    std::printf("gpibtest over vxi11: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - t0)
                                           .count()));
    EXPECT_EQ(sim.rc, 0);
    // Shows at most the last 2000 characters of the error output. The size test comes first
    // because the unsigned subtraction would wrap on a shorter text.
    EXPECT_EQ(vxi.rc, 0) << vxi.err.substr(vxi.err.size() > 2000 ? vxi.err.size() - 2000 : 0);
    // Makes sure the reference run reached its end; otherwise two runs that stopped at the same
    // early point would compare equal below.
    EXPECT_NE(sim.out.find("10 done"), std::string::npos);
    EXPECT_EQ(shape(vxi.out), shape(sim.out));
    // The next open after a whole run works, and so does gpib-shell's path:
    // the library's operations straight through the transport.
    gu_handle h(iface_of(gw.portmap).c_str());
    ASSERT_TRUE(h.good()) << h.stat();
    gu_ctl& c = *h.ctl();
    c.open(true, bus_addr{30, false, 0}).ifc().ren(true);
    ASSERT_TRUE(c.good()) << c.stat();
    addr_list found;
    addr_list all;
    // Address 30 is left out because it is the controller's own, given to open above.
    for (int pa = 1; pa <= 30; ++pa)
        if (pa != 30) all.push_back(bus_addr{pa, false, 0});
    c.find_listeners(found, all, time_val{0, 1000000}, time_val{1, 0});
    ASSERT_TRUE(c.good()) << c.stat();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].iPa, 9) << "the listener search through bus status NDAC";
    uint8_t stb = 0xFF;
    c.spoll(stb, bus_addr{9, false, 0}, time_val{1, 0});
    EXPECT_TRUE(c.good()) << c.stat();
    uint8_t ppr = 0;
    // The failure must carry the transport's own reason, so bus_err is checked as well as the
    // failed state.
    c.ppoll(ppr, time_val{0, 0});
    EXPECT_TRUE(c.failed()) << "no parallel poll on an interface link";
    EXPECT_EQ(c.bus_err(), vxeUnsupported);
    // A host name reaches the same gateway.
    gu_handle byName(("vxi11:localhost:" + std::to_string(gw.portmap) + "/gpib0").c_str());
    EXPECT_TRUE(byName.good()) << byName.stat();
    // Both handles are still in scope here, so the gateway has to stop properly with its clients
    // not yet destroyed.
    EXPECT_TRUE(gw.stop());
}

// gpib-gateway itself on the transport: a gateway whose board is another
// gateway's interface link serves the same bench to the next client.
TEST(vxi11_transport_e2e, a_gateway_serves_a_bus_it_reaches_over_vxi11) {
    // The second gateway needs the port of the first for its board, so the first must be up before
    // it starts. A call then goes from gpibtest to second, from there to first, and on to the
    // simulated bench.
    if (!gateway_process::fSupported) GTEST_SKIP();
    gateway_process first, second;
    ASSERT_TRUE(first.start({"--board", "0=k:sim", "--portmap-port", "any"})) << first.ready;
    ASSERT_TRUE(second.start({"--board", "0=" + iface_of(first.portmap), "--portmap-port", "any"})) << second.ready;
    const program_run sim = run_program(GPIBTEST_PATH, {"k:sim"});
    const program_run vxi = run_program(GPIBTEST_PATH, {iface_of(second.portmap)});
    EXPECT_EQ(vxi.rc, 0);
    EXPECT_EQ(shape(vxi.out), shape(sim.out));
    // Stopped in reverse order, since second is a client of first.
    EXPECT_TRUE(second.stop());
    EXPECT_TRUE(first.stop());
}

// A peer that speaks the portmapper and create_link properly, records every
// call on the link after that, and answers reads from a message of its own,
// or breaks on the first device_read in the way its mode says.
enum class breakage { none, reset, garbage, silence, too_much_data, huge_record };

// Two lower-case digits a byte with nothing between them: the bytes 0x5E 0x3F 0x29 give "5e3f29",
// the form in which the expected calls are written.
std::string hex(const uint8_t* p, std::size_t n) {
    static const char sz[] = "0123456789abcdef";
    std::string r;
    for (std::size_t i = 0; i < n; ++i) {
        r += sz[p[i] >> 4];
        r += sz[p[i] & 0xF];
    }
    return r;
}

// One thread serves one connection at a time, and the same port plays portmapper and core channel.
// The next connection is accepted only when the client has closed the one before, so a client must
// be gone before this object is destroyed: declare it ahead of the handle that uses it.
class bad_gateway {
public:
    // Port 0 lets the system pick a free one. The socket is listening and port is filled in before
    // the thread starts, so a client may connect as soon as the constructor returns; its
    // connection waits in the queue until serve accepts it.
    explicit bad_gateway(breakage b, std::string message = "") : sMessage(std::move(message)), eHow(b) {
        const asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
        acc.open(ep.protocol());
        acc.bind(ep);
        acc.listen();
        port = acc.local_endpoint().port();
        th = std::thread([this] { serve(); });
    }
    ~bad_gateway() {
        // Set before the connection below. The other way round, serve could accept that connection
        // as a client's and block reading from it, while this thread waits in join with the socket
        // still open.
        fStop = true;
        asio::error_code ec;
        // Wake the accept with a connection of its own.
        asio::ip::tcp::socket s(io);
        s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
        th.join();
    }
    uint16_t port = 0;
    // The calls since create_link, one line each; read when the client is done.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lk(mu);
        return asCalls;
    }
    // Lets a test drop the calls that opening the link made, so that only those of the operation
    // under test remain.
    void forget() {
        std::lock_guard<std::mutex> lk(mu);
        asCalls.clear();
    }

private:
    // The socket lives for one turn of the loop, so leaving conn for whatever reason also closes
    // the connection. The second look at fStop catches the destructor's wake-up connection.
    void serve() {
        while (!fStop) {
            asio::ip::tcp::socket s(io);
            asio::error_code ec;
            acc.accept(s, ec);
            if (ec || fStop) return;
            conn(s);
        }
    }
    // One read may bring part of a record or several at once. feed says how many bytes it took,
    // and the inner loop goes on behind them; a record still incomplete stays in rr until the next
    // read.
    void conn(asio::ip::tcp::socket& s) {
        record_reader rr(1 << 20);
        uint8_t ab[4096];
        asio::error_code ec;
        for (;;) {
            const std::size_t n = s.read_some(asio::buffer(ab), ec);
            if (ec) return;
            std::size_t used = 0;
            while (used < n) {
                used += rr.feed(ab + used, n - used);
                if (rr.status() != record_reader::state::ready) break;
                if (!answer(s, rr.record())) return;
                rr.reset();
            }
        }
    }
    // False ends the connection.
    bool answer(asio::ip::tcp::socket& s, const std::vector<uint8_t>& rec) {
        // Something that is not a call gets no reply, only the end of the connection.
        rpc_call call;
        if (decode_call(rec.data(), rec.size(), call) != call_check::call) return false;
        std::vector<uint8_t> out;
        // The success header is written before the procedure is known, and the branches below
        // append their results to it. The breakages that send nothing, or bytes of their own,
        // return early and drop it.
        reply_success(out, call.xid);
        xdr_writer w(out);
        asio::error_code ec;
        if (call.prog == progPortmap) {
            // Any portmapper call is answered with this object's own port, which brings the core
            // connection back to the same thread.
            w.u32(port);
        } else if (call.proc == proc_create_link) {
            // In order: no error, link 1, the abort channel's port, and the largest write the link
            // accepts, 1 MiB.
            w.i32(0).i32(1).u32(port).u32(1 << 20);
        } else if (call.proc == proc_create_intr_chan) {
            // Refused, so the client has to manage without an interrupt channel. The request is
            // not noted, as it is no part of what the tests compare.
            w.i32(vxeNoChannel);
        } else if (call.proc == proc_device_docmd) {
            device_docmd_parms p;
            xdr_decode(call.args, p);
            // Noted before the reply goes out, so the line is on record by the time the client's
            // operation returns. A command without data leaves a blank at the end of its line, as
            // in "docmd 20010 ".
            note("docmd " + hex_of(p.cmd) + " " + hex(p.data_in.p, p.data_in.n));
            if (p.cmd == cmdBusStatus)
                w.i32(0).opaque("\0\1", 2);  // every status is "yes"
            else
                w.i32(0).opaque(p.data_in.p, p.data_in.n);
        } else if (call.proc == proc_device_write) {
            device_write_parms p;
            xdr_decode(call.args, p);
            note("write " + hex_of(p.flags) + " " + p.data.str());
            // Claims to have taken every byte, so the client has no rest to send again.
            w.i32(0).u32(static_cast<uint32_t>(p.data.n));
        } else if (call.proc == proc_device_read) {
            device_read_parms p;
            xdr_decode(call.args, p);
            // The termination character is added only when the flag says it counts: "read 64 80 ,"
            // with it, "read 64 0" without.
            note("read " + std::to_string(p.requestSize) + " " + hex_of(p.flags) +
                 (p.flags & flagTermChar ? " " + std::string(1, static_cast<char>(p.termChar)) : ""));
            switch (eHow) {
            case breakage::none: {
                // The message from where the last read left it: up to the
                // count, the termination character or its end (END).
                std::size_t n = 0;
                // The reasons are bits and may combine. On the 9-byte message "ab,cd;ef\n" a read
                // of 64 ends with END alone, a read of 9 with END and count, and a read of 64 up
                // to ',' returns 3 bytes with the termination character alone.
                int32_t reason = 0;
                while (iMessage + n < sMessage.size() && n < p.requestSize) {
                    const char ch = sMessage[iMessage + n++];
                    if ((p.flags & flagTermChar) && static_cast<uint8_t>(ch) == p.termChar) {
                        reason |= reasonTermChar;
                        break;
                    }
                }
                // Also true once the message is used up, so a further read gets an empty reply
                // with END instead of no answer.
                if (iMessage + n == sMessage.size()) reason |= reasonEnd;
                if (n == p.requestSize) reason |= reasonCount;
                w.i32(0).i32(reason).opaque(sMessage.data() + iMessage, n);
                // Moved on only after the reply is built, because the data above starts at the old
                // position.
                iMessage += n;
                break;
            }
            case breakage::reset: {
                // Linger on with a time of zero makes close send a reset rather than an orderly
                // end, and the client's pending read fails with an error.
                const asio::socket_base::linger l(true, 0);
                s.set_option(l, ec);
                s.close(ec);
                return false;
            }
            case breakage::garbage: {
                // The header is sound: last fragment, 8 bytes, and 8 bytes follow. The framing
                // passes, and only the decoding of the reply can find the fault.
                static const uint8_t abJunk[] = {0x80, 0, 0, 8, 'g', 'a', 'r', 'b', 'a', 'g', 'e', '!'};
                asio::write(s, asio::buffer(abJunk), ec);
                return true;
            }
            case breakage::silence:
                // The connection stays open and silent, so nothing but the client's own time limit
                // can end its read.
                return true;
            case breakage::too_much_data: {
                device_read_parms p;
                xdr_decode(call.args, p);
                // The framing, the status and the error code are all in order; only the length
                // breaks the rule. A request for 256 bytes would get 356, more than the caller's
                // buffer was said to hold.
                const std::string more(p.requestSize + 100, 'x');
                w.i32(0).i32(reasonEnd).opaque(more.data(), more.size());
                break;
            }
            case breakage::huge_record: {
                // The header announces a last fragment of 0x7FFFFFF0 bytes, just under 2 GiB, and
                // four bytes follow. The client has to refuse on the length alone, neither
                // reserving that much nor waiting for it.
                static const uint8_t abHuge[] = {0xFF, 0xFF, 0xFF, 0xF0, 0, 0, 0, 0};
                asio::write(s, asio::buffer(abHuge), ec);
                return true;
            }
            }
        } else {
            // Any other procedure is noted by number, so an unexpected call shows up in the
            // comparison. destroy_link is left out because it comes from the handle's end, not
            // from the operation under test.
            if (call.proc != proc_destroy_link) note("call " + std::to_string(call.proc));
            w.i32(0);
        }
        // Closes the record once its results are complete, as the header in front carries the
        // length.
        record_end(out);
        asio::write(s, asio::buffer(out), ec);
        return !ec;
    }

    static std::string hex_of(uint32_t v) {
        char ab[16];
        std::snprintf(ab, sizeof ab, "%x", v);
        return ab;
    }
    // Runs on the serving thread while the test thread may call calls or forget, hence the lock.
    void note(const std::string& l) {
        std::lock_guard<std::mutex> lk(mu);
        asCalls.push_back(l);
    }

    std::string sMessage;
    // Kept from one read to the next and never set back, so each row of a test needs an object of
    // its own to start at the first byte.
    std::size_t iMessage = 0;
    std::mutex mu;
    std::vector<std::string> asCalls;
    breakage eHow;
    asio::io_context io;
    asio::ip::tcp::acceptor acc{io};
    std::atomic<bool> fStop{false};
    std::thread th;
};

// Each controller operation as the calls it makes on the interface link
// (the controller at 30, the device at 9).
TEST(vxi11_transport_map, each_operation_goes_out_as_these_calls) {
    using calls = std::vector<std::string>;
    const bus_addr dev{9, false, 0};
    const time_val ti{1, 0};
    struct row {
        const char* name;
        std::function<void(gu_ctl&)> op;
        calls want;
        bool fOk;
    };
    // In the command bytes a listen address is 0x20 plus the device address, a talk address 0x40
    // plus it, and 0x3F is UNL. Thus 5e3f29 is talker 30, unlisten, listener 9, and 3f3e49 is
    // unlisten, listener 30, talker 9.
    const row rows[] = {
        {"send: MTA UNL LAD, then the data with END",
         [&](gu_ctl& c) { c.send(dev, "XY", "\n", term_out().set_end(true), ti); },
         {"docmd 20000 5e3f29", "write 8 XY\n"}, true},
        {"write with END on each EOS character: a call each",
         [&](gu_ctl& c) {
             // END belongs to each ';' here and not to the end of the data, so "a;b;c" splits
             // after each ';' and the last piece, "c", goes out with flags 0.
             term_out to;
             to.chEos = ';';
             to.fEoiEos = 1;
             c.cwr("a;b;c", 5, ti, &to);
         },
         {"write 8 a;", "write 8 b;", "write 0 c"}, true},
        {"receive: UNL MLA TAD, one read that END ends",
         [&](gu_ctl& c) {
             char ab[64];
             int32_t n = sizeof ab;
             c.receive(ab, n, dev, term_in(), ti);
         },
         {"docmd 20000 3f3e49", "read 64 0"}, true},
        {"one EOS character: the read's termination character",
         [&](gu_ctl& c) {
             // A device_read carries one termination character, so a single EOS can be left to the
             // gateway: one call, which ends after "ab,".
             term_in t;
             t.cEos = 1;
             t.chEos[0] = ',';
             char ab[64];
             c.crd(ab, 64, ti, t);
         },
         {"read 64 80 ,"}, true},
        {"two EOS characters: one byte a read, decided here",
         [&](gu_ctl& c) {
             // Two characters do not fit into one device_read, so the transport reads single bytes
             // and compares them itself. The message starts "ab,", and the third read finds the
             // ','.
             term_in t;
             t.cEos = 2;
             t.chEos[0] = ';';
             t.chEos[1] = ',';
             char ab[64];
             c.crd(ab, 64, ti, t);
         },
         {"read 1 0", "read 1 0", "read 1 0"}, true},
        {"pass control: the bytes before TCT, then pass control to the talker",
         [&](gu_ctl& c) { c.pass_control(dev, ti); }, {"docmd 20000 3f3e49", "docmd 20004 00000009"}, true},
        {"REN, IFC, take control, standby",
         [&](gu_ctl& c) { c.ren(true).ifc().take_control(true).go_to_standby(); },
         {"docmd 20003 0001", "docmd 20010 ", "docmd 20002 0001", "docmd 20002 0000"}, true},
        {"bus lines: REN, SRQ, NDAC from bus status",
         [&](gu_ctl& c) {
             // The fake answers yes to each of the three status questions, and the value expected
             // has three bits set.
             uint32_t lines = 0;
             c.iblines(lines);
             EXPECT_EQ(lines, 0x62u);
         },
         {"docmd 20001 0001", "docmd 20001 0002", "docmd 20001 0003"}, true},
        {"a wait for SRQ asks the bus status",
         [&](gu_ctl& c) { c.wait(0x100, ti, false); }, {"docmd 20001 0002"}, true},
        {"parallel poll: nothing on the link, and a failure",
         [&](gu_ctl& c) {
             uint8_t ppr = 0;
             c.ppoll(ppr, ti);
         },
         {}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bad_gateway fake(breakage::none, "ab,cd;ef\n");
        {
            // The inner block ends the handle, and with it the connection, before the calls are
            // compared; fake has to outlive it.
            gu_handle h(iface_of(fake.port).c_str());
            ASSERT_TRUE(h.good()) << h.stat();
            gu_ctl& c = *h.ctl();
            c.open(true, bus_addr{30, false, 0});
            ASSERT_TRUE(c.good()) << c.stat();
            // Opening the link makes calls of its own, which are dropped here.
            fake.forget();
            r.op(c);
            EXPECT_EQ(c.good(), r.fOk) << c.stat();
        }
        EXPECT_EQ(fake.calls(), r.want);
    }
}

TEST(vxi11_transport_faults, a_broken_gateway_fails_the_read_without_a_hang_and_the_next_open_works) {
    if (!gateway_process::fSupported) GTEST_SKIP();
    // One healthy gateway serves all rows: after each breakage a new handle in the same process
    // must work on it.
    gateway_process gw;
    ASSERT_TRUE(gw.start({"--board", "0=k:sim", "--portmap-port", "any"})) << gw.ready;
    struct row {
        const char* name;
        breakage how;
    };
    const row rows[] = {{"connection reset mid-read", breakage::reset},
                        {"garbage for a reply", breakage::garbage},
                        {"no answer", breakage::silence},
                        {"more data than asked for", breakage::too_much_data},
                        {"a record over every limit", breakage::huge_record}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The clock covers the open, the failed read and the end of both handle and peer, so a
        // hang while closing would count too.
        const auto t0 = std::chrono::steady_clock::now();
        {
            // Declared before the handle, hence destroyed after it. The peer's destructor waits
            // for its thread, which in the silent modes leaves the connection only when the client
            // closes it.
            bad_gateway bad(r.how);
            gu_handle h(iface_of(bad.port).c_str());
            ASSERT_TRUE(h.good()) << h.stat();
            gu_ctl& c = *h.ctl();
            c.open(true, bus_addr{30, false, 0});
            ASSERT_TRUE(c.good()) << c.stat();
            // The peer breaks only on device_read, so the open and this write must succeed; a
            // failure up to here is not the one under test.
            c.send(bus_addr{9, false, 0}, "F0R7Z0P0Q0X", "\n", term_out().set_end(true), time_val{1, 0});
            ASSERT_TRUE(c.good()) << c.stat();
            char ab[256];
            int32_t n = sizeof ab;
            c.receive(ab, n, bus_addr{9, false, 0}, term_in(), time_val{1, 0});
            EXPECT_TRUE(c.failed());
            EXPECT_EQ(c.kind, 2) << "a broken link is bad for good: " << c.stat();
            // The link was broken by the read, so even an operation that has nothing to do with
            // reading must now be refused.
            c.ren(true);
            EXPECT_TRUE(c.failed()) << "and refuses what follows";
        }
        // The read's limit of 1 s and the socket's margin bound it.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
        gu_handle next(iface_of(gw.portmap).c_str());
        ASSERT_TRUE(next.good()) << next.stat();
        gu_ctl& c = *next.ctl();
        c.open(true, bus_addr{30, false, 0}).ifc().ren(true);
        c.send(bus_addr{9, false, 0}, "F0R7Z0P0Q0X", "\n", term_out().set_end(true), time_val{1, 0});
        char ab[256];
        int32_t n = sizeof ab;
        c.receive(ab, n, bus_addr{9, false, 0}, term_in(), time_val{2, 0});
        EXPECT_TRUE(c.good()) << c.stat();
        // Checks only the start of the reading, enough to show that it comes from the instrument
        // at address 9.
        EXPECT_EQ(std::string(ab, 4), "NVDC");
    }
    EXPECT_TRUE(gw.stop());
}

}  // namespace
