// Interface strings, the transport table, the kernel transport and channel.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "gu_c.h"
#include "support/sys_codes.h"

namespace {

// A driver that records every control request and answers it in place.
struct probe_driver : dev_driver {
    // One recorded control request. The block is held by value, but the pointers in it still refer
    // to the caller's records and buffers, so compare them only while those exist.
    struct call {
        uint32_t code;
        uint32_t cbIn, cbOut;
        bool sameBuffer;
        drv_block blk;  // as the driver received it
    };
    std::vector<call> calls;
    int cOpen = 0, cClose = 0;
    // Fault knobs.
    int iFailCall = -1;  // index of the call to fail
    uint32_t errFail = 0;
    // This may lie outside the reply window on purpose. dev_control stores no byte beyond the
    // limit, yet still reports this position.
    std::ptrdiff_t cbData = 0;  // reply data bytes to report
    int32_t eErrReply = 0;

    uint32_t dev_open() override {
        ++cOpen;
        return 0;
    }
    void dev_close() override { ++cClose; }
    // The request is recorded before anything is changed, so blk shows the positions as sent and a
    // failing call is counted too. After that comes the optional failure, then the reply record,
    // then the reply data.
    uint32_t dev_control(uint32_t code, void* in, uint32_t cbIn, void* out, uint32_t cbOut) override {
        drv_block& blk = *static_cast<drv_block*>(in);
        calls.push_back({code, cbIn, cbOut, in == out, blk});
        // The index is that of the call just recorded, counted from 0. The default of -1 matches
        // no call.
        if (static_cast<int>(calls.size()) - 1 == iFailCall) return errFail;
        // A send carries no reply record, so its base is null and nothing is written.
        if (blk.repRec.base) {
            uc_stat rep;
            rep.eErr = static_cast<uint32_t>(eErrReply);
            std::memcpy(blk.repRec.base, &rep, sizeof rep);
        }
        if (blk.repData.base || cbData) {
            // The loop stops at the limit but the position set afterwards does not. With a 16-byte
            // window and cbData 17, 16 bytes are written and cur is put at base + 17; with -1
            // nothing is written and cur lands before base.
            for (std::ptrdiff_t i = 0; i < cbData && blk.repData.base + i < blk.repData.limit; ++i)
                blk.repData.base[i] = static_cast<uint8_t>(0x30 + i);
            blk.repData.cur = blk.repData.base + cbData;
        }
        return 0;
    }
};

// Component n is everything after the nth colon, not just the text up to the next one: component 1
// of "kernel:A:B" is "A:B". When there are too few colons the result is an empty string, not null.
TEST(interface_string, components) {
    struct row {
        const char* s;
        const char* c1;
        const char* c2;
    };
    const row rows[] = {
        {"kernel", "", ""},     {"kernel:", "", ""},       {"kernel:A", "A", ""},
        {"kernel:A:B", "A:B", "B"}, {"kernel::B", ":B", "B"}, {"", "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.s);
        // This compares pointers: component 0 is the caller's own string, not a copy.
        EXPECT_EQ(component(r.s, 0), r.s);
        EXPECT_STREQ(component(r.s, 1), r.c1);
        EXPECT_STREQ(component(r.s, 2), r.c2);
    }
}

// The table is walked by position here, so the order of registration matters to this test, and the
// null in slot 3 marks its end. The kernel transport looks at the first letter alone, in lower
// case, which is why "kx" is accepted.
TEST(kernel_transport, accepts_strings_beginning_with_k) {
    ASSERT_NE(transport_table[0], nullptr);
    EXPECT_STREQ(transport_table[0]->name(), "kernel");
    ASSERT_NE(transport_table[1], nullptr);
    EXPECT_STREQ(transport_table[1]->name(), "prologix");
    ASSERT_NE(transport_table[2], nullptr);
    EXPECT_STREQ(transport_table[2]->name(), "vxi11");
    EXPECT_EQ(transport_table[3], nullptr);
    struct row {
        const char* s;
        bool accepted;
    };
    const row rows[] = {{"kernel", true}, {"k", true},  {"kx", true},
                        {"k:sim", true},  {"Kernel", false}, {"", false}, {"xyz", false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.s);
        connector* c = transport_lookup(r.s);
        EXPECT_EQ(c != nullptr, r.accepted);
        // The caller owns the connector that the lookup made. For a refused string this deletes
        // null, which does nothing.
        delete c;
    }
}

// The device path is prefix\name\index; opening it reaches the served driver.
TEST(kernel_transport, device_path) {
    struct row {
        const char* iface;
        const char* path;
    };
    // The prefix is all that follows the first colon, so later colons stay in it, and a string
    // without a colon gives an empty prefix and a path that starts with the separator.
    const row rows[] = {{"k:bench1", "bench1\\gco\\0"},
                        {"kernel", "\\gco\\0"},
                        {"k:a:b:c", "a:b:c\\gco\\0"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.iface);
        probe_driver drv;
        dev_serving serve(r.path, &drv);
        ASSERT_TRUE(serve.ok());
        {
            gu_handle h(r.iface);
            EXPECT_TRUE(h.good());
            ASSERT_NE(h.ctl(), nullptr);
            EXPECT_NE(h.ctl()->chan(), nullptr);
            EXPECT_EQ(drv.cOpen, 1);
        }
        EXPECT_EQ(drv.cClose, 1);  // destroying the handle closes the device
        EXPECT_TRUE(drv.calls.empty());  // and sends nothing
    }
}

// With no transport to take the string there is no controller at all, so ctl() must be checked
// before it is used.
TEST(gu_handle, no_transport_is_bad) {
    gu_handle h("xyz");
    EXPECT_EQ(h.kind, 2);
    EXPECT_STREQ(h.text, "gu_c");
    EXPECT_EQ(h.number, 814);
    EXPECT_EQ(h.ctl(), nullptr);
}

// Unlike the case of no transport, a failed open leaves a controller behind. It has its own status
// and a null channel, so a non-null ctl() does not mean that a device is open.
TEST(gu_handle, missing_device_fails_with_system_error) {
    gu_handle h("k:/nonexistent-dir");
    EXPECT_EQ(h.kind, 1);
    EXPECT_STREQ(h.text, "gu_c");
    EXPECT_EQ(h.number, 821);
    ASSERT_NE(h.ctl(), nullptr);
    EXPECT_EQ(h.ctl()->kind, 1);
    EXPECT_EQ(h.ctl()->number, 788);
    EXPECT_EQ(h.ctl()->chan(), nullptr);
}

TEST(kernel_channel, open_failure_carries_the_system_code) {
    gco d;
    kernel_connector conn("/nonexistent-dir");
    // The pointer starts as a non-null dummy, never dereferenced, to show that a failed open
    // itself stores null.
    channel* ch = reinterpret_cast<channel*>(1);
    gu_stat st = conn.open_channel(ch, &d, 0);
    EXPECT_EQ(ch, nullptr);
    EXPECT_EQ(st.kind, 1);
    EXPECT_STREQ(st.text, "can't open");
    EXPECT_EQ(st.number, static_cast<int32_t>(sys_err_no_path));
}

TEST(kernel_channel, overlong_path_is_refused_not_cut) {
    // The cut path would be served: it must never be opened.
    std::string prefix(250, 'p');
    // The prefix of 250 characters and the 6 of the suffix make a path of 256. The driver is
    // served under its first cDevPathMax characters, so opening a shortened path would succeed and
    // show up in cOpen.
    std::string full = prefix + "\\gco\\0";
    probe_driver drv;
    dev_serving serve(full.substr(0, cDevPathMax).c_str(), &drv);
    ASSERT_TRUE(serve.ok());
    gco d;
    kernel_connector conn(prefix.c_str());
    channel* ch = nullptr;
    gu_stat st = conn.open_channel(ch, &d, 0);
    EXPECT_EQ(ch, nullptr);
    EXPECT_STREQ(st.text, "can't open");
    EXPECT_EQ(st.number, static_cast<int32_t>(dev_err_name_too_long()));
    EXPECT_EQ(drv.cOpen, 0);
}

// Member order matters: the driver is built before the serving that points to it and destroyed
// after it. TearDown runs before the members go, so closing the channel still finds a live driver.
// If the open in SetUp fails, the test body is skipped.
struct channel_fixture : ::testing::Test {
    probe_driver drv;
    dev_serving serve{"chan\\gco\\0", &drv};
    gco d;
    kernel_connector conn{"chan"};
    channel* ch = nullptr;
    void SetUp() override { ASSERT_TRUE(conn.open_channel(ch, &d, 0).good()); }
    void TearDown() override { delete ch; }
};

// Each channel operation fills the block as the driver's interface fixes it.
TEST_F(channel_fixture, three_control_codes_and_their_blocks) {
    uc_ren req;
    req.fSet = 1;
    uint8_t abOut[3] = {1, 2, 3};
    buf_view vOut(abOut, sizeof abOut);
    uc_buf rep;
    uint8_t abIn[16];
    buf_view vIn(abIn, sizeof abIn);
    // All three operations run with this setting, including the send, which has no reply window
    // and must still succeed.
    drv.cbData = 5;

    EXPECT_TRUE(ch->send_request(req, vOut)->good());
    EXPECT_TRUE(ch->receive_reply(rep, vIn)->good());
    EXPECT_EQ(vIn.size(), 5u);
    // The receive moved vIn to its fifth byte, so the exchange gets a view that has not been used.
    buf_view vIn2(abIn, sizeof abIn);
    rep = uc_buf();  // every exchange takes a fresh reply buffer
    EXPECT_TRUE(ch->exchange(req, vOut, rep, vIn2)->good());
    EXPECT_EQ(vIn2.cur, abIn + 5);

    ASSERT_EQ(drv.calls.size(), 3u);
    const uint32_t codes[] = {0x222007, 0x22200B, 0x22200F};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const probe_driver::call& c = drv.calls[i];
        EXPECT_EQ(c.code, codes[i]);
        EXPECT_EQ(c.cbIn, sizeof(drv_block));
        EXPECT_EQ(c.cbOut, sizeof(drv_block));
        EXPECT_TRUE(c.sameBuffer);
        // Call 0 is the send, 1 the receive and 2 the exchange. So the request half is filled in
        // all but the receive, and the reply half in all but the send. The unused half must hold
        // null pointers.
        bool fReq = i != 1, fRep = i != 0;
        EXPECT_EQ(c.blk.reqRec.base, fReq ? reinterpret_cast<uint8_t*>(&req) : nullptr);
        // The block points at the caller's record itself, not at a copy. A request record is
        // passed as already full, with cur and limit both 12 bytes past its base, whereas the
        // reply record offers 136 bytes to fill.
        EXPECT_EQ(c.blk.reqRec.cur, fReq ? reinterpret_cast<uint8_t*>(&req) + 12 : nullptr);
        EXPECT_EQ(c.blk.reqRec.limit, c.blk.reqRec.cur);
        EXPECT_EQ(c.blk.reqData.base, fReq ? abOut : nullptr);
        EXPECT_EQ(c.blk.reqData.cur, fReq ? abOut + 3 : nullptr);
        EXPECT_EQ(c.blk.repRec.base, fRep ? reinterpret_cast<uint8_t*>(&rep) : nullptr);
        EXPECT_EQ(c.blk.repRec.limit, fRep ? reinterpret_cast<uint8_t*>(&rep) + 136 : nullptr);
        EXPECT_EQ(c.blk.repData.base, fRep ? abIn : nullptr);
        EXPECT_EQ(c.blk.repData.limit, fRep ? abIn + 16 : nullptr);
    }
    EXPECT_EQ(vOut.cur, abOut + 3);  // send leaves the caller's view alone
    EXPECT_EQ(rep.eType(), 0xe);
}

// A view without a buffer must reach the driver as null pointers and come back as null.
TEST_F(channel_fixture, empty_views_stay_empty) {
    uc_close req;
    uc_buf rep;
    buf_view none, back;
    EXPECT_TRUE(ch->exchange(req, none, rep, back)->good());
    ASSERT_EQ(drv.calls.size(), 1u);
    EXPECT_EQ(drv.calls[0].blk.reqData.base, nullptr);
    EXPECT_EQ(drv.calls[0].blk.repData.base, nullptr);
    EXPECT_EQ(back.base, nullptr);
    EXPECT_EQ(back.cur, nullptr);
}

TEST_F(channel_fixture, first_failure_sticks) {
    // Only the first call is set to fail. A second one reaching the driver would succeed, so
    // seeing 31 again shows that the channel kept its status. This holds across operations: the
    // send is refused after a failed exchange.
    drv.iFailCall = 0;
    drv.errFail = 31;
    uc_close req;
    uc_buf rep;
    buf_view none, back;
    const gu_stat* s = ch->exchange(req, none, rep, back);
    EXPECT_EQ(s->kind, 1);
    EXPECT_STREQ(s->text, "DeviceIoControl() failed");
    EXPECT_EQ(s->number, 31);
    s = ch->exchange(req, none, rep, back);
    EXPECT_EQ(s->number, 31);
    s = ch->send_request(req, none);
    EXPECT_EQ(s->number, 31);
    EXPECT_EQ(drv.calls.size(), 1u);  // no driver call after the failure
}

// A reply position outside the window would let later code run past the
// caller's buffer: it is a failed request, and the view is not moved.
TEST_F(channel_fixture, reply_position_outside_the_window_is_refused) {
    // The window is 16 bytes, so 17 is one past its limit and -1 one before its base.
    const std::ptrdiff_t offsets[] = {17, -1};
    for (std::ptrdiff_t off : offsets) {
        SCOPED_TRACE(off);
        // Each offset needs a channel of its own, since the first refusal would stick and hide the
        // second.
        probe_driver d2;
        d2.cbData = off;
        dev_serving s2("chan2\\gco\\0", &d2);
        kernel_connector c2("chan2");
        channel* ch2 = nullptr;
        ASSERT_TRUE(c2.open_channel(ch2, &d, 0).good());
        uc_buf rep;
        uint8_t ab[16];
        buf_view v(ab, sizeof ab);
        // A known position is set so that the check after the call can tell that the view was not
        // moved.
        v.cur = ab;
        const gu_stat* s = ch2->receive_reply(rep, v);
        EXPECT_EQ(s->kind, 1);
        EXPECT_STREQ(s->text, "DeviceIoControl() failed");
        EXPECT_EQ(s->number, static_cast<int32_t>(dev_err_invalid_data()));
        EXPECT_EQ(v.cur, ab);
        // The channel must go before d2 and s2 leave scope at the end of this pass, because
        // closing it calls the driver.
        delete ch2;
    }
}

// The steps share one controller and build on each other, so their order matters. A reply with a
// non-zero eErr sets both the status and bus_err(). set_error(0) then clears bus_err() but keeps
// number 3 from the call before.
TEST(gu_ctl, reply_folding_and_error_setter) {
    probe_driver drv;
    dev_serving serve("fold\\gco\\0", &drv);
    gu_handle h("k:fold");
    ASSERT_TRUE(h.good());
    gu_ctl& c = *h.ctl();

    uc_stat ok;
    c.take_reply(ok);
    EXPECT_TRUE(c.good());
    EXPECT_EQ(c.bus_err(), 0);

    uc_out_rep six;
    six.eErr = 6;
    c.take_reply(six);
    EXPECT_EQ(c.kind, 1);
    EXPECT_STREQ(c.text, "bus error no");
    EXPECT_EQ(c.number, 6);
    EXPECT_EQ(c.bus_err(), 6);

    c.set_error(3);
    EXPECT_STREQ(c.text, "error no");
    EXPECT_EQ(c.number, 3);
    c.set_error(0);
    EXPECT_EQ(c.bus_err(), 0);
    EXPECT_EQ(c.number, 3);  // a zero code leaves the status alone

    c.chan_failed(c.chan());
    EXPECT_EQ(c.kind, 2);
    EXPECT_STREQ(c.text, "gu_c");
    EXPECT_EQ(c.number, 155);
}

TEST(gu_ctl, destruction_writes_no_trace_and_sends_nothing) {
    probe_driver drv;
    dev_serving serve("quiet\\gco\\0", &drv);
    // The trace stream is declared outside the inner block so that it outlives the controller that
    // points to it.
    std::ostringstream trace;
    {
        gu_handle h("k:quiet");
        ASSERT_TRUE(h.good());
        h.ctl()->set_trace(&trace);
    }
    EXPECT_EQ(trace.str(), "");
    EXPECT_TRUE(drv.calls.empty());
    EXPECT_EQ(drv.cClose, 1);
}

TEST(gu_handle, release_hands_over_the_controller) {
    probe_driver drv;
    dev_serving serve("rel\\gco\\0", &drv);
    gu_ctl* p = nullptr;
    {
        gu_handle h("k:rel");
        // Ownership passes to the caller here. The handle's end no longer closes the device;
        // deleting the controller does.
        p = h.release();
        EXPECT_EQ(h.ctl(), nullptr);
    }
    EXPECT_EQ(drv.cClose, 0);
    delete p;
    EXPECT_EQ(drv.cClose, 1);
}

// Constructing a transport is what registers it, so merely creating one of these changes the
// table. create() is a stub.
struct dummy_transport : transport {
    dummy_transport() : transport("dummy") {}
    connector* create(const char*, const char*) override { return nullptr; }
};

TEST(transport_table_death, a_fourth_registration_stops_the_program) {
    // The objects are static locals, built only when the lambda is called. EXPECT_DEATH calls it
    // in a child process, so the table used by the other tests stays untouched.
    auto registerThree = [] { static dummy_transport a, b, c; };
    EXPECT_DEATH(registerThree(), "umi_user, line 44");
}

TEST(device_namespace, serving_is_undoable_and_paths_are_distinct) {
    probe_driver a, b;
    {
        dev_serving sa("ns_a", &a);
        dev_serving sb("ns_b", &b);
        // A path takes one driver at a time. The second serving is refused and the first driver
        // stays in place, as the lookup of ns_a below shows.
        dev_serving again("ns_a", &b);
        EXPECT_TRUE(sa.ok());
        EXPECT_TRUE(sb.ok());
        EXPECT_FALSE(again.ok());
        EXPECT_EQ(dev_served("ns_a"), &a);
        EXPECT_EQ(dev_served("ns_b"), &b);
    }
    EXPECT_EQ(dev_served("ns_a"), nullptr);
    dev_file f;
    EXPECT_FALSE(dev_open("ns_a", f));  // withdrawn: the system has no such file
    EXPECT_EQ(dev_last_error(), sys_err_no_file);
}

}  // namespace
