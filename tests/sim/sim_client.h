// The tests' side of the simulated driver: a bench served at a prefix, the
// kernel channel opened on it, and small helpers that speak its requests.
#ifndef GU_TEST_SIM_CLIENT_H
#define GU_TEST_SIM_CLIENT_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim_bench.h"
#include "umi_user.h"
#include "umigen.h"

// A copy of a reply record viewed as T; callers check the type first.
template <class T>
T rec_as(const uc_buf& r) {
    T t;
    std::memcpy(static_cast<void*>(&t), &r, sizeof t);
    return t;
}

inline uint32_t err_of(const uc_buf& r) { return rec_as<uc_stat>(r).eErr; }

// Command bytes the tests build addressing from.
namespace cb {
constexpr uint8_t gtl = 0x01, sdc = 0x04, ppc = 0x05, get = 0x08, tct = 0x09, llo = 0x11, dcl = 0x14,
                  ppu = 0x15, spe = 0x18, spd = 0x19, unl = 0x3F, unt = 0x5F, ppd = 0x70;
constexpr uint8_t lad(int pa) { return static_cast<uint8_t>(0x20 + pa); }
constexpr uint8_t tad(int pa) { return static_cast<uint8_t>(0x40 + pa); }
constexpr uint8_t sad(int sa) { return static_cast<uint8_t>(0x60 + sa); }
}  // namespace cb

constexpr int iOwn = 30;  // the controller's own address in these tests

struct read_result {
    std::vector<uc_crd_rep> reps;
    std::vector<std::size_t> sizes;  // data bytes of each reply
    std::string data;
    const uc_crd_rep& last() const { return reps.back(); }
};

class bench_test : public ::testing::Test {
protected:
    static constexpr const char* szPrefix = "simtest";

    sim_bench b;
    ::gco desc;
    std::unique_ptr<kernel_channel> ch;

    explicit bench_test(uint32_t fLinec = lnAll) : b(fLinec) {}

    void SetUp() override {
        ASSERT_TRUE(b.serve(szPrefix));
        ch.reset(new kernel_channel(&desc, szPrefix, "0"));
        ASSERT_TRUE(ch->good()) << ch->stat();
    }

    uc_buf exchange(const uc& req) {
        uc_buf rep;
        buf_view none;
        EXPECT_FALSE(ch->exchange(req, buf_view(), rep, none)->failed()) << ch->stat();
        return rep;
    }

    uint32_t open(bool fSc = true, int pa = iOwn) {
        uc_open req;
        req.ifConfig.fSc = fSc ? 1 : 0;
        req.ifConfig.iPa = static_cast<uint32_t>(pa);
        return err_of(exchange(req));
    }

    // One write transfer: chunks of at most 512 bytes, then one reply.
    uc_out_rep transfer(uc_out& req, const std::vector<uint8_t>& bytes, const term_out* to = nullptr) {
        static uint32_t iTrans = 0;
        req.iTrans = ++iTrans;
        req.tiTmo = time_val{1, 0};
        for (std::size_t at = 0; at < bytes.size(); at += cChunkMax) {
            const std::size_t n = bytes.size() - at < static_cast<std::size_t>(cChunkMax) ? bytes.size() - at
                                                                                          : cChunkMax;
            const bool fLast = at + n == bytes.size();
            req.fLast = fLast ? 1 : 0;
            if (fLast && to) static_cast<uc_cwr&>(req).termOut = *to;
            EXPECT_FALSE(ch->send_request(req, buf_view(bytes.data() + at, n))->failed()) << ch->stat();
        }
        uc_buf rep;
        buf_view_own data;
        EXPECT_FALSE(ch->receive_reply(rep, data)->failed()) << ch->stat();
        EXPECT_EQ(rep.eType(), uc_out_rep::kCode);
        EXPECT_EQ(data.size(), 0u);
        return rec_as<uc_out_rep>(rep);
    }

    uc_out_rep cmd(const std::vector<uint8_t>& bytes) {
        uc_cmd req;
        return transfer(req, bytes);
    }

    uc_out_rep cwr(const std::string& s, const term_out& to) {
        uc_cwr req;
        return transfer(req, std::vector<uint8_t>(s.begin(), s.end()), &to);
    }

    // A read as the controller does it: one request, then replies into
    // windows of at most `window` bytes until one ends the read.
    read_result read(uint32_t cMax, const term_in& tin = term_in(), time_val ti = {1, 0},
                     std::size_t window = cChunkMax) {
        uc_crd req;
        req.termIn = tin;
        req.tiTmo = ti;
        req.cMax = cMax;
        read_result r;
        EXPECT_FALSE(ch->send_request(req, buf_view())->failed()) << ch->stat();
        std::vector<uint8_t> buf(cMax + 1);
        std::size_t got = 0;
        for (int guard = 0; guard < 64; ++guard) {
            std::size_t room = cMax - got < window ? cMax - got : window;
            buf_view win(buf.data() + got, room);
            uc_buf rep;
            if (ch->receive_reply(rep, win)->failed()) {
                ADD_FAILURE() << ch->stat();
                break;
            }
            if (rep.eType() != uc_crd_rep::kCode) {
                ADD_FAILURE() << "reply type " << rep.eType();
                break;
            }
            const uc_crd_rep c = rec_as<uc_crd_rep>(rep);
            r.reps.push_back(c);
            r.sizes.push_back(win.size());
            got += win.size();
            if (got >= cMax || c.fDel || c.eErr) break;
        }
        r.data.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
        return r;
    }

    // The line word after standby and a pause, as the listener search reads it.
    uint32_t settled_lines() {
        uc_ca standby;
        EXPECT_EQ(err_of(exchange(standby)), 0u);
        uc_wait pause;
        pause.ti = time_val{0, 1000};
        EXPECT_EQ(err_of(exchange(pause)), errTimeout);
        uc_buf rep = exchange(uc_lines());
        EXPECT_EQ(rep.eType(), uc_lines_rep::kCode);
        return rec_as<uc_lines_rep>(rep).fStat;
    }

    // Makes the interface talker and the devices at pas listeners.
    void address_listeners(std::initializer_list<uint8_t> lads) {
        std::vector<uint8_t> v{cb::tad(iOwn), cb::unl};
        v.insert(v.end(), lads.begin(), lads.end());
        ASSERT_EQ(cmd(v).eErr, 0u);
    }
    // Makes the interface listener and one device talker.
    void address_talker(std::initializer_list<uint8_t> tads) {
        std::vector<uint8_t> v{cb::unl, cb::lad(iOwn)};
        v.insert(v.end(), tads.begin(), tads.end());
        ASSERT_EQ(cmd(v).eErr, 0u);
    }
};

inline std::string as_text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

#endif
