// The format-string module against what Python itself prints: every
// expected text below was printed by Python 3.11's str.format.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "sim_format.h"

namespace {

// Tables of format strings drive fmt_pattern in both directions: render turns a value into text,
// and match reads a value back out of a query. Either way compile comes first, and the channel id
// is handed over with each later call. Refusals return false and leave their reason in a string,
// which the tests search for a fragment. Infinity and NaN are named here because their signs and
// zero padding have rows of their own.
const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// The wrapper fixes the value's kind, and the kind selects the printing rules: {} gives 42 for
// I(42) but 100.0 for F(100.0). F(5) is a float even though its argument is written as an integer.
fmt_value I(int64_t v) { return fmt_value::of_int(v); }
fmt_value F(double v) { return fmt_value::of_float(v); }
fmt_value S(const char* v) { return fmt_value::of_str(v); }

// Two tables share this row type. In the printing test szPython is the complete expected output;
// in the refusal test it is a fragment of the error message.
struct print_row {
    const char* szFormat;
    fmt_value v;
    const char* szPython;
};

TEST(format, prints_what_python_prints) {
    const print_row rows[] = {
        // integers
        {"{:d}", I(42), "42"},
        {"{:5d}", I(42), "   42"},
        {"{:<5d}|", I(42), "42   |"},
        {"{:^7d}", I(-42), "  -42  "},
        {"{:*^7d}", I(42), "**42***"},
        {"{:=+6d}", I(42), "+   42"},
        {"{:05d}", I(-42), "-0042"},
        {"{:<05d}", I(42), "42000"},
        {"{:x<05d}", I(42), "42xxx"},
        {"{:+d}", I(0), "+0"},
        {"{: d}", I(7), " 7"},
        {"{}", I(42), "42"},
        {"{:10}|", I(42), "        42|"},
        {"{:+}", I(5), "+5"},
        {"{:x}", I(255), "ff"},
        {"{:#x}", I(255), "0xff"},
        {"{:08x}", I(255), "000000ff"},
        {"{:x}", I(-255), "-ff"},
        {"{:#x}", I(-255), "-0xff"},
        {"{:#010x}", I(255), "0x000000ff"},
        {"{:=#8x}", I(255), "0x    ff"},
        {"{:+x}", I(10), "+a"},
        // fixed point
        {"{:.2f}", F(100.0), "100.00"},
        {"{:f}", F(1.5), "1.500000"},
        {"{:.0f}", F(2.5), "2"},
        {"{:.0f}", F(3.5), "4"},
        {"{:.3f}", F(-0.0005), "-0.001"},
        {"{:10.3f}", F(3.14159), "     3.142"},
        {"{:<10.3f}|", F(3.14159), "3.142     |"},
        {"{:010.3f}", F(-3.14159), "-00003.142"},
        {"{:=10.2f}", F(-1.5), "-     1.50"},
        {"{:f}", I(7), "7.000000"},
        {"{:.1f}", F(inf), "inf"},
        {"{:+f}", F(nan), "+nan"},
        {"{:f}", F(-nan), "nan"},
        {"{:08.2f}", F(-inf), "-0000inf"},
        {"{:.2f}", F(-0.0), "-0.00"},
        {"{:f}", F(1e20), "100000000000000000000.000000"},
        // exponent
        {"{:+.8E}", F(1.0), "+1.00000000E+00"},
        {"{:e}", F(12345.678), "1.234568e+04"},
        {"{:.3e}", F(0.0), "0.000e+00"},
        {"{:e}", F(-0.0), "-0.000000e+00"},
        {"{:E}", F(1e-300), "1.000000E-300"},
        {"{:.2e}", F(9.999), "1.00e+01"},
        {"{:+.8E}", F(-123456789.0), "-1.23456789E+08"},
        {"{:12.3e}", F(6.02e23), "   6.020e+23"},
        {"{:^9.2e}", F(1234.5), "1.23e+03 "},
        {"{:e}", I(5), "5.000000e+00"},
        {"{:.0e}", F(15.0), "2e+01"},
        {"{:#.0e}", F(15.0), "2.e+01"},
        {"{:E}", F(inf), "INF"},
        // general
        {"{:g}", F(100000.0), "100000"},
        {"{:g}", F(1000000.0), "1e+06"},
        {"{:g}", F(0.0001), "0.0001"},
        {"{:g}", F(0.00001), "1e-05"},
        {"{:.3g}", F(1234.5), "1.23e+03"},
        {"{:.3g}", F(0.00012345), "0.000123"},
        {"{:g}", F(1.5), "1.5"},
        {"{:.0g}", F(0.5), "0.5"},
        {"{:#g}", F(1.5), "1.50000"},
        {"{:g}", F(0.0), "0"},
        {"{:g}", F(-0.0), "-0"},
        {"{:g}", I(3), "3"},
        {"{:+g}", F(-1e-7), "-1e-07"},
        {"{:10.4g}|", F(3.14159), "     3.142|"},
        {"{:g}", F(nan), "nan"},
        {"{:.12g}", F(0.1), "0.1"},
        {"{:.17g}", F(0.1), "0.10000000000000001"},
        // no type: the shortest repr, or 'g' that keeps a digit past the point
        {"{}", F(1.0), "1.0"},
        {"{}", F(0.1), "0.1"},
        {"{}", F(100.0), "100.0"},
        {"{}", F(1e16), "1e+16"},
        {"{}", F(1e15), "1000000000000000.0"},
        {"{}", F(1.5e-5), "1.5e-05"},
        {"{}", F(0.0001), "0.0001"},
        {"{}", F(123456789.123), "123456789.123"},
        {"{}", F(1.0 / 3), "0.3333333333333333"},
        {"{}", F(-2.5e-310), "-2.5e-310"},
        {"{}", F(1e22), "1e+22"},
        {"{}", F(inf), "inf"},
        {"{}", F(-nan), "nan"},
        {"{:+}", F(0.0), "+0.0"},
        {"{: }", F(1.0), " 1.0"},
        {"{:10}|", F(2.5), "       2.5|"},
        {"{:x<5}", F(1.5), "1.5xx"},
        {"{:.3}", F(1.0), "1.0"},
        {"{:.3}", F(123.0), "1.23e+02"},
        {"{:.3}", F(1234.0), "1.23e+03"},
        {"{:.3}", F(12.0), "12.0"},
        {"{:.3}", F(100.0), "1e+02"},
        {"{:.2}", F(99.9), "1e+02"},
        {"{:.3}", F(0.0001), "0.0001"},
        {"{:.3}", F(0.00001), "1e-05"},
        {"{:.3}", F(0.00012345), "0.000123"},
        {"{:.1}", F(0.25), "0.2"},
        {"{:.1}", F(5.0), "5e+00"},
        {"{:.0}", F(1.5), "2e+00"},
        {"{:+.3}", F(1e100), "+1e+100"},
        // text
        {"{:s}", S("abc"), "abc"},
        {"{}", S("abc"), "abc"},
        {"{:5s}|", S("ab"), "ab   |"},
        {"{:5}|", S("ab"), "ab   |"},
        {"{:>5s}", S("ab"), "   ab"},
        {"{:^6}", S("ab"), "  ab  "},
        {"{:.2s}", S("abcdef"), "ab"},
        {"{:*<6.3}", S("abcdef"), "abc***"},
        {"{:05}", S("ab"), "ab000"},
        {"{:>05}", S("a"), "0000a"},
        {"{:s}", S(""), ""},
        // whole format strings
        {"FREQ {:.2f} HZ", F(1000.0), "FREQ 1000.00 HZ"},
        {"{{}} {:d}", I(3), "{} 3"},
        {"{0:d}", I(3), "3"},
        {"A{}B{}", I(1), "A1B1"},
    };
    for (const print_row& r : rows) {
        SCOPED_TRACE(r.szFormat);
        fmt_pattern p;
        std::string why, out;
        // A failed ASSERT leaves the whole test, so a format that does not compile or render also
        // hides the rows after it. A wrong text does not stop the loop.
        ASSERT_TRUE(p.compile(r.szFormat, why)) << why;
        ASSERT_TRUE(p.render(r.v, "", out, why)) << why;
        EXPECT_EQ(out, r.szPython);
    }
}

// Pairs Python refuses (ValueError and the rest), and what we refuse beyond
// the supported types.
TEST(format, refuses_what_python_refuses) {
    // The value is part of the case: {:.2} prints the float 99.9 but is refused for the integer 1,
    // so compile, which sees no value, cannot be the step that refuses it. Python itself accepts
    // the grouping, {:b} and 5000 rows; they are refused here as unsupported or over a limit.
    const print_row rows[] = {
        {"{:.2d}", I(1), "precision not allowed"},
        {"{:.2}", I(1), "precision not allowed"},
        {"{:d}", F(1.5), "unknown format code 'd' for object of type 'float'"},
        {"{:x}", F(1.5), "unknown format code 'x'"},
        {"{:s}", I(5), "unknown format code 's' for object of type 'int'"},
        {"{:s}", F(5), "unknown format code 's'"},
        {"{:f}", S("a"), "unknown format code 'f' for object of type 'str'"},
        {"{:+s}", S("a"), "sign not allowed"},
        {"{:+}", S("a"), "sign not allowed"},
        {"{:=5}", S("a"), "'=' alignment not allowed"},
        {"{:,d}", I(1000), "grouping"},
        {"{:b}", I(5), "unknown format code 'b'"},
        {"{", I(1), "single '{'"},
        {"}", I(1), "single '}'"},
        {"{:5d", I(1), "single '{'"},
        {"{x}", I(1), "unknown field name 'x'"},
        {"{:{}}", I(1), "nested"},
        {"{:.f}", F(1), "missing precision"},
        {"{:5000d}", I(1), "width over"},
        {"{:.5000f}", F(1), "precision over"},
        {"{:5dd}", I(1), "invalid format specifier"},
    };
    for (const print_row& r : rows) {
        SCOPED_TRACE(r.szFormat);
        fmt_pattern p;
        std::string why, out;
        // Either step may refuse. The && keeps render from running on a pattern that did not
        // compile, and why then holds the message of the step that failed.
        const bool ok = p.compile(r.szFormat, why) && p.render(r.v, "", out, why);
        EXPECT_FALSE(ok) << out;
        EXPECT_NE(why.find(r.szPython), std::string::npos) << why;
    }
}

struct parse_row {
    const char* szPattern;
    const char* szQuery;
    bool fMatch;
    fmt_value v;  // when it matches
};

// Reading ignores the precision and tolerates padding: {:.3f} takes a plain 5, and {:8.3f} takes
// the three extra spaces before 2.250. The type code decides the kind of the result, so {} reads
// 12 as text, not as an integer. The whole query must fit, which is why 1.5V fails without a V in
// the pattern. Text takes as much as it can: "a END b END" against {} END yields "a END b". An
// integer beyond 64 bits is no match instead of being clamped.
TEST(format, reads_queries_leniently) {
    const parse_row rows[] = {
        {"!FREQ {:.2f}", "!FREQ 10.3", true, F(10.3)},
        {"F {:.3f}", "F 5.0", true, F(5.0)},
        {"F {:.3f}", "F 5", true, F(5.0)},
        {"F {:.3f}", "F -.5e3", true, F(-500.0)},
        {"F {:.3f}", "F +1E-3", true, F(0.001)},
        {"F {:f}", "F inf", true, F(inf)},
        {"F {:f}", "F abc", false, F(0)},
        {"F {:f}", "F 1.5V", false, F(0)},
        {"F {:f} V", "F 1.5 V", true, F(1.5)},
        {"F {:8.3f}", "F    2.250", true, F(2.25)},
        {"N {:d}", "N 42", true, I(42)},
        {"N {:d}", "N -42", true, I(-42)},
        {"N {:d}", "N +7", true, I(7)},
        {"N {:d}", "N 4.2", false, I(0)},
        {"N {:d}", "N ", false, I(0)},
        {"N {:d}", "N 99999999999999999999", false, I(0)},
        {"H {:x}", "H ff", true, I(255)},
        {"H {:x}", "H 0x1F", true, I(31)},
        {"T {:s}", "T hello world", true, S("hello world")},
        {"T {}", "T 12", true, S("12")},
        {"T {}", "T ", false, S("")},
        {"T {} END", "T a END b END", true, S("a END b")},
        {"T {}", "X 12", false, S("")},
        {"{:e}", "1.5e+03", true, F(1500.0)},
        {"{{}}{:d}", "{}3", true, I(3)},
    };
    for (const parse_row& r : rows) {
        SCOPED_TRACE(std::string(r.szPattern) + " <- " + r.szQuery);
        fmt_pattern p;
        std::string why;
        ASSERT_TRUE(p.compile(r.szPattern, why)) << why;
        fmt_value v;
        ASSERT_EQ(p.match(r.szQuery, "", v), r.fMatch);
        // The value in a row that must not match is not compared, so nothing is required of v
        // after a failed match.
        if (!r.fMatch) continue;
        // Kind comes first, since 12 as text and 12 as a number are different results. The
        // integer, float and text fields are then all compared, so match must leave the fields its
        // kind does not use just as of_int, of_float and of_str do.
        ASSERT_EQ(v.eKind, r.v.eKind);
        EXPECT_EQ(v.i, r.v.i);
        if (std::isinf(r.v.f)) EXPECT_TRUE(std::isinf(v.f));
        else EXPECT_DOUBLE_EQ(v.f, r.v.f);
        EXPECT_EQ(v.s, r.v.s);
    }
}

// The channel id is supplied to render and match instead of being compiled in, so one pattern can
// serve several channels.
TEST(format, channel_fields_print_and_match_the_channel_id) {
    fmt_pattern p;
    std::string why, out;
    ASSERT_TRUE(p.compile("VOLT{ch_id} {:.1f}", why)) << why;
    EXPECT_TRUE(p.has_channel());
    // The {ch_id} field is not counted as a value field, although the pattern has two pairs of
    // braces.
    EXPECT_EQ(p.value_fields(), 1);
    // 2.25 is an exact tie at one decimal, so it rounds to the even 2.2 and not to 2.3.
    ASSERT_TRUE(p.render(F(2.25), "3", out, why)) << why;
    EXPECT_EQ(out, "VOLT3 2.2");
    fmt_value v;
    EXPECT_TRUE(p.match("VOLT3 1.5", "3", v));
    EXPECT_DOUBLE_EQ(v.f, 1.5);
    // The id must agree literally: the number after VOLT is well formed here, but it belongs to
    // another channel.
    EXPECT_FALSE(p.match("VOLT2 1.5", "3", v));
}

}  // namespace
