// The simulated bus through the kernel channel: command transfers, data
// writes and reads, serial poll and SRQ, parallel poll, the NDAC line,
// remote state, IFC and passing control.
#include "sim_client.h"

namespace {

// Each test gets a new bench with three instruments and the interface already open, so no
// addressing or latched event carries over from another test. Tests that need more devices add
// them while the bus is in use.
class bus_test : public bench_test {
protected:
    // The base class is set up first, since open() relies on it. If the open fails, the ASSERT
    // keeps the test body from running.
    void SetUp() override {
        bench_test::SetUp();
        ASSERT_EQ(open(), 0u);
    }
    // The three members are references to devices that belong to the bench. As member initializers
    // they run before SetUp, so the devices are on the bus by the time the interface is opened.
    sim_dmm& dmm = b.add_dmm(9);
    sim_generic& gen = b.add_generic(3, "GUSIM,TEST,7,1.0");
    sim_silent& quiet = b.add_silent(5);
};

TEST_F(bus_test, command_transfer_in_three_chunks_answered_once) {
    // 1100 bytes: the last three address the multimeter to listen.
    std::vector<uint8_t> bytes(1100, cb::unl);
    // The order of the last three bytes matters: an unlisten clears the listeners before it, so
    // the multimeter's listen address must come after the last one. The three also lie in the
    // final chunk, which proves that it was carried out and not just counted.
    bytes[1097] = cb::tad(iOwn);
    bytes[1098] = cb::unl;
    bytes[1099] = cb::lad(9);
    const uc_out_rep rep = cmd(bytes);
    EXPECT_EQ(rep.eErr, 0u);
    EXPECT_EQ(rep.cTrans, 1100u);

    const auto chunks = b.log().requests_of(uc_cmd::kCode);
    ASSERT_EQ(chunks.size(), 3u);
    // A transfer is cut at 512 bytes: 1100 = 512 + 512 + 76.
    const std::size_t sizes[] = {512, 512, 76};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(chunks[i]->data.size(), sizes[i]);
        EXPECT_TRUE(chunks[i]->fAtn);
        EXPECT_EQ(chunks[i]->code, ioc_send_request);
        EXPECT_EQ(chunks[i]->as<uc_cmd>().fLast, i == 2 ? 1u : 0u);
        // The chunks of one transfer carry the same iTrans, and fLast is set in the third alone.
        // This is how the receiver knows where a transfer ends.
        EXPECT_EQ(chunks[i]->as<uc_cmd>().iTrans, chunks[0]->as<uc_cmd>().iTrans);
    }
    EXPECT_EQ(b.log().replies.size(), 2u);  // the open's and this transfer's
    EXPECT_TRUE(b.bus().node(9)->fListen);
    EXPECT_TRUE(b.bus().iface().fTalk);
    EXPECT_TRUE(b.bus().atn());
}

TEST_F(bus_test, reply_asked_before_the_final_chunk_abandons_the_transfer) {
    uc_cmd req;
    // The request is built by hand, without the cmd() helper and without setting fLast, so the
    // transfer stays open. The value 77 has no meaning beyond identifying it.
    req.iTrans = 77;
    const uint8_t bytes[] = {cb::unl, cb::lad(9)};
    // failed() only tells whether the channel took the request. What happened on the bus is in
    // eErr of the reply, so the two are checked separately throughout.
    ASSERT_FALSE(ch->send_request(req, buf_view(bytes, 2))->failed());
    uc_buf rep;
    buf_view_own data;
    ASSERT_FALSE(ch->receive_reply(rep, data)->failed());
    // The type has to be checked before rec_as reads the buffer as this record. The count of 2
    // further down shows that bytes which already went out are still reported when the transfer is
    // given up.
    ASSERT_EQ(rep.eType(), uc_out_rep::kCode);
    EXPECT_EQ(rec_as<uc_out_rep>(rep).eErr, errTimeout);
    EXPECT_EQ(rec_as<uc_out_rep>(rep).cTrans, 2u);
}

