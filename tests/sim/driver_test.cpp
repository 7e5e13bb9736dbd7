// The simulated driver at its interface: the open and close exchange, the
// reply type of every request, malformed requests, and each fault knob.
#include <functional>

#include "sim_client.h"

namespace {

// Checks a simulated driver one level below the controller, by sending it request records and
// examining the replies. Requests travel through the kernel channel ch, either as one exchange or
// as a send_request followed by receive_reply, or as hand-built control blocks through raw_dev.
// All of them reach the driver of the bench b, whose log keeps the calls with their refusal
// reasons and the requests taken. Requests other than open and close report errNotOpen until the
// interface is opened, so tests that need the bus open it first. Faults are armed through
// b.faults() ahead of the request they are to strike.
class driver_test : public bench_test {
protected:
    // The base class has built b by the time this initialiser runs, so the device is on the bench
    // before the test body starts.
    sim_silent& dev = b.add_silent(5);
};

TEST_F(driver_test, open_and_close) {
    struct row {
        const char* name;
        uint32_t fSc, iPa, fSa, iSa;
        uint32_t eErr;
        bool fCic;
    };
    // Address 31 is no device address in IEEE 488: 0x20 + 31 = 0x3f is unlisten and 0x40 + 31 =
    // 0x5f is untalk. The fSc flag takes 0 or 1, so 2 is an argument error and does not count as
    // true.
    const row rows[] = {
        {"system controller", 1, 30, 0, 0, 0, true},
        {"with a secondary address", 1, 0, 1, 30, 0, true},
        {"not system controller", 0, 30, 0, 0, 0, false},
        {"primary address 31", 1, 31, 0, 0, errArgument, false},
        {"secondary address 31", 1, 30, 1, 31, errArgument, false},
        {"flag word 2", 2, 30, 0, 0, errArgument, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        uc_open req;
        req.ifConfig.fSc = r.fSc;
        req.ifConfig.iPa = r.iPa;
        req.ifConfig.fSa = r.fSa;
        req.ifConfig.iSa = r.iSa;
        const uc_buf rep = exchange(req);
        ASSERT_EQ(rep.eType(), uc_stat_info::kCode);
        ASSERT_EQ(rep._size, sizeof(uc_stat_info));
        const uc_stat_info info = rec_as<uc_stat_info>(rep);
        EXPECT_EQ(info.eErr, r.eErr);
        // The description comes whatever the outcome: the controller keeps it.
        EXPECT_EQ(info.info.fLinec & lnNdac, lnNdac);
        EXPECT_EQ(info.info.eArch, archSim);
        EXPECT_EQ(b.bus().is_open(), r.eErr == 0);
        // Opening as system controller also puts the interface in charge of the bus; opening
        // without that role succeeds but leaves it out of charge.
        EXPECT_EQ(b.bus().is_cic(), r.fCic);

        // Close reports no error even after a refused open, so each row can end the same way and
        // leave the interface closed for the next.
        const uc_buf repClose = exchange(uc_close());
        EXPECT_EQ(repClose.eType(), uc_stat::kCode);
        EXPECT_EQ(err_of(repClose), 0u);
        EXPECT_FALSE(b.bus().is_open());
    }
    // Both went through the exchange code; the log holds the records as sent.
    ASSERT_EQ(b.log().requests.size(), 2 * (sizeof rows / sizeof rows[0]));
    // Six rows give twelve records in pairs, the open at an even index and its close right after.
    // Opens refused for their arguments are logged too, because as records they are well formed.
    EXPECT_EQ(b.log().requests[0].code, ioc_exchange);
    EXPECT_EQ(b.log().requests[0].as<uc_open>().ifConfig.iPa, 30u);
    EXPECT_EQ(b.log().requests[1].type(), uc_close::kCode);
}

// Every single request has its reply type; before open each reports no board.
TEST_F(driver_test, reply_types_and_no_board_before_open) {
    uc_ifc ifc;
    ifc.ti = time_val{0, 100000};
    uc_ren ren;
    ren.fSet = 1;
    uc_wait wait;
    uc_ca ca;
    ca.fCa = 1;
    uc_ist ist;
    uc_ppc ppc;
    struct row {
        const uc* req;
        int32_t eReply;
    };
    const uc_lines lines;
    const uc_gco_19 r19;
    const uc_pp pp;
    const row rows[] = {{&ifc, uc_stat::kCode},     {&ren, uc_stat::kCode},  {&wait, uc_stat::kCode},
                        {&lines, uc_lines_rep::kCode}, {&ca, uc_stat::kCode}, {&ist, uc_stat::kCode},
                        {&r19, uc_stat::kCode},     {&ppc, uc_stat::kCode},  {&pp, uc_pp_rep::kCode}};
    // The closed pass has to come first, since the open made in the second pass stays in force for
    // the rest of the test.
    for (bool fOpen : {false, true}) {
        if (fOpen) {
            ASSERT_EQ(open(), 0u);
        }
        for (const row& r : rows) {
            SCOPED_TRACE(testing::Message() << "type " << r.req->eType() << (fOpen ? " open" : " closed"));
            const uc_buf rep = exchange(*r.req);
            EXPECT_EQ(rep.eType(), r.eReply);
            // The size must suit the reply type even when the reply just reports an error.
            EXPECT_EQ(rep._size, uc_info(r.eReply)->size);
            // The wait has nothing to wait for and ends on its time limit.
            const uint32_t eOpen = r.req->eType() == uc_wait::kCode ? errTimeout : 0;
            // While closed, the wait too reports errNotOpen, so that check comes before its time
            // limit can matter.
            EXPECT_EQ(err_of(rep), fOpen ? eOpen : errNotOpen);
        }
    }
}

// A raw client of the served path, for blocks the kernel channel never builds.
struct raw_dev {
    dev_file f;
    // EXPECT and not ASSERT, because the fatal form returns from the function and cannot be used
    // in a constructor.
    explicit raw_dev(const char* path) { EXPECT_TRUE(dev_open(path, f)); }
    ~raw_dev() { dev_close(f); }
    // The same block serves as input and output, so the driver's changes to it are visible to the
    // caller. The result is 0 on success and the system error otherwise; cb lets a test claim a
    // false block size.
    uint32_t call(uint32_t code, drv_block& blk, uint32_t cb = sizeof(drv_block)) {
        return dev_control(f, code, &blk, cb, &blk, cb) ? 0 : dev_last_error();
    }
};

drv_block request_block(const uc& r) {
    drv_block blk;
    // The block points at r and copies nothing, so r must outlive the call, and changes made to r
    // afterwards reach the driver. The view's length, however, is fixed here from _size as it
    // stands now.
    blk.reqRec = buf_view(&r, r._size);
    return blk;
}

TEST_F(driver_test, malformed_requests_get_a_driver_error) {
    ASSERT_EQ(open(), 0u);
    raw_dev raw(b.path());
    uc_buf rep;
    // One byte over the limit, so the oversized chunk still points at real memory.
    uint8_t data[cChunkMax + 1] = {};
    uc_ifc ifc;
    uc_cmd cmdReq;
    cmdReq.fLast = 1;

    struct row {
        const char* name;
        // The lambdas capture the locals by reference and run in the loop below, after the whole
        // table has been built.
        std::function<uint32_t()> call;
        // The caller sees the same system error for all rows; what tells them apart is the reason
        // in the call log.
        sim_refusal eWhy;
    };
    const row rows[] = {
        {"unknown control code",
         [&] {
             drv_block blk = request_block(ifc);
             return raw.call(0x222013, blk);
         },
         refCode},
        {"block of the wrong size",
         [&] {
             drv_block blk = request_block(ifc);
             // Both lengths are given as half a block, while the request inside it is sound.
             return raw.call(ioc_send_request, blk, sizeof blk / 2);
         },
         refBlock},
        {"no request record",
         [&] {
             drv_block blk;
             return raw.call(ioc_send_request, blk);
         },
         refRecord},
        {"record shorter than a header",
         [&] {
             drv_block blk;
             blk.reqRec = buf_view(&ifc, 4);
             return raw.call(ioc_send_request, blk);
         },
         refRecord},
        {"view with its data end past its limit",
         [&] {
             drv_block blk = request_block(ifc);
             // The view's data end stays at base plus the record size, so it now lies beyond the
             // limit.
             blk.reqRec.limit = blk.reqRec.base;
             return raw.call(ioc_send_request, blk);
         },
         refBlock},
        {"unknown type",
         [&] {
             // The header is well formed and its size agrees with the view, which leaves the type
             // as the one thing to refuse.
             uc bad(0x3, sizeof(uc));
             drv_block blk = request_block(bad);
             return raw.call(ioc_send_request, blk);
         },
         refType},
        {"a reply type sent as request",
         [&] {
             uc_stat st;
             drv_block blk = request_block(st);
             return raw.call(ioc_send_request, blk);
         },
         refType},
        {"another interface's type",
         [&] {
             uc_gti_port p;
             drv_block blk = request_block(p);
             return raw.call(ioc_send_request, blk);
         },
         refType},
        {"_size other than the view",
         [&] {
             uc_ifc r;
             drv_block blk = request_block(r);
             // The view was measured before this change, so the record and its view now disagree
             // about the length.
             r._size = 12;
             return raw.call(ioc_send_request, blk);
         },
         refSize},
        {"_size other than the type's",
         [&] {
             uc_buf r{uc_ifc()};
             // Set before the view is made, so record and view agree on a length 4 bytes too long
             // and the comparison with the type's own size has to catch it. The uc_buf gives the
             // extra bytes room.
             r._size = sizeof(uc_ifc) + 4;
             drv_block blk = request_block(r);
             return raw.call(ioc_send_request, blk);
         },
         refSize},
        {"data with a request that carries none",
         [&] {
             drv_block blk = request_block(ifc);
             blk.reqData = buf_view(data, 3);
             return raw.call(ioc_send_request, blk);
         },
         refData},
        {"a chunk over 512 bytes",
         [&] {
             drv_block blk = request_block(cmdReq);
             // 513 bytes, one more than a chunk may hold.
             blk.reqData = buf_view(data, cChunkMax + 1);
             return raw.call(ioc_send_request, blk);
         },
         refData},
        {"a reply with nothing pending",
         [&] {
             drv_block blk;
             blk.repRec = buf_view(&rep, rep._size);
             return raw.call(ioc_receive_reply, blk);
         },
         refNothingOwed},
        {"a reply without a record buffer",
         [&] {
             drv_block blk;
             // Nothing is owed at this point either, yet the reason must be refBlock: the missing
             // buffer is noticed first.
             return raw.call(ioc_receive_reply, blk);
         },
         refBlock},
        {"an exchange whose reply buffer is missing",
         [&] {
             drv_block blk = request_block(ifc);
             return raw.call(ioc_exchange, blk);
         },
         refBlock},
        {"a reply buffer too small for the reply",
         [&] {
             uc_open o;
             o.ifConfig.fSc = 1;
             o.ifConfig.iPa = iOwn;
             drv_block blk = request_block(o);
             // An open is answered with a uc_stat_info, and the buffer offered has room for a
             // plain uc_stat.
             blk.repRec = buf_view(&rep, sizeof(uc_stat));
             return raw.call(ioc_exchange, blk);
         },
         refReplyRoom},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Taken before each row, since a refused call is added to calls but must leave requests
        // alone.
        const std::size_t cRequests = b.log().requests.size();
        EXPECT_EQ(r.call(), dev_err_invalid_data());
        ASSERT_FALSE(b.log().calls.empty());
        EXPECT_EQ(b.log().calls.back().eWhy, r.eWhy);
        EXPECT_EQ(b.log().calls.back().err, dev_err_invalid_data());
        // A refused record is not taken.
        EXPECT_EQ(b.log().requests.size(), cRequests);
    }
    // The driver is still in service.
    EXPECT_EQ(err_of(exchange(uc_ist())), 0u);
}

// The block may come back in a second buffer; the driver writes it there.
TEST_F(driver_test, reply_block_goes_to_the_out_buffer) {
    raw_dev raw(b.path());
    uc_open o;
    o.ifConfig.fSc = 1;
    o.ifConfig.iPa = iOwn;
    uc_buf rep;
    drv_block in = request_block(o);
    in.repRec = buf_view(&rep, rep._size);
    drv_block out;
    ASSERT_TRUE(dev_control(raw.f, ioc_exchange, &in, sizeof in, &out, sizeof out));
    // out starts without any view, so finding rep's address in it shows that the driver filled in
    // the second block.
    EXPECT_EQ(out.repRec.base, reinterpret_cast<uint8_t*>(&rep));
    // cur marks the end of the data written, so the distance from base to cur is the size of the
    // reply.
    EXPECT_EQ(out.repRec.cur, reinterpret_cast<uint8_t*>(&rep) + sizeof(uc_stat_info));
    EXPECT_EQ(rep.eType(), uc_stat_info::kCode);
}

TEST_F(driver_test, fail_the_nth_control_request) {
    ASSERT_EQ(open(), 0u);
    const uint32_t errSys = 1117;
    // Calls are counted from here. An exchange is a single control call, so the uc_ist is number 1
    // and the uc_ren is number 2, the one that fails.
    b.faults().fail_call(2, errSys);
    uc_ren ren;
    ren.fSet = 1;
    EXPECT_EQ(err_of(exchange(uc_ist())), 0u);  // the first from now passes
    uc_buf rep;
    buf_view none;
    const gu_stat* s = ch->exchange(ren, buf_view(), rep, none);
    ASSERT_TRUE(s->failed());
    EXPECT_STREQ(s->text, "DeviceIoControl() failed");
    EXPECT_EQ(static_cast<uint32_t>(s->number), errSys);
    EXPECT_EQ(b.log().calls.back().eWhy, refInjected);
    // The failed request did nothing and was not taken.
    EXPECT_FALSE(b.bus().ren_on());
    EXPECT_EQ(b.log().requests.back().type(), uc_ist::kCode);
    // The knob fired once: a new channel works.
    ch.reset(new kernel_channel(&desc, szPrefix, "0"));
    EXPECT_EQ(err_of(exchange(ren)), 0u);
    EXPECT_TRUE(b.bus().ren_on());
    // A code of 0 still fails the call.
    b.faults().fail_call(1, 0);
    EXPECT_TRUE(ch->exchange(ren, buf_view(), rep, none)->failed());
    // An error code of 0 could be taken for success, so the failure is reported as invalid data
    // instead.
    EXPECT_EQ(static_cast<uint32_t>(ch->number), dev_err_invalid_data());
}

TEST_F(driver_test, recording_off_keeps_nothing) {
    // Switched off before the open, so that not even that exchange is recorded.
    b.log().fOn = false;
    ASSERT_EQ(open(), 0u);
    EXPECT_TRUE(b.log().calls.empty());
    EXPECT_TRUE(b.log().requests.empty());
    EXPECT_TRUE(b.log().replies.empty());
}

TEST_F(driver_test, fail_open) {
    // Unlike the first argument of fail_call, this 2 is an error code, not a count; it comes back
    // in other.number.
    b.faults().fail_open(2);
    kernel_channel other(&desc, szPrefix, "0");
    EXPECT_TRUE(other.failed());
    EXPECT_STREQ(other.text, "can't open");
    EXPECT_EQ(other.number, 2);
}

// An injected error answers the chosen type and the request has no effect.
TEST_F(driver_test, error_for_a_request_type) {
    ASSERT_EQ(open(), 0u);
    uc_ren ren;
    ren.fSet = 1;

    b.faults().error_for(uc_ren::kCode, errNotSc);
    EXPECT_EQ(err_of(exchange(ren)), errNotSc);
    EXPECT_FALSE(b.bus().ren_on());
    EXPECT_EQ(err_of(exchange(ren)), 0u);  // one time by default
    EXPECT_TRUE(b.bus().ren_on());

    // The silent device is made a listener first. Otherwise its empty record below would say
    // nothing about whether the failed writes sent any data.
    address_listeners({cb::lad(5)});
    // A count of -1 keeps the fault standing, so both writes fail.
    b.faults().error_for(uc_cwr::kCode, errNoListener, -1);
    for (int i = 0; i < 2; ++i) {
        const uc_out_rep w = cwr("abc", term_out().set_end(true));
        EXPECT_EQ(w.eErr, errNoListener);
        EXPECT_EQ(w.cTrans, 0u);
    }
    EXPECT_TRUE(dev.heard.empty());

    sim_generic& gen = b.add_generic(3);
    address_listeners({cb::lad(3)});
    // A count of 0 removes the standing fault, without which the *IDN? write would fail as well.
    b.faults().error_for(uc_cwr::kCode, 0, 0);
    ASSERT_EQ(cwr("*IDN?\n", term_out()).eErr, 0u);
    address_talker({cb::tad(3)});
    b.faults().error_for(uc_crd::kCode, errTimeout);
    const read_result r = read(100);
    // The error reply also ends the read, so there is exactly one reply and no data.
    ASSERT_EQ(r.reps.size(), 1u);
    EXPECT_EQ(r.last().eErr, errTimeout);
    EXPECT_TRUE(r.data.empty());
    // The reply stayed with the instrument.
    EXPECT_EQ(gen.status_byte() & sim_generic::stbMessage, sim_generic::stbMessage);
}

TEST_F(driver_test, odd_reply_type_then_the_owed_reply) {
    // A single request: the odd record comes first, the real one next.
    b.faults().odd_reply_for(uc_open::kCode, uc_stat::kCode);
    // The open does take effect despite the odd record, and the writes further down rely on the
    // interface being open.
    uc_open o;
    o.ifConfig.fSc = 1;
    o.ifConfig.iPa = iOwn;
    uc_buf rep = exchange(o);
    EXPECT_EQ(rep.eType(), uc_stat::kCode);
    EXPECT_EQ(rep._size, sizeof(uc_stat));
    // A fresh buffer: the last reply shrank this one's _size to its own.
    uc_buf owed;
    buf_view none;
    ASSERT_FALSE(ch->receive_reply(owed, none)->failed());
    EXPECT_EQ(owed.eType(), uc_stat_info::kCode);

    // A read: the stream goes on after the odd record.
    b.add_generic(3);
    address_listeners({cb::lad(3)});
    ASSERT_EQ(cwr("*TST?\n", term_out()).eErr, 0u);
    address_talker({cb::tad(3)});
    b.faults().odd_reply_for(uc_crd::kCode, 0x7E);  // outside the catalog: a bare header
    uc_crd req;
    req.cMax = 10;
    // Sent and received in separate steps, because one read request has two replies to collect
    // here, the odd one and then the data.
    ASSERT_FALSE(ch->send_request(req, buf_view())->failed());
    uint8_t buf[10];
    buf_view win(buf, sizeof buf);
    uc_buf odd;
    ASSERT_FALSE(ch->receive_reply(odd, win)->failed());
    EXPECT_EQ(odd.eType(), 0x7E);
    EXPECT_EQ(odd._size, sizeof(uc));
    EXPECT_EQ(win.size(), 0u);
    // The odd reply left win with a size of 0, so the whole buffer is offered again for the data.
    win = buf_view(buf, sizeof buf);
    uc_buf data;
    ASSERT_FALSE(ch->receive_reply(data, win)->failed());
    ASSERT_EQ(data.eType(), uc_crd_rep::kCode);
    // After the receive, win.size() is the number of bytes delivered, here 2.
    EXPECT_EQ(as_text(std::vector<uint8_t>(buf, buf + win.size())), "0\n");
    EXPECT_EQ(rec_as<uc_crd_rep>(data).fDelEnd, 1u);
}

TEST_F(driver_test, data_position_past_the_window) {
    ASSERT_EQ(open(), 0u);
    b.add_generic(3);
    address_listeners({cb::lad(3)});
    ASSERT_EQ(cwr("*TST?\n", term_out()).eErr, 0u);
    address_talker({cb::tad(3)});
    b.faults().data_past_window_for(uc_crd::kCode, 5);

    raw_dev raw(b.path());
    uc_crd req;
    req.cMax = 10;
    drv_block blk = request_block(req);
    ASSERT_EQ(raw.call(ioc_send_request, blk), 0u);
    uc_buf rep;
    uint8_t buf[10];
    drv_block rb;
    rb.repRec = buf_view(&rep, rep._size);
    rb.repData = buf_view(buf, sizeof buf);
    ASSERT_EQ(raw.call(ioc_receive_reply, rb), 0u);
    // The reported end lies 5 past the 10-byte buffer, at buf + 15. The sum is done on integers
    // because forming a pointer that far outside an array is undefined in C++.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(rb.repData.cur), reinterpret_cast<uintptr_t>(buf) + sizeof buf + 5);
    EXPECT_EQ(rb.repData.limit, buf + sizeof buf);
    // The data itself stayed inside the window.
    EXPECT_EQ(buf[0], '0');

    // The kernel channel refuses such a reply rather than run past the buffer.
    address_listeners({cb::lad(3)});
    ASSERT_EQ(cwr("*TST?\n", term_out()).eErr, 0u);
    address_talker({cb::tad(3)});
    // Even one byte past the window must be refused.
    b.faults().data_past_window_for(uc_crd::kCode, 1);
    ASSERT_FALSE(ch->send_request(req, buf_view())->failed());
    buf_view win(buf, sizeof buf);
    EXPECT_TRUE(ch->receive_reply(rep, win)->failed());
    EXPECT_EQ(static_cast<uint32_t>(ch->number), dev_err_invalid_data());
}

// A new request drops whatever reply was still owed.
TEST_F(driver_test, a_new_request_abandons_the_owed_reply) {
    ASSERT_EQ(open(), 0u);
    uc_ist ist;
    // Sending without receiving leaves the reply to this request owed.
    ASSERT_FALSE(ch->send_request(ist, buf_view())->failed());
    uc_ren ren;
    ren.fSet = 1;
    // Both requests are answered with a uc_stat, so the type cannot show whose reply came back.
    // The proof is that nothing is left to receive afterwards.
    EXPECT_EQ(err_of(exchange(ren)), 0u);
    uc_buf rep;
    buf_view none;
    EXPECT_TRUE(ch->receive_reply(rep, none)->failed());
    EXPECT_EQ(b.log().calls.back().eWhy, refNothingOwed);
}

// Opening the device again starts with nothing owed.
TEST_F(driver_test, reopen_forgets_the_owed_reply) {
    ASSERT_EQ(open(), 0u);
    ASSERT_FALSE(ch->send_request(uc_ist(), buf_view())->failed());
    // The new channel is constructed before reset destroys the old one, so the device is opened a
    // second time while the first channel still exists.
    ch.reset(new kernel_channel(&desc, szPrefix, "0"));
    uc_buf rep;
    buf_view none;
    EXPECT_TRUE(ch->receive_reply(rep, none)->failed());
    // Two opens of the device: the channel this test began with and its replacement.
    EXPECT_EQ(b.driver().opens(), 2);
}

}  // namespace
