// The record base: wire stream, time values, uc header and uc_buf.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "msg_util.h"

namespace {

// Takes a plain function pointer, so the lambdas in the tables can capture nothing. The good()
// check here applies to every row, including those that write nothing.
bytes put(void (*write)(wire_stream&)) {
    std::stringbuf sb;
    wire_stream ws(&sb);
    write(ws);
    EXPECT_TRUE(ws.good());
    return bytes_of(sb.str());
}

// A value too wide for its field loses its high bytes without failing: put_uint(0xaabbccdd, 3)
// gives bb cc dd. A width outside 1 to 4 is a silent no-op, since put() still expects a good
// stream.
TEST(wire_stream, put_writes_the_low_bytes_high_first) {
    struct row {
        const char* name;
        void (*write)(wire_stream&);
        const char* hex;
    } rows[] = {
        {"put4 1", [](wire_stream& ws) { ws.put4(1); }, "00 00 00 01"},
        {"put4 all bits", [](wire_stream& ws) { ws.put4(0xfedcba98); }, "fe dc ba 98"},
        {"put2 drops bits above 15", [](wire_stream& ws) { ws.put2(0x12345678); }, "56 78"},
        {"put1 of 0x1ff", [](wire_stream& ws) { ws.put1(0x1ff); }, "ff"},
        {"put_uint 3 bytes", [](wire_stream& ws) { ws.put_uint(0xaabbccdd, 3); }, "bb cc dd"},
        {"width 0 writes nothing", [](wire_stream& ws) { ws.put_uint(7, 0); }, ""},
        {"width 5 writes nothing", [](wire_stream& ws) { ws.put_uint(7, 5); }, ""},
        {"negative width writes nothing", [](wire_stream& ws) { ws.put_uint(7, -1); }, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(hex_of(put(r.write)), r.hex);
    }
}

TEST(wire_stream, get_reads_unsigned_big_endian) {
    struct row {
        bytes in;
        int n;
        uint32_t want;
    } rows[] = {
        {{0xff}, 1, 255},
        {{0xff, 0xfe}, 2, 0xfffe},
        {{0x01, 0x02, 0x03}, 3, 0x010203},
        {{0x80, 0x00, 0x00, 0x01}, 4, 0x80000001},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(hex_of(r.in));
        byte_source src(r.in);
        wire_stream ws(&src);
        // All four bytes start out nonzero, so upper bytes left over from a narrow read would
        // show: one byte ff must give 255, not 0xdeadbeff.
        uint32_t v = 0xdeadbeef;
        ws.get_uint(v, r.n);
        EXPECT_TRUE(ws.good());
        EXPECT_EQ(v, r.want);
        EXPECT_EQ(src.consumed(), r.in.size());
    }
}

TEST(wire_stream, width_outside_one_to_four_reads_nothing) {
    for (int n : {0, 5, 32, -1}) {
        SCOPED_TRACE(n);
        byte_source src({1, 2, 3, 4, 5, 6});
        wire_stream ws(&src);
        uint32_t v = 77;
        ws.get_uint(v, n);
        EXPECT_TRUE(ws.good());
        // A bad width neither zeroes the variable nor marks the stream as failed, so the caller's
        // old value is all that remains.
        EXPECT_EQ(v, 77u);
        EXPECT_EQ(src.consumed(), 0u);
    }
}

TEST(wire_stream, get4_with_three_bytes_left_fails_and_stays_failed) {
    // Open for both directions, so that the test can append bytes later to the buffer the failed
    // stream still uses.
    std::stringbuf sb(std::ios::in | std::ios::out);
    sb.sputn("\x01\x02\x03", 3);
    wire_stream ws(&sb);
    uint32_t v = 42;
    ws.get4(v);
    EXPECT_EQ(ws.kind, gu_stat::kFail);
    EXPECT_STREQ(ws.text, "wire");
    EXPECT_EQ(ws.number, 55);
    // The value is stored only once all its bytes have arrived, although the bytes read on the way
    // are gone.
    EXPECT_EQ(v, 42u);
    EXPECT_EQ(sb.in_avail(), 0) << "the three bytes are consumed";

    // More data arrives, but the failed stream neither reads nor writes.
    sb.sputn("\x09\x09", 2);
    uint32_t w = 5;
    ws.get1(w);
    EXPECT_EQ(w, 5u);
    EXPECT_EQ(sb.in_avail(), 2);
    ws.put1(0x33);
    EXPECT_EQ(sb.str(), std::string("\x01\x02\x03\x09\x09"));
    // The first failure stays on record; the skipped get1 and put1 do not replace its number.
    EXPECT_EQ(ws.number, 55);
}

TEST(wire_stream, a_refused_write_goes_unnoticed) {
    char buf[2];
    struct fixed : std::streambuf {
        // Only two bytes of room are set and overflow() is not overridden, so the base class
        // refuses the third byte.
        explicit fixed(char* p, std::size_t n) { setp(p, p + n); }
    } sink(buf, sizeof buf);
    wire_stream ws(&sink);
    ws.put4(0x01020304);
    // Of 01 02 03 04 only 01 02 fit, yet the status stays good: good() after a write does not
    // prove that the bytes arrived.
    EXPECT_TRUE(ws.good());
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(buf[1], 0x02);
}

// 600000000 + 500000000 reaches 1100000000, so one second is carried and 100000000 stays. One
// carry is enough while both inputs are below a full second, as their sum is at most 1999999998.
// Seconds wrap at 32 bits: 0xffffffff + 1 gives 0.
TEST(time_val, add_carries_once) {
    struct row {
        time_val a, b, want;
    } rows[] = {
        {{1, 600000000}, {2, 500000000}, {4, 100000000}},
        {{0, 999999999}, {0, 1}, {1, 0}},
        {{3, 0}, {4, 999999999}, {7, 999999999}},
        {{0xffffffff, 0}, {1, 0}, {0, 0}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(printed(r.a) + " + " + printed(r.b));
        time_val sum = add(r.a, r.b);
        EXPECT_EQ(sum.seconds, r.want.seconds);
        EXPECT_EQ(sum.nanoseconds, r.want.nanoseconds);
    }
}

// Seconds decide first, and nanoseconds count only when they are equal: {2, 0} is at least {1,
// 999999999}. The rows with 0x80000000 fail if either part is compared as signed, because that
// value would then be negative.
TEST(time_val, at_least_and_equal) {
    struct row {
        time_val a, b;
        bool at_least, equal;
    } rows[] = {
        {{1, 5}, {1, 5}, true, true},
        {{1, 6}, {1, 5}, true, false},
        {{1, 4}, {1, 5}, false, false},
        {{2, 0}, {1, 999999999}, true, false},
        {{1, 999999999}, {2, 0}, false, false},
        {{0x80000000, 0}, {1, 0}, true, false},
        {{1, 0x80000000}, {1, 1}, true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(printed(r.a) + " vs " + printed(r.b));
        EXPECT_EQ(at_least(r.a, r.b), r.at_least);
        EXPECT_EQ(equal(r.a, r.b), r.equal);
    }
}

TEST(time_val, prints_decimal_and_leaves_the_stream_decimal) {
    std::ostringstream os;
    // The first 255 prints as ff, the last as 255, because the time printer sets decimal and does
    // not put the caller's base back. Nanoseconds get no leading zeros, hence "1:0".
    os << std::hex << 255 << ' ' << time_val{1, 0} << ' ' << time_val{10, 0} << ' ' << time_val{0xffffffff, 999999999}
       << ' ' << 255;
    EXPECT_EQ(os.str(), "ff 1:0 10:0 4294967295:999999999 255");
}

TEST(time_val, codec_is_seconds_then_nanoseconds) {
    std::stringbuf sb;
    wire_stream out(&sb);
    encode(out, time_val{1, 0x0a0b0c0d});
    EXPECT_EQ(hex_of(bytes_of(sb.str())), "00 00 00 01 0a 0b 0c 0d");
    // A second stream on the same buffer reads from the start, because a stringbuf keeps separate
    // read and write positions.
    wire_stream in(&sb);
    time_val t;
    decode(in, t);
    EXPECT_TRUE(in.good());
    EXPECT_EQ(t.seconds, 1u);
    EXPECT_EQ(t.nanoseconds, 0x0a0b0c0du);
}

TEST(uc, base_printer_writes_hex_and_leaves_the_stream_hex) {
    std::ostringstream os;
    // The type code is the first argument and the size the second. Unlike the time printer, this
    // one leaves hex behind, so the 255 comes out as ff.
    os << uc(0x1c, 8) << ' ' << 255;
    EXPECT_EQ(os.str(), "type=1c ff");
}

TEST(uc, base_codec_is_the_type_codes_low_byte) {
    // 0x111 and 0x11 both encode to the single byte 11, so codes that differ above the low byte
    // cannot be told apart on the wire.
    for (int32_t code : {0x11, 0x111, 0x0}) {
        SCOPED_TRACE(code);
        std::stringbuf sb;
        wire_stream ws(&sb);
        encode(ws, uc(code, 8));
        EXPECT_EQ(bytes_of(sb.str()), bytes{static_cast<uint8_t>(code & 0xff)});
    }
    byte_source src({0x2a, 0x07});
    wire_stream ws(&src);
    uc r(5, 99);
    decode(ws, r);
    EXPECT_EQ(r.eType(), 0x2a);
    // The size is not part of the byte form: decoding replaces the type alone and leaves the
    // second source byte unread.
    EXPECT_EQ(r._size, 99u);
    EXPECT_EQ(src.consumed(), 1u);
}

TEST(uc, equality_compares_size_and_bytes_over_it) {
    uc_ren a;
    a.fSet = 1;
    uc_ren b = a;
    EXPECT_TRUE(a == b);
    b.fSet = 0;
    EXPECT_FALSE(a == b);
    uc_ren c(0x13, 16);
    // Given the same flag as a, so that the record's content cannot be what makes the two unequal.
    c.fSet = 1;
    EXPECT_FALSE(a == c) << "sizes differ";
    uc_buf copy(a);
    // The copy takes over the record's own size instead of the buffer's 136, otherwise the size
    // comparison would fail here.
    EXPECT_TRUE(copy == a);
}

TEST(uc_buf, empty_buffer) {
    uc_buf b;
    EXPECT_EQ(b._size, 136u);
    EXPECT_EQ(b.eType(), 0);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&b);
    // The first 8 bytes are the type and size checked above; the rest must hold the fill, which
    // lets other tests recognise storage that nothing wrote to.
    for (int i = 8; i < 136; ++i) ASSERT_EQ(p[i], 0xA5) << "byte " << i;
}

TEST(uc_buf, copy_takes_size_bytes_of_the_record) {
    uc_crd r;
    r.cMax = 0x01020304;
    r.termIn.chEos[2] = 13;
    uc_buf b(r);
    EXPECT_EQ(std::memcmp(&b, &r, sizeof r), 0);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&b);
    // Nothing past the record's size may be touched, so the fill has to begin right at sizeof r.
    for (std::size_t i = sizeof r; i < 136; ++i) ASSERT_EQ(p[i], 0xA5) << "byte " << i;
}

TEST(uc_buf, copy_of_an_oversized_record_asserts) {
    uc_buf big;
    big._size = 137;
    // The cast selects the constructor that takes a uc; without it, uc_buf's own copy constructor
    // would be chosen. 137 is one more than the buffer holds, the smallest size that must trip the
    // check.
    EXPECT_DEATH(uc_buf copy(static_cast<const uc&>(big)), literal("uc._size <= sizeof(*this)") + ".*umi.*48");
}

TEST(iface_desc, base_decode_reads_the_type_byte_for_codes_0_to_2) {
    iface_desc d("schema", "base");
    EXPECT_STREQ(d.name(), "base");
    EXPECT_STREQ(d.schema(), "schema");
    for (int32_t code = 0; code <= 2; ++code) {
        SCOPED_TRACE(code);
        // The source holds 2 whatever code is passed in, which shows that dest gets its type from
        // the wire and not from the argument. The 0x55 must stay unread.
        byte_source src({0x02, 0x55});
        wire_stream ws(&src);
        uc_buf dest;
        uc_buf before = dest;
        d.decode(ws, uc(code, 8), dest);
        EXPECT_TRUE(ws.good());
        EXPECT_EQ(src.consumed(), 1u);
        EXPECT_EQ(dest.eType(), 2);
        before.type = 2;
        EXPECT_TRUE(same_bytes(dest, before)) << "only the type code changes";
    }
}

TEST(iface_desc, base_rejects_codes_outside_0_to_2) {
    iface_desc d("", "base");
    // 0x102 has the low byte 2, which would pass, so this value proves that the whole code is
    // checked and not just the byte that goes on the wire.
    for (int32_t code : {-1, 3, 4, 0x13, 0x102}) {
        SCOPED_TRACE(code);
        byte_source src({0x01});
        wire_stream in(&src);
        uc_buf dest;
        uc_buf before = dest;
        d.decode(in, uc(code, 8), dest);
        EXPECT_EQ(in.kind, gu_stat::kFail);
        EXPECT_STREQ(in.text, "umi");
        EXPECT_EQ(in.number, 127);
        // The code is checked before any read, so a rejected decode leaves both the source and
        // dest as they were.
        EXPECT_EQ(src.consumed(), 0u);
        EXPECT_TRUE(same_bytes(dest, before));

        gu_stat st;
        EXPECT_TRUE(encoded(d, uc(code, 8), &st).empty());
        EXPECT_EQ(st.kind, gu_stat::kFail);
        EXPECT_STREQ(st.text, "umi");
        EXPECT_EQ(st.number, 139);
    }
    for (int32_t code = 0; code <= 2; ++code) {
        SCOPED_TRACE(code);
        gu_stat st;
        EXPECT_EQ(encoded(d, uc(code, 8), &st), bytes{static_cast<uint8_t>(code)});
        EXPECT_TRUE(st.good());
    }
}

}  // namespace
