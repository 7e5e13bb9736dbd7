// The trace lines of a device write and a device read, line by line.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_driver.h"

namespace {

// The tests script the fake driver with the exact requests and replies of one operation, hand the
// controller a stream through set_trace and compare the text it writes. A rig holds the
// controller, the driver and a string stream, and the script must be in place before the operation
// runs. The last test swaps the string stream for a stream buffer that records separate writes and
// flushes, since finished text cannot show those.
const time_val ti1{1, 0};

std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream is(s);
    for (std::string line; std::getline(is, line);) v.push_back(line);
    return v;
}

void expect_lines(const std::string& trace, const std::vector<std::string>& expected) {
    // getline gives the same last line with or without its line break, so the break is checked
    // here.
    EXPECT_EQ(trace.back(), '\n');
    const std::vector<std::string> got = lines_of(trace);
    ASSERT_EQ(got.size(), expected.size()) << trace;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "line " << i;
}

TEST(trace, send_of_a_device_command_with_its_trailer) {
    rig r;
    r.c.addrOwn = pa(30);
    r.c.set_trace(&r.trace);
    const term_out to = term_out().set_end(true);
    // 5e is talk address 30, 3f unlisten and 29 listen address 9.
    r.drv.on_cmd(hex("5e 3f 29")).on_cwr({hex("46 30 52 37 5a 30 50 30 51 30 58"), hex("0a")}, to);
    int32_t count = 11;
    r.c.send(pa(9), "F0R7Z0P0Q0X", count, "\n", to, ti1);
    // The flag after the byte count is 0 on the body and 1 on the trailer, the last chunk. cTrans
    // is in hex: c is 11 + 1.
    expect_lines(r.trace.str(), {
        "cmd 3 1 1:0 5e3f29",
        "cwr type=10 eErr=0 iErr=0 fStat=0 cTrans=3",
        "cwr 11 0 1:0  chEos=0 fEnd=1 fEoiEos=0 fEos7=0 fHighSpeed=0 46305237.5a305030.513058",
        "cwr 1 1 1:0  chEos=0 fEnd=1 fEoiEos=0 fEos7=0 fHighSpeed=0 0a",
        "cwr type=10 eErr=0 iErr=0 fStat=0 cTrans=c",
    });
}

TEST(trace, receive_over_two_replies) {
    rig r;
    r.c.addrOwn = pa(30);
    r.c.set_trace(&r.trace);
    // The first reply puts 5 bytes into 8, which leaves room for 3; the second brings 2 and
    // finishes the read, so the count becomes 7.
    r.drv.on_cmd(hex("3f 3e 49"))
        .on_read(8)
        .on_receive(rp_crd(0, false, false), hex("41 42 43 44 45"), 8)
        .on_receive(rp_crd(0, true, true), hex("46 47"), 3);
    uint8_t buf[8];
    int32_t count = 8;
    r.c.receive(buf, count, pa(9), term_in(), ti1);
    EXPECT_EQ(count, 7);
    expect_lines(r.trace.str(), {
        "cmd 3 1 1:0 3f3e49",
        "cwr type=10 eErr=0 iErr=0 fStat=0 cTrans=3",
        "crr max=8 ti=1:0 gti= cEos=0 fDelEnd=1 fEos7=0 chEos= 0 0 0",
        "buf size 8",
        "crd 5 41424344.45",
        "buf size 3",
        "crd 2 4647",
        "crd type=f eErr=0 iErr=0 fStat=0 fDel=1 fDelEnd=1",
    });
}

// A hex stream left by an earlier printer does not leak into counts.
TEST(trace, chunk_lines_switch_back_to_decimal) {
    rig r;
    r.c.set_trace(&r.trace);
    bytes b(12, 0xAB);
    r.drv.tiScript = time_val{10, 20};
    r.drv.on_cmd(b);
    // Were this to stick, 12 would print as c and 10:20 as a:14.
    r.trace << std::hex;
    r.c.cmd(b.data(), 12, time_val{10, 20});
    expect_lines(r.trace.str(), {
        "cmd 12 1 10:20 abababab.abababab.abababab",
        "cwr type=10 eErr=0 iErr=0 fStat=0 cTrans=c",
    });
}

// An unbuffered sink: every piece a stream hands it arrives here alone.
class piece_counter : public std::streambuf {
public:
    std::vector<std::string> pieces;
    std::string text;
    int cSyncs = 0;

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        pieces.emplace_back(s, static_cast<std::size_t>(n));
        text.append(s, static_cast<std::size_t>(n));
        return n;
    }
    // No put area is set, so single characters come through here and count as pieces too. An eof
    // argument carries no character and must return something other than eof to mean success.
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    int sync() override {
        ++cSyncs;
        return 0;
    }
};

// Each line reaches the stream as one piece with its line break, then a
// flush, whether the stream is unit-buffered (standard error) or not; a
// full 512-byte chunk line too.
TEST(trace, every_line_is_one_write_and_a_flush) {
    for (bool fUnit : {false, true}) {
        SCOPED_TRACE(fUnit ? "unit-buffered" : "buffered");
        rig r;
        piece_counter sb;
        std::ostream os(&sb);
        if (fUnit) os << std::unitbuf;
        r.c.addrOwn = pa(30);
        r.c.set_trace(&os);
        const term_out to = term_out().set_end(true);
        const bytes body(512, 0x5a);
        r.drv.on_cmd(hex("5e 3f 29")).on_cwr({body, hex("0a")}, to);
        int32_t count = 512;
        r.c.send(pa(9), body.data(), count, "\n", to, ti1);
        const std::vector<std::string> lines = lines_of(sb.text);
        // The command, its reply, the body, the trailer and their reply.
        ASSERT_EQ(lines.size(), 5u) << sb.text;
        ASSERT_EQ(sb.pieces.size(), lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(sb.pieces[i], lines[i] + "\n") << "line " << i;
        // 512 bytes make 1024 digits in 128 groups of four bytes, with 127 dots between them.
        EXPECT_EQ(lines[2].size(), std::string("cwr 512 0 1:0  chEos=0 fEnd=1 fEoiEos=0 fEos7=0 fHighSpeed=0 ").size() +
                                       512 * 2 + 127);
        // At least, because a unit-buffered stream may flush more often.
        EXPECT_GE(sb.cSyncs, static_cast<int>(lines.size()));
    }
}

}  // namespace
