// The controller's two roads to a channel: the kernel channel's requests
// issued in line, and any channel through its interface. The driver must
// see the same blocks either way, and failures must end alike.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_driver.h"

namespace {

const time_val ti1{1, 0};

// Serves a fake driver and writes down every block it is given: which
// views are empty, their sizes and room, and the request's bytes.
class block_log : public dev_driver {
public:
    explicit block_log(fake_driver& d) : inner(d) {}
    uint32_t dev_control(uint32_t code, void* in, uint32_t cbIn, void* out, uint32_t cbOut) override {
        const drv_block& blk = *static_cast<const drv_block*>(in);
        std::string s = std::to_string(code);
        for (const buf_view* v : {&blk.reqRec, &blk.reqData, &blk.repRec, &blk.repData}) {
            if (!v->base && !v->cur && !v->limit) {
                s += " -";
                continue;
            }
            s += " " + std::to_string(v->size()) + "/" + std::to_string(v->capacity());
        }
        s += " " + show_bytes(bytes(blk.reqRec.base, blk.reqRec.cur)) + " " +
             show_bytes(bytes(blk.reqData.base, blk.reqData.cur));
        lines.push_back(s);
        const uint32_t err = inner.dev_control(code, in, cbIn, out, cbOut);
        if (static_cast<long>(lines.size()) - 1 == iSkewCall) static_cast<drv_block*>(in)->repData.cur += 4096;
        return err;
    }
    std::vector<std::string> lines;
    long iSkewCall = -1;  // this call's data position is moved past its window

private:
    fake_driver& inner;
};

// A channel that knows only the interface: it hands every call to a kernel
// channel inside it, which it does not show as a direct device.
class relay_channel : public channel {
public:
    relay_channel(const iface_desc* d, const char* prefix) : channel(d), inner(d, prefix, "0") {}
    const gu_stat* send_request(const uc& req, const buf_view& data) override {
        ++cCalls;
        return keep(inner.send_request(req, data));
    }
    const gu_stat* receive_reply(uc_buf& rep, buf_view& data) override {
        ++cCalls;
        return keep(inner.receive_reply(rep, data));
    }
    const gu_stat* exchange(const uc& req, const buf_view& reqData, uc_buf& rep, buf_view& repData) override {
        ++cCalls;
        return keep(inner.exchange(req, reqData, rep, repData));
    }
    int cCalls = 0;

private:
    const gu_stat* keep(const gu_stat* s) {
        static_cast<gu_stat&>(*this) = *s;
        return this;
    }
    kernel_channel inner;
};

class relay_connector : public connector {
public:
    explicit relay_connector(const char* prefix) : szPrefix(prefix) {}
    gu_stat open_channel(channel*& slot, const iface_desc* desc, int) override {
        pLast = new relay_channel(desc, szPrefix);
        slot = pLast;
        return pLast->stat();
    }
    const char* szPrefix;
    relay_channel* pLast = nullptr;
};

// A fake driver, logged, at a path of its own, and a controller on it by
// one road or the other.
struct road {
    fake_driver drv;
    block_log log{drv};
    std::string sPrefix;
    dev_serving serving;
    std::unique_ptr<gu_handle> h;
    std::unique_ptr<relay_connector> conn;
    std::unique_ptr<gu_ctl> own;
    gu_ctl* c = nullptr;
    explicit road(bool fRelay)
        : sPrefix(fRelay ? "road_relay" : "road_direct"), serving((sPrefix + "\\gco\\0").c_str(), &log) {
        if (fRelay) {
            conn.reset(new relay_connector(sPrefix.c_str()));
            own.reset(new gu_ctl(*conn));
            c = own.get();
        } else {
            h.reset(new gu_handle(("k:" + sPrefix).c_str()));
            c = h->ctl();
        }
        c->addrOwn = pa(30);
    }
    int relayed() const { return conn && conn->pLast ? conn->pLast->cCalls : 0; }
};

struct outcome {
    gu_stat st;
    int32_t n = 0;
    std::vector<std::string> lines;
};

// The same script and operations on both roads.
template <class Script, class Run>
void expect_alike(Script script, Run run) {
    outcome got[2];
    for (int i = 0; i < 2; ++i) {
        road r(i == 1);
        ASSERT_TRUE(r.c->good()) << r.c->stat();
        script(r.drv, r.log);
        got[i].n = run(*r.c);
        got[i].st = r.c->stat();
        got[i].lines = r.log.lines;
        if (i == 1) {
            EXPECT_EQ(r.relayed(), static_cast<int>(r.log.lines.size())) << "the interface carried them";
        }
        // A failure leaves the rest of the script unasked, on both roads alike.
        if (r.drv.calls.size() < r.drv.script.size()) r.drv.script.resize(r.drv.calls.size());
    }
    EXPECT_FALSE(got[0].lines.empty());
    EXPECT_EQ(got[0].lines, got[1].lines);
    EXPECT_EQ(got[0].n, got[1].n);
    EXPECT_EQ(got[0].st.kind, got[1].st.kind);
    EXPECT_EQ(got[0].st.number, got[1].st.number);
}

TEST(road, single_requests_alike) {
    expect_alike(
        [](fake_driver& d, block_log&) {
            d.on_status(rq_ren(true)).on_exchange(uc_lines(), rp_lines(0, 0x42)).on_status(rq_ren(false), 7);
        },
        [](gu_ctl& c) {
            uint32_t lines = 0;
            c.ren(true).iblines(lines);
            c.ren(false);
            return static_cast<int32_t>(lines);
        });
}

TEST(road, send_in_chunks_and_pieces_alike) {
    const bytes body(600, 0x41);
    const term_out to = term_out().set_end(true);
    expect_alike([&](fake_driver& d, block_log&) { d.on_cmd(hex("5e 3f 29")).on_cwr({body, hex("0a")}, to); },
                 [&](gu_ctl& c) {
                     int32_t count = 600;
                     c.send(pa(9), body.data(), count, "\n", to, ti1);
                     return count;
                 });
}

TEST(road, read_over_replies_alike) {
    expect_alike(
        [](fake_driver& d, block_log&) {
            d.on_read(700)
                .on_receive(rp_crd(0, false, false), bytes(512, 1), 512)
                .on_receive(rp_crd(0, true, true), bytes(9, 2), 188);
        },
        [](gu_ctl& c) {
            static uint8_t buf[700];
            return c.crd(buf, 700, ti1, term_in());
        });
}

// A driver that fails the second chunk: the same count and status, and
// nothing more is asked of the driver on either road.
TEST(road, a_failed_chunk_ends_alike) {
    const bytes body(1100, 0x33);
    expect_alike(
        [&](fake_driver& d, block_log&) {
            d.on_cmd(body);
            d.iFailCall = 1;
        },
        [&](gu_ctl& c) {
            const int32_t n = c.cmd(body.data(), 1100, ti1);
            c.ren(true);
            return n;
        });
}

// A reply whose data position lies outside the window breaks the channel
// on both roads, with the same count.
TEST(road, a_data_position_outside_the_window_ends_alike) {
    expect_alike(
        [](fake_driver& d, block_log& log) {
            d.on_read(8).on_receive(rp_crd(0, true, true), bytes(3, 2), 8);
            log.iSkewCall = 1;
        },
                 [](gu_ctl& c) {
                     uint8_t buf[8];
                     return c.crd(buf, 8, ti1, term_in());
                 });
}

}  // namespace
