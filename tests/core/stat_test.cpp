// The status record: printed forms, buffer form, failure tests and the gate.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "gu_stat.h"

namespace {

// One row feeds set() with the first three fields and gives what the two text forms and the two
// tests must then return. The good and failed columns are separate because they are not opposites:
// kind 4 is neither.
struct stat_case {
    int32_t kind;
    const char* text;
    int32_t number;
    const char* printed;
    const char* formatted;
    bool good;
    bool failed;
};

// The kind prints in hex and the number in signed decimal, so 26 shows as 1a. A null text is empty
// in the stream form but -nil- in the buffer form. The failed column agrees with the low two bits
// of the kind: 26 is binary 11010 and counts as failed, while 4 is 100 and does not.
const stat_case kCases[] = {
    {0, nullptr, 0, "stat=good () 0", "stat=0 (-nil- 0)", true, false},
    {1, "bus error no", 6, "stat=fail (bus error no) 6", "stat=1 (bus error no 6)", false, true},
    {1, "can't open", 2, "stat=fail (can't open) 2", "stat=1 (can't open 2)", false, true},
    {2, "gu_c", 155, "stat=bad (gu_c) 155", "stat=2 (gu_c 155)", false, true},
    {1, nullptr, 5, "stat=fail () 5", "stat=1 (-nil- 5)", false, true},
    {3, "x", 1, "stat=3 (x) 1", "stat=3 (x 1)", false, true},
    {4, "x", 1, "stat=4 (x) 1", "stat=4 (x 1)", false, false},
    {26, "x", -1, "stat=1a (x) -1", "stat=1a (x -1)", false, true},
};

TEST(gu_stat, printed_forms_and_tests) {
    for (const stat_case& c : kCases) {
        SCOPED_TRACE(c.printed);
        gu_stat s;
        s.set(c.kind, c.text, c.number);
        std::ostringstream os;
        os << s;
        EXPECT_EQ(os.str(), c.printed);
        char buf[64];
        s.format(buf, sizeof buf);
        EXPECT_STREQ(buf, c.formatted);
        EXPECT_EQ(s.good(), c.good);
        EXPECT_EQ(s.failed(), c.failed);
    }
}

TEST(gu_stat, stream_is_decimal_afterwards_and_line_is_open) {
    gu_stat s;
    s.set(7, "t", 9);
    std::ostringstream os;
    // The 10 printed last shows which base was left behind: it would read 12 in octal and a in
    // hex.
    os << std::oct << s << '|' << 10;
    EXPECT_EQ(os.str(), "stat=7 (t) 9|10");
}

// Whatever the caller set on the stream, the form is the same; the caller's
// flags, fill and width are kept, only the base ends decimal.
TEST(gu_stat, the_stream_form_ignores_the_callers_format) {
    struct row {
        const char* name;
        std::ios::fmtflags flags;
        char fill;
        std::streamsize width;
    };
    const row rows[] = {
        {"showbase uppercase", std::ios::showbase | std::ios::uppercase, ' ', 0},
        {"hex showbase uppercase", std::ios::hex | std::ios::showbase | std::ios::uppercase, ' ', 0},
        {"showpos", std::ios::dec | std::ios::showpos, ' ', 0},
        {"octal, width and fill", std::ios::oct | std::ios::showbase | std::ios::right, '*', 12},
        {"left, width", std::ios::dec | std::ios::left | std::ios::showpos, '.', 30},
    };
    // These values expose leaking flags: with showbase and uppercase, 0xab would come out as 0XAB,
    // and 255 would gain a plus sign under showpos.
    const struct {
        int32_t kind;
        int32_t number;
        const char* printed;
    } stats[] = {
        {0xab, 1, "stat=ab () 1"},
        {1, 255, "stat=fail () 255"},
        {2, -17, "stat=bad () -17"},
    };
    for (const row& w : rows) {
        for (const auto& st : stats) {
            SCOPED_TRACE(std::string(w.name) + ": " + st.printed);
            gu_stat s;
            s.set(st.kind, nullptr, st.number);
            std::ostringstream os;
            os.flags(w.flags);
            os.fill(w.fill);
            // Ordinary inserters reset the width to 0 once they use it, so operator<< has to put
            // it back for the width check below to hold.
            os.width(w.width);
            os << s;
            EXPECT_EQ(os.str(), st.printed);
            // Clearing basefield before adding dec keeps the other bits: hex, showbase and
            // uppercase become dec, showbase and uppercase.
            EXPECT_EQ(os.flags(), (w.flags & ~std::ios::basefield) | std::ios::dec);
            EXPECT_EQ(os.fill(), w.fill);
            EXPECT_EQ(os.width(), w.width);
        }
    }
}

TEST(gu_stat, format_cuts_to_the_buffer) {
    gu_stat s;
    s.fail("bus error no", 6);
    char buf[8];
    std::memset(buf, 'Z', sizeof buf);
    // Size 6 leaves room for the five characters of "stat=" and the terminator in buf[5]. The
    // array is larger so that buf[6] can be inspected legally.
    s.format(buf, 6);
    EXPECT_STREQ(buf, "stat=");
    EXPECT_EQ(buf[6], 'Z');  // nothing past the size given
}

// begin() returns true when the operation must not go on. A plain failure is wiped and the caller
// may proceed, but a bad status stays exactly as it was.
TEST(gu_stat, gate_resets_fail_and_refuses_bad) {
    gu_stat s;
    s.fail("bus error no", 6);
    EXPECT_FALSE(s.begin());
    EXPECT_EQ(s.kind, 0);
    EXPECT_EQ(s.number, 0);
    EXPECT_EQ(s.text, nullptr);

    // EXPECT_EQ on character pointers compares addresses, so a named array is used. The status
    // keeps the pointer it was given, hence the text must outlive it.
    static const char szT[] = "gu_c";
    s.bad(szT, 155);
    EXPECT_TRUE(s.begin());
    EXPECT_EQ(s.kind, 2);
    EXPECT_EQ(s.number, 155);
    EXPECT_EQ(s.text, szT);
}

}  // namespace