TEST_F(bus_test, data_write_to_the_addressed_multimeter) {
    address_listeners({cb::lad(9)});
    // The string has 7 characters and a newline, hence 8 bytes transferred. The digits after F, R
    // and P come back as iFunc 2, iRange 4 and iFilter 3.
    const uc_out_rep rep = cwr("F2R4P3X\n", term_out().set_end(true));
    EXPECT_EQ(rep.eErr, 0u);
    EXPECT_EQ(rep.cTrans, 8u);
    EXPECT_EQ(dmm.settings().iFunc, 2);
    EXPECT_EQ(dmm.settings().iRange, 4);
    EXPECT_EQ(dmm.settings().iFilter, 3);
    EXPECT_FALSE(b.bus().atn());           // data goes in standby
    EXPECT_TRUE(quiet.heard.empty());      // not addressed, hears nothing
    const auto w = b.log().requests_of(uc_cwr::kCode);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_FALSE(w[0]->fAtn);
    EXPECT_EQ(as_text(w[0]->data), "F2R4P3X\n");
}

TEST_F(bus_test, end_where_the_write_options_ask_for_it) {
    struct row {
        const char* name;
        term_out to;
        // Positions in the written text, counted from 0, of the bytes that carried END. In
        // "a;bc;de" the semicolons are at 1 and 4 and the last byte is at 6.
        std::vector<std::size_t> ends;
    };
    term_out eoi;
    eoi.fEoiEos = 1;
    eoi.chEos = ';';
    term_out eoi7 = eoi;
    // With the top bit set the character is 0xbb, while the text holds 0x3b. The two agree only
    // when the comparison ignores the eighth bit, so fEos7 alone decides between the last two
    // rows.
    eoi7.chEos = ';' | 0x80;
    eoi7.fEos7 = 1;
    term_out eoiWide = eoi7;
    eoiWide.fEos7 = 0;
    const row rows[] = {
        {"no options", term_out(), {}},
        {"END with the last byte", term_out().set_end(true), {6}},
        {"END with every EOS", eoi, {1, 4}},
        {"EOS on seven bits", eoi7, {1, 4}},
        {"EOS on eight bits does not match", eoiWide, {}},
    };
    // Addressing once is enough, as the device stays a listener from one write to the next. Its
    // records don't reset themselves, so the loop has to clear them to keep the positions counting
    // from 0.
    address_listeners({cb::lad(5)});
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        quiet.heard.clear();
        quiet.ends.clear();
        EXPECT_EQ(cwr("a;bc;de", r.to).eErr, 0u);
        EXPECT_EQ(as_text(quiet.heard), "a;bc;de");
        EXPECT_EQ(quiet.ends, r.ends);
    }
}

TEST_F(bus_test, write_errors) {
    struct row {
        const char* name;
        std::vector<uint8_t> addressing;
        uint32_t eErr;
    };
    // The interface's own listen address doesn't count as a listener: in the third row it would be
    // talking to itself, and the write fails just as with nobody addressed.
    const row rows[] = {
        {"interface not talker", {cb::unt, cb::unl, cb::lad(5)}, errAddressing},
        {"no listener", {cb::tad(iOwn), cb::unl}, errNoListener},
        {"only the interface listens", {cb::tad(iOwn), cb::unl, cb::lad(iOwn)}, errNoListener},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The addressing must succeed in each row; the error under test belongs to the data write
        // that follows. No byte may have been counted or heard by then.
        ASSERT_EQ(cmd(r.addressing).eErr, 0u);
        const uc_out_rep rep = cwr("x", term_out());
        EXPECT_EQ(rep.eErr, r.eErr);
        EXPECT_EQ(rep.cTrans, 0u);
    }
    EXPECT_TRUE(quiet.heard.empty());
}

TEST_F(bus_test, command_errors) {
    // Not in charge: opened as a plain device.
    ASSERT_EQ(open(false), 0u);
    // Two roles are told apart here. Commands, taking control and parallel polls need the
    // controller in charge (errNotCic), while IFC and REN belong to the system controller
    // (errNotSc).
    EXPECT_EQ(cmd({cb::unl}).eErr, errNotCic);
    uc_ca ca;
    ca.fCa = 1;
    EXPECT_EQ(err_of(exchange(ca)), errNotCic);
    EXPECT_EQ(err_of(exchange(uc_pp())), errNotCic);
    uc_ifc ifc;
    EXPECT_EQ(err_of(exchange(ifc)), errNotSc);
    uc_ren ren;
    ren.fSet = 1;
    EXPECT_EQ(err_of(exchange(ren)), errNotSc);
}

TEST(bus_empty, command_bytes_with_no_device_on_the_bus) {
    // The bus is built directly instead of through the fixture, which would put three devices on
    // it. Opening still works; only the attempt to send commands fails, as nobody is there to
    // accept a byte.
    sim_bus bus(lnAll);
    ASSERT_EQ(bus.open(true, sim_addr(iOwn)), 0u);
    EXPECT_EQ(bus.command_begin(), errBus);
}

// The generic instrument's reply to *IDN? is "GUSIM,TEST,7,1.0\n" with END.
TEST_F(bus_test, reads_end_on_end_eos_or_count) {
    // comma is the base for the variants: ',' is 0x2c and with the top bit 0xac, which matches on
    // seven bits and not on eight. In third, neither Q nor R occurs in the answer, so the read can
    // stop after "GUSIM,T" only if the last of the three entries is looked at.
    term_in comma;
    comma.cEos = 1;
    comma.chEos[0] = ',';
    term_in comma7 = comma;
    comma7.chEos[0] = ',' | 0x80;
    comma7.fEos7 = 1;
    term_in comma8 = comma7;
    comma8.fEos7 = 0;
    term_in third = comma;
    third.cEos = 3;
    third.chEos[0] = 'Q';
    third.chEos[1] = 'R';
    third.chEos[2] = 'T';
    struct row {
        const char* name;
        term_in tin;
        uint32_t cMax;
        const char* data;
        // fDel says that the read ended on a delimiter, fDelEnd that this delimiter was END. Both
        // are 0 when the count ended it.
        uint32_t fDel, fDelEnd;
    };
    // The answer is 17 bytes long with its newline. A limit of 5 stops in the middle and reports
    // no delimiter, but a limit of exactly 17 meets END on the last byte, and then END is
    // reported.
    const row rows[] = {
        {"END", term_in(), 2048, "GUSIM,TEST,7,1.0\n", 1, 1},
        {"EOS", comma, 2048, "GUSIM,", 1, 0},
        {"EOS on seven bits", comma7, 2048, "GUSIM,", 1, 0},
        {"EOS on eight bits does not match", comma8, 2048, "GUSIM,TEST,7,1.0\n", 1, 1},
        {"the third EOS character", third, 2048, "GUSIM,T", 1, 0},
        {"count", term_in(), 5, "GUSIM", 0, 0},
        {"count on the END byte", term_in(), 17, "GUSIM,TEST,7,1.0\n", 1, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The query is sent again for each row, because some rows stop early and leave part of the
        // answer unread. The next row still expects the text from its beginning, so a new query
        // must replace what was left.
        address_listeners({cb::lad(3)});
        ASSERT_EQ(cwr("*IDN?\n", term_out()).eErr, 0u);
        address_talker({cb::tad(3)});
        const read_result rd = read(r.cMax, r.tin);
        ASSERT_EQ(rd.reps.size(), 1u);
        EXPECT_EQ(rd.data, r.data);
        EXPECT_EQ(rd.last().eErr, 0u);
        EXPECT_EQ(rd.last().fDel, r.fDel);
        EXPECT_EQ(rd.last().fDelEnd, r.fDelEnd);
    }
}

TEST_F(bus_test, read_on_count_over_several_windows) {
    const std::string idn(1500, 'x');
    sim_generic& big = b.add_generic(4, idn.c_str());
    address_listeners({cb::lad(4)});
    ASSERT_EQ(cwr("*IDN?\n", term_out()).eErr, 0u);
    address_talker({cb::tad(4)});
    const read_result rd = read(1000);
    // Data comes back in windows of 512 bytes: 1000 gives 512 and 488. The count ended the read,
    // so the last reply reports no delimiter.
    ASSERT_EQ(rd.reps.size(), 2u);
    EXPECT_EQ(rd.sizes[0], 512u);
    EXPECT_EQ(rd.sizes[1], 488u);
    EXPECT_EQ(rd.last().fDel, 0u);
    EXPECT_EQ(rd.data, idn.substr(0, 1000));
    // The rest waits for the next read, which ends on END.
    const read_result rest = read(2048);
    // 500 characters and the newline are left of the 1501 bytes. Once they are taken, the
    // instrument must drop its message-available bit, which the last line checks.
    EXPECT_EQ(rest.data, idn.substr(1000) + "\n");
    EXPECT_EQ(rest.last().fDelEnd, 1u);
    EXPECT_EQ(big.status_byte() & sim_generic::stbMessage, 0);
}

TEST_F(bus_test, read_timeouts_in_virtual_time) {
    struct row {
        const char* name;
        std::vector<uint8_t> addressing;
        term_in tin;
        uint32_t eErr;
        sim_time tiTaken;
        const char* data;
    };
    // END ends a read unless this flag is cleared. Without it the instrument's whole answer
    // arrives, and the read then goes on waiting for more.
    term_in noEnd;
    noEnd.fDelEnd = 0;
    // 2.5 seconds are 2500000000 in the bench's nanosecond clock. The addressing error takes no
    // time at all, since it is found before any waiting. The last row shows that a timeout still
    // hands over the bytes received up to then.
    const row rows[] = {
        {"no talker", {cb::unl, cb::lad(iOwn), cb::unt}, term_in(), errTimeout, 2500000000u, ""},
        {"a talker with nothing to say", {cb::unl, cb::lad(iOwn), cb::tad(5)}, term_in(), errTimeout,
         2500000000u, ""},
        {"interface not listener", {cb::unl, cb::tad(3)}, term_in(), errAddressing, 0, ""},
        {"END not a delimiter", {cb::unl, cb::lad(iOwn), cb::tad(3)}, noEnd, errTimeout, 2500000000u,
         "GUSIM,TEST,7,1.0\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        address_listeners({cb::lad(3)});
        ASSERT_EQ(cwr("*IDN?\n", term_out()).eErr, 0u);
        ASSERT_EQ(cmd(r.addressing).eErr, 0u);
        // The clock is read after the addressing, so only the read itself is measured.
        const sim_time t0 = b.now();
        const read_result rd = read(100, r.tin, time_val{2, 500000000});
        ASSERT_EQ(rd.reps.size(), 1u);
        EXPECT_EQ(rd.last().eErr, r.eErr);
        EXPECT_EQ(rd.data, r.data);
        EXPECT_EQ(b.now() - t0, r.tiTaken);
        // Rows that read nothing leave an answer waiting in the instrument; clearing it keeps that
        // answer out of the next row.
        gen.clear();
    }
}

// The multimeter needs a measuring time after a change; the read waits for
// it in virtual time, not for the whole time limit.
TEST_F(bus_test, read_waits_for_the_next_reading) {
    address_listeners({cb::lad(9)});
    ASSERT_EQ(cwr("F0S1X", term_out().set_end(true)).eErr, 0u);
    address_talker({cb::tad(9)});
    const sim_time t0 = b.now();
    const read_result rd = read(2048, term_in(), time_val{10, 0});
    EXPECT_EQ(rd.last().eErr, 0u);
    EXPECT_EQ(rd.last().fDelEnd, 1u);
    // The comparison is exact because the clock is virtual: the wait must end at the moment the
    // reading is ready, well short of the 10 second limit.
    EXPECT_EQ(b.now() - t0, sim_dmm::sample_time(1));
    EXPECT_EQ(rd.data.substr(0, 4), "NVDC");
}

TEST_F(bus_test, serial_poll_srq_and_the_wait) {
    uc_wait srq;
    // fWait selects the events to wait for and fClear those to clear once seen. The same bit in
    // both means that each wait uses up the event it reports.
    srq.fWait = srq.fClear = evSrq;
    // No request: the wait runs to its limit in virtual time.
    srq.ti = time_val{10, 0};
    sim_time t0 = b.now();
    EXPECT_EQ(err_of(exchange(srq)), errTimeout);
    EXPECT_EQ(b.now() - t0, 10 * tiSecond);

    quiet.request_service(0x01);
    // A zero limit only asks whether the event is there. A request already pending must therefore
    // be found without any time passing.
    srq.ti = time_val{0, 0};
    const uc_buf rep = exchange(srq);
    EXPECT_EQ(err_of(rep), 0u);
    EXPECT_EQ(rec_as<uc_stat>(rep).fStat & evSrq, evSrq);
    // The wait has cleared the latched event but not the line. SRQ stays asserted until the device
    // that asked is polled.
    EXPECT_EQ(rec_as<uc_lines_rep>(exchange(uc_lines())).fStat & lnSrq, lnSrq);

    address_talker({cb::spe, cb::tad(5)});
    EXPECT_TRUE(b.bus().serial_poll_mode());
    read_result rd = read(1);
    // 0x41 is the device's own status 0x01 with 0x40 added, the bit that says it requested
    // service. The second poll gives plain 0x01, because the first one took the request back.
    EXPECT_EQ(rd.data, "\x41");
    EXPECT_EQ(rd.last().fDel, 0u);  // a status byte comes without END
    rd = read(1);
    EXPECT_EQ(rd.data, "\x01");  // polling answered the request
    ASSERT_EQ(cmd({cb::spd, cb::unt}).eErr, 0u);
    EXPECT_FALSE(b.bus().serial_poll_mode());
    // The same zero-limit wait as before the poll now finds nothing, which shows that no event was
    // left latched.
    EXPECT_EQ(err_of(exchange(srq)), errTimeout);
}

TEST_F(bus_test, multimeter_requests_service_by_its_mask) {
    address_listeners({cb::lad(9)});
    ASSERT_EQ(cwr("S1M10Q1X", term_out().set_end(true)).eErr, 0u);
    uc_wait srq;
    srq.fWait = srq.fClear = evSrq;
    srq.ti = time_val{10, 0};
    const sim_time t0 = b.now();
    EXPECT_EQ(err_of(exchange(srq)), 0u);
    // The first reading after the change ends the wait.
    EXPECT_EQ(b.now() - t0, sim_dmm::sample_time(1));
    // The poll has to name the device: serial poll enable, then its talk address. Reading the
    // status byte also releases the line, as the last check shows.
    address_talker({cb::spe, cb::tad(9)});
    const read_result rd = read(1);
    ASSERT_EQ(rd.data.size(), 1u);
    EXPECT_EQ(static_cast<uint8_t>(rd.data[0]), fStbRqs | sim_dmm::stbReading);
    EXPECT_FALSE(b.bus().srq());
}

TEST_F(bus_test, stuck_srq) {
    // The fault holds the SRQ line without any device asking. The wait must report this as an
    // error of its own rather than as a request that no poll could ever answer.
    b.faults().stuck_srq(true);
    uc_wait srq;
    srq.fWait = srq.fClear = evSrq;
    EXPECT_EQ(err_of(exchange(srq)), errSrqStuck);
    EXPECT_EQ(rec_as<uc_lines_rep>(exchange(uc_lines())).fStat & lnSrq, lnSrq);
    // A device that does ask makes it a plain SRQ again.
    quiet.request_service(0);
    EXPECT_EQ(err_of(exchange(srq)), 0u);
    // The status byte is reset directly instead of by a poll, so the request ends without bus
    // traffic. With the fault removed as well, the next wait has nothing to find.
    quiet.stb = 0;
    b.faults().stuck_srq(false);
    EXPECT_EQ(err_of(exchange(srq)), errTimeout);
}

TEST_F(bus_test, parallel_poll_after_ppe) {
    sim_silent& other = b.add_silent(6);
    quiet.fIst = true;
    other.fIst = false;
    struct row {
        const char* name;
        std::vector<uint8_t> config;
        uint32_t fPpr;
    };
    const row rows[] = {
        {"none configured", {}, 0},
        // PPE 0110 S PPP: sense 1 line 2 for 5, sense 0 line 3 for 6.
        {"both", {cb::unl, cb::lad(5), cb::ppc, 0x6A, cb::unl, cb::lad(6), cb::ppc, 0x63}, 0x0C},
        {"a response only where ist equals the sense",
         {cb::unl, cb::lad(5), cb::ppc, 0x62, cb::unl, cb::lad(6), cb::ppc, 0x63},
         0x08},
        {"disabled by PPD", {cb::unl, cb::lad(6), cb::ppc, cb::ppd}, 0},
        {"PPE without PPC is a secondary address", {cb::unl, cb::lad(5), 0x6A}, 0},
        {"unconfigured by PPU", {cb::unl, cb::lad(5), cb::ppc, 0x6A, cb::ppu}, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Parallel poll settings survive an unlisten, so each row starts by dropping those of the
        // row before.
        ASSERT_EQ(cmd({cb::ppu}).eErr, 0u);
        if (!r.config.empty()) {
            ASSERT_EQ(cmd(r.config).eErr, 0u);
        }
        const uc_buf rep = exchange(uc_pp());
        ASSERT_EQ(rep.eType(), uc_pp_rep::kCode);
        EXPECT_EQ(rec_as<uc_pp_rep>(rep).eErr, 0u);
        EXPECT_EQ(rec_as<uc_pp_rep>(rep).fPpr, r.fPpr);
    }
    // The interface's own response: line 1 on ist 1.
    ASSERT_EQ(cmd({cb::ppu}).eErr, 0u);
    uc_ppc local;
    local.fEnable = 1;
    local.fSPPP = 0x9;
    ASSERT_EQ(err_of(exchange(local)), 0u);
    EXPECT_EQ(rec_as<uc_pp_rep>(exchange(uc_pp())).fPpr, 0u);
    uc_ist ist;
    ist.fIst = 1;
    ASSERT_EQ(err_of(exchange(ist)), 0u);
    EXPECT_EQ(rec_as<uc_pp_rep>(exchange(uc_pp())).fPpr, 0x02u);
}

TEST_F(bus_test, ndac_with_a_listener_at_a_primary_or_a_secondary_address) {
    b.add_silent(sim_addr(12, 2));
    std::vector<uint8_t> all{cb::unl, cb::lad(12)};
    // Builds one transfer with the primary and all secondaries from 0 to 30. Secondary 2 is among
    // them, so the device is addressed on the way, and the ones after it must not unaddress it
    // again.
    for (int sa = 0; sa <= 30; ++sa) all.push_back(cb::sad(sa));
    struct row {
        const char* name;
        std::vector<uint8_t> probe;
        bool fNdac;
    };
    const row rows[] = {
        {"listener at a primary address", {cb::unl, cb::lad(5)}, true},
        {"nobody at the address", {cb::unl, cb::lad(7)}, false},
        {"unlistened", {cb::lad(5), cb::unl}, false},
        {"a secondary device without its secondary", {cb::unl, cb::lad(12)}, false},
        {"with its secondary", {cb::unl, cb::lad(12), cb::sad(2)}, true},
        {"with another secondary", {cb::unl, cb::lad(12), cb::sad(3)}, false},
        {"all 31 secondaries in one transfer", all, true},
        {"only the interface listens", {cb::unl, cb::lad(iOwn)}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(cmd(r.probe).eErr, 0u);
        EXPECT_EQ((settled_lines() & lnNdac) != 0, r.fNdac);
    }
    // The secondary may follow after a standby: the primary stays pending.
    ASSERT_EQ(cmd({cb::unl, cb::lad(12)}).eErr, 0u);
    // The primary address alone must not make the device a listener, so NDAC stays false. After
    // the standby only the secondary is sent, and that has to be enough.
    EXPECT_EQ(settled_lines() & lnNdac, 0u);
    ASSERT_EQ(cmd({cb::sad(2)}).eErr, 0u);
    EXPECT_EQ(settled_lines() & lnNdac, lnNdac);
}

TEST(bench_lines, no_line_sensing_is_a_missing_capability) {
    sim_bench b(0);
    b.add_silent(5);
    ASSERT_EQ(b.bus().open(true, sim_addr(iOwn)), 0u);
    uint32_t w = 0;
    // A bench built with no line sensing must report an error, not a word of zeros, which would
    // look like a bus with all lines false.
    EXPECT_EQ(b.bus().lines(w), errCapability);
}

TEST_F(bus_test, remote_lockout_and_local) {
    uc_ren ren;
    ren.fSet = 1;
    ASSERT_EQ(err_of(exchange(ren)), 0u);
    struct row {
        const char* name;
        std::vector<uint8_t> bytes;
        bool fRemote, fLockout;
    };
    // The rows build on each other and their order counts: nothing is reset in between, so the
    // lockout set in the second row is still there in the fourth.
    const row rows[] = {
        {"addressed to listen with REN", {cb::unl, cb::lad(5)}, true, false},
        {"lockout", {cb::llo}, true, true},
        {"go to local keeps the lockout", {cb::gtl}, false, true},
        {"listening again", {cb::unl, cb::lad(5)}, true, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(cmd(r.bytes).eErr, 0u);
        EXPECT_EQ(quiet.fRemote, r.fRemote);
        EXPECT_EQ(quiet.fLockout, r.fLockout);
        EXPECT_EQ(b.bus().node(5)->fRemote, r.fRemote);
    }
    // Dropping REN ends both states at once, and no further command byte is needed for it.
    ren.fSet = 0;
    ASSERT_EQ(err_of(exchange(ren)), 0u);
    EXPECT_FALSE(quiet.fRemote);
    EXPECT_FALSE(quiet.fLockout);
    // Without REN no device goes remote.
    ASSERT_EQ(cmd({cb::unl, cb::lad(5), cb::llo}).eErr, 0u);
    EXPECT_FALSE(quiet.fRemote);
    EXPECT_FALSE(quiet.fLockout);
}

TEST_F(bus_test, clear_and_trigger) {
    // Selected device clear and trigger act only on devices that listen. The second transfer sends
    // the same two bytes after an unlisten, and the counters must not move.
    ASSERT_EQ(cmd({cb::unl, cb::lad(5), cb::sdc, cb::get}).eErr, 0u);
    EXPECT_EQ(quiet.cClears, 1);
    EXPECT_EQ(quiet.cTriggers, 1);
    ASSERT_EQ(cmd({cb::unl, cb::sdc, cb::get}).eErr, 0u);  // nobody listens
    EXPECT_EQ(quiet.cClears, 1);
    EXPECT_EQ(quiet.cTriggers, 1);
    // Device clear reaches devices whether they are addressed or not, so the count goes up
    // although nobody listens.
    ASSERT_EQ(cmd({cb::dcl}).eErr, 0u);  // everybody
    EXPECT_EQ(quiet.cClears, 2);
}

TEST_F(bus_test, ifc_unaddresses_and_takes_its_time) {
    // Sets up a listener, a talker and serial poll mode, so that each of them can be seen to go
    // when IFC arrives.
    ASSERT_EQ(cmd({cb::unl, cb::lad(5), cb::tad(3), cb::spe}).eErr, 0u);
    uc_ifc ifc;
    ifc.ti = time_val{1, 0};
    const sim_time t0 = b.now();
    EXPECT_EQ(err_of(exchange(ifc)), 0u);
    EXPECT_EQ(b.now() - t0, tiSecond);
    EXPECT_FALSE(b.bus().node(5)->fListen);
    EXPECT_FALSE(b.bus().node(3)->fTalk);
    EXPECT_FALSE(b.bus().serial_poll_mode());
    EXPECT_TRUE(b.bus().is_cic());
    EXPECT_TRUE(b.bus().atn());
    // Nanoseconds run from 0 to 999999999; a full second belongs in the other field, so this value
    // is refused.
    ifc.ti.nanoseconds = 1000000000;
    EXPECT_EQ(err_of(exchange(ifc)), errArgument);
}

TEST_F(bus_test, passing_control) {
    // Only 4 of the 5 bytes count: control passes with the take control byte, and from then on the
    // interface may not send the last unlisten.
    ASSERT_EQ(cmd({cb::unl, cb::lad(iOwn), cb::tad(5), cb::tct, cb::unl}).cTrans, 4u);
    EXPECT_FALSE(b.bus().is_cic());
    EXPECT_EQ(cmd({cb::unl}).eErr, errNotCic);
    // The standby that completes the pass is accepted; taking control is not.
    uc_ca ca;
    ca.fCa = 0;
    EXPECT_EQ(err_of(exchange(ca)), 0u);
    EXPECT_FALSE(b.bus().atn());
    ca.fCa = 1;
    EXPECT_EQ(err_of(exchange(ca)), errNotCic);
    EXPECT_FALSE(b.bus().is_cic());
    // The latched event is seen once, then cleared by the wait.
    uc_wait passed;
    passed.fWait = passed.fClear = evCtlPassed;
    EXPECT_EQ(err_of(exchange(passed)), 0u);
    EXPECT_EQ(err_of(exchange(passed)), errTimeout);
    // IFC is how the system controller takes the bus back. It works without being in charge, where
    // the request to take control was refused.
    uc_ifc ifc;
    EXPECT_EQ(err_of(exchange(ifc)), 0u);
    EXPECT_TRUE(b.bus().is_cic());
}

TEST_F(bus_test, request_19_clears_latched_events) {
    address_listeners({cb::lad(3)});
    ASSERT_EQ(cwr("*TST?\n", term_out()).eErr, 0u);
    address_talker({cb::tad(3)});
    ASSERT_EQ(read(100).last().fDelEnd, 1u);
    // The read that ended on END left this event latched. Checking it first makes sure that the
    // request below really has something to clear.
    EXPECT_EQ(b.bus().events() & evEnd, evEnd);
    const uc_buf rep = exchange(uc_gco_19());
    EXPECT_EQ(err_of(rep), 0u);
    EXPECT_EQ(b.bus().events() & evEnd, 0u);
    // The reply must show the state after the clearing, so the event may not turn up in it either.
    EXPECT_EQ(rec_as<uc_stat>(rep).fStat & evEnd, 0u);
}

TEST_F(bus_test, generic_instrument_at_a_secondary_address) {
    sim_generic& g = b.add_generic(sim_addr(8, 4), "GUSIM,SECONDARY,1,1.0");
    address_listeners({cb::lad(8), cb::sad(4)});
    // Two queries in one message, in lower case, give one answer with the parts joined by ';' and
    // a single newline at the end.
    ASSERT_EQ(cwr("*idn?;*tst?\n", term_out()).eErr, 0u);
    address_talker({cb::tad(8), cb::sad(4)});
    EXPECT_EQ(read(100).data, "GUSIM,SECONDARY,1,1.0;0\n");
    // Another secondary of the same primary unaddresses the talker.
    address_listeners({cb::lad(8), cb::sad(4)});
    ASSERT_EQ(cwr("*IDN?\n", term_out()).eErr, 0u);
    // The talker is addressed properly first and then displaced by secondary 5, where no device
    // lives. The read finds no talker, and the message bit below shows that the answer is still
    // waiting in the instrument.
    address_talker({cb::tad(8), cb::sad(4), cb::tad(8), cb::sad(5)});
    const read_result rd = read(100, term_in(), time_val{0, 0});
    EXPECT_EQ(rd.last().eErr, errTimeout);
    EXPECT_EQ(g.status_byte() & sim_generic::stbMessage, sim_generic::stbMessage);
}

TEST_F(bus_test, bad_arguments) {
    struct row {
        const char* name;
        uc_buf req;
    };
    uc_wait w;
    w.ti.nanoseconds = 1000000000;
    uc_ren ren;
    ren.fSet = 2;
    uc_ppc ppc;
    // The field holds four bits, sense and line, so 0x10 is the first value that doesn't fit.
    ppc.fSPPP = 0x10;
    uc_ca ca;
    ca.fTcs = 3;
    // uc_buf wraps records of different types, which lets one table hold them all. Each has a
    // single field out of range and is otherwise left at its defaults.
    const row rows[] = {{"nanoseconds", uc_buf(w)}, {"flag", uc_buf(ren)}, {"ppc bits", uc_buf(ppc)},
                        {"take control flag", uc_buf(ca)}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(err_of(exchange(r.req)), errArgument);
    }
    term_in tin;
    // An EOS list may have three entries, as an earlier test uses, and 4 is one too many. The
    // device is addressed properly first, so the argument must be what the read is refused for.
    tin.cEos = 4;
    address_talker({cb::tad(3)});
    EXPECT_EQ(read(10, tin).last().eErr, errArgument);
    address_listeners({cb::lad(5)});
    term_out to;
    to.fEnd = 2;
    EXPECT_EQ(cwr("x", to).eErr, errArgument);
    // The write with the bad option must be refused before its first byte goes out; the device was
    // listening and would have recorded it.
    EXPECT_TRUE(quiet.heard.empty());
}

}  // namespace
