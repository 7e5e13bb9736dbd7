// The instruments on their own: the multimeter's vocabulary, readings,
// timing and service requests, the generic instrument's commands and the
// loopback instrument.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "sim_dmm.h"
#include "sim_generic.h"
#include "sim_loopback.h"

namespace {

// A device on a clock of its own, spoken to byte by byte as the bus does.
template <class D>
struct on_clock {
    // The clock is declared before the device, so it is built first and destroyed last. The device
    // is given its address below and must not outlive it.
    sim_clock clk;
    D dev;
    template <class... A>
    explicit on_clock(A... args) : dev(args...) {
        dev.attach(&clk);
    }
    // END goes with the last byte.
    void send(const std::string& s) {
        // END is raised on the last byte alone, so each call is one complete bus message. An empty
        // string sends nothing, not even END. Tests that need a message left open call listen
        // directly with false.
        for (std::size_t i = 0; i < s.size(); ++i) dev.listen(static_cast<uint8_t>(s[i]), i + 1 == s.size());
    }
    void run(sim_time t) {
        // The clock has to move first: advance takes no time of its own, so the device can only
        // catch up with what the shared clock already shows.
        clk.move_to(clk.now() + t);
        dev.advance();
    }
    // What the device says up to END; END on any other byte is a failure.
    std::string say() {
        std::string s;
        uint8_t b = 0;
        bool fEnd = false;
        // Stops at the first byte that carries END, leaving anything after it for the next call.
        // An empty result means the device had nothing to say, which tests use to check for
        // silence.
        while (dev.talk(b, fEnd)) {
            s += static_cast<char>(b);
            if (fEnd) return s;
        }
        if (!s.empty()) ADD_FAILURE() << "no END after " << s;
        return s;
    }
};

using meter = on_clock<sim_dmm>;

// The first reading after a change takes one sample time per averaged sample.
sim_time measure_time(const dmm_settings& s) {
    // The filter setting counts the extra samples, hence the plus one: P4 averages five samples
    // and P0 takes a single one.
    return sim_dmm::sample_time(s.iRate) * static_cast<sim_time>(s.iFilter + 1);
}

// Skips the four letters in front of the number, such as NVDC. strtod then stops by itself at the
// comma or carriage return that follows, so the same helper reads the short and the long line
// formats.
double value_of(const std::string& line) { return std::strtod(line.c_str() + 4, nullptr); }

TEST(dmm, vocabulary) {
    struct row {
        const char* cmd;
        // A pointer to member lets one loop check a different setting in each row.
        int32_t dmm_settings::*field;
        int32_t value;
    };
    // Besides plain letter and number pairs, the rows cover a leading zero (Q05), lower case
    // (f4x), blanks and line ends between commands, and several commands run by one X. In the last
    // row R7 must survive the commands that come after it.
    const row rows[] = {
        {"F3X", &dmm_settings::iFunc, 3},       {"R5X", &dmm_settings::iRange, 5},
        {"P12X", &dmm_settings::iFilter, 12},    {"S2X", &dmm_settings::iRate, 2},
        {"M25X", &dmm_settings::iInterval, 25},  {"Q05X", &dmm_settings::iSrqMask, 5},
        {"B2X", &dmm_settings::iSource, 2},      {"f4x", &dmm_settings::iFunc, 4},
        {"F1 R2\r\nX", &dmm_settings::iRange, 2}, {"F0R7Z0P0Q0X", &dmm_settings::iRange, 7},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.cmd);
        // A new meter for each row, so a setting left by one command cannot make the next row
        // pass.
        meter m;
        m.send(r.cmd);
        EXPECT_EQ(m.dev.settings().*r.field, r.value);
        EXPECT_EQ(m.dev.status_byte() & sim_dmm::stbCmdError, 0);
    }
    meter m;
    m.send("Z1X");
    EXPECT_TRUE(m.dev.settings().fZero);
    // D takes everything up to the X as text, leading blanks included, and the display shows it in
    // place of readings.
    m.send("D  RUNX");
    EXPECT_EQ(m.dev.settings().sDisplay, "  RUN");
    EXPECT_EQ(m.dev.display(), "  RUN");
    // D without text ends the fixed display. Z1 from above is still in force, which is why the
    // display then begins with Z rather than N.
    m.send("DX");
    m.run(tiSecond);
    EXPECT_EQ(m.dev.display().substr(0, 4), "ZVDC");  // readings again, relative
}

TEST(dmm, a_bad_group_changes_nothing) {
    // The rows cover numbers out of range, an unknown letter, a letter without a number, a number
    // without a letter, too many digits and a display text of 13 characters. In F2R9 the F2 is
    // valid by itself, yet must not take effect because R9 fails: a group is applied whole or not
    // at all.
    const char* const rows[] = {"F6X",  "R8X",   "Q8X",     "S4X", "K1X",
                                "FX",   "1X",    "F12345X", "F2R9X",
                                "DTHIRTEEN CHARX"};
    for (const char* cmd : rows) {
        SCOPED_TRACE(cmd);
        meter m;
        // Sets the mask in a group of its own, so it is already in force when the bad group
        // arrives and is not undone with it.
        m.send("Q4X");
        m.send(cmd);
        EXPECT_EQ(m.dev.settings().iFunc, 0);
        EXPECT_EQ(m.dev.settings().iRange, 0);
        EXPECT_TRUE(m.dev.settings().sDisplay.empty());
        // The error is a reason, and the mask asks for service on it.
        EXPECT_EQ(m.dev.status_byte(), fStbRqs | sim_dmm::stbCmdError);
        // The next group is parsed afresh.
        m.send("F1X");
        EXPECT_EQ(m.dev.settings().iFunc, 1);
    }
}

TEST(dmm, commands_wait_for_x) {
    meter m;
    m.send("F2R3");
    EXPECT_EQ(m.dev.settings().iFunc, 0);  // END alone does not run them
    m.send("X");
    EXPECT_EQ(m.dev.settings().iFunc, 2);
    EXPECT_EQ(m.dev.settings().iRange, 3);
}

TEST(dmm, reading_lines) {
    struct row {
        const char* setup;
        const char* pattern;
        double lo, hi;
    };
    // One number is always 13 characters: sign, digit, point, six decimals, E, sign and two
    // exponent digits, as in +0.000000E+00.
    const char* num = "[+-][0-9]\\.[0-9]{6}E[+-][0-9]{2}";
    const std::string b0 = std::string("^NVDC") + num + "\r\n$";
    const std::string b1 = std::string("^NVDC") + num + ",[0-9]{6},[0-9]{6}\\.[0-9]{3}\r\n$";
    const std::string b2 = std::string("^SVDC") + num + "," + num + "," + num + ",[0-9]{6}\r\n$";
    const std::string ohm = std::string("^NOHM") + num + "\r\n$";
    const std::string frq = std::string("^NFRQ") + num + "\r\n$";
    // The rows borrow the text of the pattern strings through c_str, so those strings must be
    // named objects that live as long as the table.
    const row rows[] = {
        {"F0X", b0.c_str(), 1.52, 1.53},    {"B1X", b1.c_str(), 1.52, 1.53},
        {"B2X", b2.c_str(), 1.52, 1.53},    {"F2X", ohm.c_str(), 4700, 4705},
        {"F5X", frq.c_str(), 999.9, 1000.1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.setup);
        meter m;
        m.send(r.setup);
        EXPECT_EQ(m.say(), "");  // nothing before the first reading
        // The time is worked out from the settings after the setup command has run, since rate and
        // filter decide when the first reading is due.
        m.run(measure_time(m.dev.settings()));
        const std::string line = m.say();
        EXPECT_TRUE(std::regex_match(line, std::regex(r.pattern))) << line;
        EXPECT_GE(value_of(line), r.lo);
        EXPECT_LE(value_of(line), r.hi);
        EXPECT_EQ(m.say(), "");  // each reading is said once
    }
    // The console's second reading is long enough to show 24 bytes.
    meter m;
    // A B1 line has 4 letters, a 13 character number, a 7 character field, an 11 character field
    // and CR LF, 37 bytes in all. The plain B0 line has 19 and would fall short of 24.
    m.send("B1X");
    m.run(tiSecond);
    EXPECT_GE(m.say().size(), 24u);
}

TEST(dmm, readings_are_repeatable_by_seed) {
    // Gathers what a meter with the given seed says over 20 sample times at rate 2. Equal seeds
    // must give identical text, and the second check needs the seed to show in the printed digits.
    auto run = [](uint64_t seed) {
        meter m(seed);
        m.send("S2X");
        std::string all;
        for (int i = 0; i < 20; ++i) {
            m.run(sim_dmm::sample_time(2));
            all += m.say();
        }
        return all;
    };
    EXPECT_EQ(run(7), run(7));
    EXPECT_NE(run(7), run(8));
}

TEST(dmm, timing_of_readings) {
    meter m;
    m.send("S2P4X");
    // P4 means five samples. The clock still stands at zero here, so this duration is also the
    // absolute time that next_event reports.
    const sim_time tiFirst = 5 * sim_dmm::sample_time(2);
    EXPECT_EQ(m.dev.next_event(), tiFirst);
    // Stopping one tick short and then adding that tick pins the reading to its exact due time,
    // neither early nor late.
    m.run(tiFirst - 1);
    EXPECT_EQ(m.dev.readings(), 0u);
    m.run(1);
    EXPECT_EQ(m.dev.readings(), 1u);
    // With an interval the readings come that far apart.
    m.send("M5X");
    m.run(measure_time(m.dev.settings()));
    // Later checks count from here, because readings taken before and just after the M5 command
    // are already in the total.
    const uint32_t n = m.dev.readings();
    // M5 puts readings half a second apart, so the setting counts tenths of a second. Again the
    // last tick is run separately.
    m.run(tiSecond / 2 - 1);
    EXPECT_EQ(m.dev.readings(), n);
    m.run(1);
    EXPECT_EQ(m.dev.readings(), n + 1);
    // A trigger starts a fresh reading a whole measuring time later.
    m.dev.trigger();
    // The due time is counted from now, so the trigger replaces the interval's own schedule.
    EXPECT_EQ(m.dev.next_event(), m.clk.now() + measure_time(m.dev.settings()));
}

TEST(dmm, range_resolution_and_overload) {
    struct row {
        const char* setup;
        int32_t iRange;
        double step;
        bool fOverload;
    };
    // The step is the smallest change the reading can show. Going from range 5 to range 7 makes it
    // 100 times coarser, and S3 on the same range 5 makes it 1000 times coarser. R0 must report
    // the range it picked, 5, and not 0.
    const row rows[] = {
        {"R0X", 5, 1e-5, false},  // automatic: the 10 V decade
        {"R7X", 7, 1e-3, false},  // 1000 V
        {"R5S3X", 5, 1e-2, false},
        {"R1X", 1, 1e-9, true},   // 1 mV: over range
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.setup);
        meter m;
        // Mask 2 asks for service on overload, so the request must appear in exactly the rows that
        // overload.
        m.send("Q2X");
        m.send(r.setup);
        m.run(measure_time(m.dev.settings()));
        const dmm_reading& rd = m.dev.last();
        EXPECT_EQ(rd.iRange, r.iRange);
        EXPECT_EQ(rd.fOverload, r.fOverload);
        // A value rounded to its step divides into a whole number: 1.52345 at a step of 1e-5 gives
        // 152345. The tolerance allows for binary fractions that are not exact.
        const double steps = rd.value / r.step;
        EXPECT_NEAR(steps, std::round(steps), 1e-6);
        const std::string line = m.say();
        EXPECT_EQ(line[0], r.fOverload ? 'O' : 'N');
        // The line has been read by now. That takes away the reading's reason, but the overload
        // bit has to remain.
        EXPECT_EQ((m.dev.status_byte() & sim_dmm::stbOverload) != 0, r.fOverload);
        EXPECT_EQ(m.dev.requests_service(), r.fOverload);
    }
}

TEST(dmm, zero_reads_relative) {
    meter m;
    m.send("Z1X");
    m.run(measure_time(m.dev.settings()));
    // The first reading after Z1 becomes the reference and is itself reported against it, so it is
    // exactly zero. Later readings differ from it by a small amount, and Z0 brings back the
    // absolute value.
    EXPECT_EQ(m.say(), "ZVDC+0.000000E+00\r\n");
    m.run(measure_time(m.dev.settings()));
    EXPECT_LT(std::fabs(m.dev.last().value), 1e-4);
    m.send("Z0X");
    m.run(measure_time(m.dev.settings()));
    EXPECT_GT(m.dev.last().value, 1.5);
}

TEST(dmm, service_request_by_mask) {
    meter m;
    m.send("Q1X");
    EXPECT_FALSE(m.dev.requests_service());
    m.run(measure_time(m.dev.settings()));
    EXPECT_EQ(m.dev.status_byte(), fStbRqs | sim_dmm::stbReading);
    // A poll withdraws the request and also takes away the reading that caused it, so the whole
    // status byte drops to zero.
    m.dev.polled();
    EXPECT_EQ(m.dev.status_byte(), 0);
    // The next reading asks again; a zero mask withdraws the request.
    m.run(measure_time(m.dev.settings()));
    EXPECT_TRUE(m.dev.requests_service());
    // A zero mask ends the request but keeps the reason. That is what lets Q1 ask again below
    // without a new reading.
    m.send("Q0X");
    EXPECT_FALSE(m.dev.requests_service());
    // A mask for a reason already present asks at once.
    m.send("Q1X");
    EXPECT_TRUE(m.dev.requests_service());
    m.dev.clear();
    EXPECT_EQ(m.dev.status_byte(), 0);
    // Reading the reading takes its reason away.
    m.send("Q0X");
    m.run(measure_time(m.dev.settings()));
    EXPECT_EQ(m.dev.status_byte(), sim_dmm::stbReading);
    m.say();
    EXPECT_EQ(m.dev.status_byte(), 0);
}

using generic = on_clock<sim_generic>;

TEST(generic_instrument, common_commands) {
    struct row {
        const char* sent;
        const char* said;
    };
    // Commands are accepted in either case and with blanks around them. Two queries in one message
    // give one reply, joined by a semicolon and closed by a single LF. *STB? answers 0 because its
    // own reply is not yet counted as waiting.
    const row rows[] = {
        {"*IDN?\n", "GUSIM,MESSAGE INSTRUMENT,0,1.0\n"},
        {"*tst?", "0\n"},  // END ends a message as LF does
        {" *IDN? ; *TST? \n", "GUSIM,MESSAGE INSTRUMENT,0,1.0;0\n"},
        {"*STB?\n", "0\n"},
        {"*RST\n", ""},
        {"BOGUS\n", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.sent);
        generic g;
        g.send(r.sent);
        EXPECT_EQ(g.say(), r.said);
    }
}

TEST(generic_instrument, status) {
    generic g;
    g.send("BOGUS;*STB?\n");
    // The 4 is the error bit left by BOGUS, which does not stop the rest of the message from being
    // run.
    EXPECT_EQ(g.say(), "4\n");
    g.send("*IDN?\n");
    EXPECT_EQ(g.dev.status_byte(), sim_generic::stbError | sim_generic::stbMessage);
    // A device clear drops the unread reply and its message bit, but the error bit stays until
    // *CLS.
    g.dev.clear();
    EXPECT_EQ(g.dev.status_byte(), sim_generic::stbError);
    g.send("*CLS;*RST;*RST\n");
    EXPECT_EQ(g.dev.status_byte(), 0);
    EXPECT_EQ(g.dev.resets(), 2);
    EXPECT_FALSE(g.dev.requests_service());
}

// The definite-length block that BLOCK? n must answer.
std::string block_of(std::size_t n) {
    const std::string len = std::to_string(n);
    // The header is #, the number of digits in the length, then the length: 300 bytes begin with
    // #3300, and an empty block is #10.
    std::string s = "#" + std::to_string(len.size()) + len;
    // The byte values repeat every 256, so any block of more than 10 bytes contains an LF. A
    // reader must therefore go by END and not by LF.
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(i & 0xff);
    return s + "\n";
}

TEST(generic_instrument, block_query) {
    struct row {
        const char* sent;
        std::size_t n;  // the block's size, or npos when refused
    };
    // npos can stand for a refusal because no block in the table has that size.
    const std::size_t no = std::string::npos;
    // 67108864, which is 64 MiB, is the largest block granted, and one byte more is refused. The
    // blank before the number is required, and a number too long for 64 bits must be refused
    // instead of wrapping to a small size.
    const row rows[] = {
        {"BLOCK? 0\n", 0},        {"block? 3\n", 3},     {"BLOCK?  300\n", 300},
        {"BLOCK? 67108864\n", 67108864},
        {"BLOCK? 67108865\n", no}, {"BLOCK?\n", no},      {"BLOCK? -1\n", no},
        {"BLOCK?5\n", no},        {"BLOCK? 5x\n", no},   {"BLOCK? 99999999999999999999999\n", no},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.sent);
        generic g;
        g.send(r.sent);
        if (r.n == no) {
            EXPECT_EQ(g.say(), "");
            EXPECT_EQ(g.dev.status_byte(), sim_generic::stbError);
        } else {
            const std::string said = g.say();
            // Compared inside EXPECT_TRUE so that a mismatch prints 20 bytes and not two strings
            // of up to 64 MiB.
            EXPECT_TRUE(said == block_of(r.n)) << said.substr(0, 20);
            EXPECT_EQ(g.dev.status_byte(), 0);
        }
    }
}

// Blocks among other answers, said byte by byte and in runs whose edges fall
// anywhere in the pieces: the same bytes, END with the last alone.
TEST(generic_instrument, blocks_among_answers) {
    const std::string idn = "GUSIM,MESSAGE INSTRUMENT,0,1.0";
    const auto body = [](std::size_t n) {
        std::string b = block_of(n);
        // Removes the final LF, since a block inside a longer reply is followed by a semicolon or
        // by the reply's one closing LF.
        b.pop_back();
        return b;
    };
    struct row {
        const char* sent;
        std::string said;
    };
    // The second reply is 5274 bytes, so runs of 4096 need at least two calls, while the 339 bytes
    // of the first fit into one.
    const row rows[] = {
        {"*IDN?;BLOCK? 300;*TST?\n", idn + ";" + body(300) + ";0\n"},
        {"BLOCK? 5000;BLOCK? 0;BLOCK? 257\n", body(5000) + ";" + body(0) + ";" + body(257) + "\n"},
    };
    for (const row& r : rows) {
        for (std::size_t run : {0, 1, 7, 4096, 100000}) {  // 0: talk, a byte at a time
            SCOPED_TRACE(std::string(r.sent) + " in runs of " + std::to_string(run));
            generic g;
            g.send(r.sent);
            if (run == 0) {
                EXPECT_TRUE(g.say() == r.said);
                continue;
            }
            std::string s;
            std::vector<uint8_t> ab(run);
            bool fEnd = false;
            // The size check ends the loop when a device says more than is due without ever
            // raising END.
            while (!fEnd && s.size() <= r.said.size()) {
                const std::size_t n = g.dev.talk_run(ab.data(), run, fEnd);
                if (n == 0) break;
                s.append(ab.begin(), ab.begin() + static_cast<std::ptrdiff_t>(n));
                if (!fEnd) {
                    // While part of the reply is still unsaid the message bit must stay set. It
                    // goes with the last byte.
                    EXPECT_EQ(g.dev.status_byte(), sim_generic::stbMessage);
                }
            }
            EXPECT_TRUE(fEnd);
            EXPECT_TRUE(s == r.said) << s.size() << " bytes said, " << r.said.size() << " due";
            EXPECT_EQ(g.dev.status_byte(), 0);
        }
    }
}

TEST(generic_instrument, queues_are_bounded) {
    // Each case overflows one queue; the instrument sets its error bit,
    // keeps nothing of the overflow, and answers the next message.
    struct row {
        const char* name;
        std::string sent;
        bool fQuery;  // a query: a reply still unread goes too
    };
    std::string many;
    for (int i = 0; i < 200; ++i) many += "BLOCK? 67108864;";  // 12.8 GB of replies
    const std::string longMsg((sim_generic::cInMax + 10), 'A');
    const row rows[] = {
        {"two largest blocks in one message", "BLOCK? 67108864;BLOCK? 67108864\n", true},
        {"two hundred largest blocks", many + "\n", true},
        {"a message past the input bound", longMsg + "\n", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        generic g;
        // Leaves a reply unread on purpose, to show which overflows take it along: a query that
        // overflows discards it, an overlong message does not.
        g.send("*TST?\n");
        g.send(r.sent);
        EXPECT_EQ(g.say(), r.fQuery ? "" : "0\n");
        EXPECT_EQ(g.dev.status_byte(), sim_generic::stbError);
        g.send("*CLS;*IDN?\n");
        EXPECT_EQ(g.say(), "GUSIM,MESSAGE INSTRUMENT,0,1.0\n");
    }
}

TEST(generic_instrument, input_without_end_stays_bounded_and_clear_empties_it) {
    generic g;
    // 200 writes of 1 MiB with neither END nor LF: one message that only grows.
    const std::string mib(1u << 20, 'x');
    for (int i = 0; i < 200; ++i)
        for (char c : mib) g.dev.listen(static_cast<uint8_t>(c), false);
    // The error must show while the message is still open, since neither END nor LF has come to
    // finish it.
    EXPECT_EQ(g.dev.status_byte(), sim_generic::stbError);
    g.dev.clear();
    g.send("*CLS;*IDN?\n");
    EXPECT_EQ(g.say(), "GUSIM,MESSAGE INSTRUMENT,0,1.0\n") << "the clear left no part of the long message";
    // A clear also ends a message in progress that is within the bound.
    g.send("BLOCK");
    g.dev.listen('?', false);
    g.dev.clear();
    g.send(" 3\n");
    EXPECT_EQ(g.say(), "");
    EXPECT_EQ(g.dev.status_byte(), sim_generic::stbError) << "\" 3\" alone is an unknown command";
}

using loopback = on_clock<sim_loopback>;

TEST(loopback_instrument, answers_common_queries_when_not_receiving) {
    struct row {
        const char* name;
        std::vector<std::string> sent;
        std::string said;
    };
    const std::string idn = std::string(sim_loopback::szIdn) + "\n";
    // A *STB? that finds kept bytes or an earlier answer waiting reports 16, the message bit, and
    // its own answer then replaces them. The second say below must therefore be empty.
    const row rows[] = {
        {"identity", {"*IDN?\n"}, idn},
        {"identity, any case and blanks", {" *idn? \r\n"}, idn},
        {"status byte", {"*STB?\n"}, "0\n"},
        {"status byte with kept bytes waiting", {"RECEIVE\n", "ab\n", "SEND\n", "*STB?\n"}, "16\n"},
        {"reset forgets kept bytes", {"RECEIVE\n", "ab\n", "SEND\n", "*RST\n"}, ""},
        {"inside RECEIVE a query is data", {"RECEIVE\n", "*IDN?\n", "SEND\n"}, "*IDN?\n"},
        {"a new query replaces an unread answer", {"*IDN?\n", "*STB?\n"}, "16\n"},
        {"other messages are still ignored", {"*TST?\n"}, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        loopback l;
        for (const std::string& m : r.sent) l.send(m);
        EXPECT_EQ(l.say(), r.said);
        EXPECT_EQ(l.say(), "");
    }
}

TEST(loopback_instrument, clear_status_ends_the_overflow_bit) {
    loopback l;
    l.send("RECEIVE\n");
    const std::string chunk(1u << 20, 'z');
    // The limit is inclusive, so one chunk more than the whole number that fits is sent. This
    // passes the bound whatever its size.
    for (std::size_t i = 0; i <= sim_loopback::cKeepMax / chunk.size(); ++i)
        for (char c : chunk) l.dev.listen(static_cast<uint8_t>(c), false);
    // Ends the long message with END, so that the SEND after it arrives as a message of its own
    // and not as more data.
    l.send("\n");
    l.send("SEND\n");
    EXPECT_EQ(l.dev.status_byte(), sim_loopback::stbMessage | sim_loopback::stbOverflow);
    // Here a device clear removes the overflow bit as well as the kept bytes, unlike the generic
    // instrument, whose error bit outlasts it.
    l.dev.clear();
    l.send("*STB?\n");
    EXPECT_EQ(l.say(), "0\n");
    l.send("RECEIVE\n");
    for (std::size_t i = 0; i <= sim_loopback::cKeepMax / chunk.size(); ++i)
        for (char c : chunk) l.dev.listen(static_cast<uint8_t>(c), false);
    l.send("\n");
    l.send("SEND\n");
    l.send("*CLS\n");
    EXPECT_EQ(l.dev.status_byte(), sim_loopback::stbMessage) << "*CLS clears the overflow, the kept bytes stay";
}

TEST(loopback_instrument, says_back_what_came_between_receive_and_send) {
    // Each message goes with END on its last byte, as a write with END does.
    struct row {
        const char* name;
        std::vector<std::string> sent;
        std::string said;
    };
    // The length is given because the text holds a zero byte, where the plain constructor would
    // stop after the a.
    const std::string binary("a\0b\r\n\xff\n", 7);
    // SEND is recognised in any case and with a few blanks or line ends around it, but with a long
    // run of blanks it counts as data. Bytes sent before any RECEIVE are ignored.
    const row rows[] = {
        {"plain", {"RECEIVE\n", "hello\n", "SEND\n"}, "hello\n"},
        {"terminators kept, END alone ends", {"receive", "ab", "cd\r\n", "send"}, "abcd\r\n"},
        {"binary with line feeds", {"RECEIVE\n", binary, "SEND\n"}, binary},
        {"long message is data", {"RECEIVE\n", "SEND                  \n", "SEND\n"},
         "SEND                  \n"},
        {"RECEIVE inside is data", {"RECEIVE\n", "RECEIVE\n", "SEND\n"}, "RECEIVE\n"},
        {"nothing kept", {"RECEIVE\n", "SEND\n"}, ""},
        {"no RECEIVE", {"hello\n", "SEND\n"}, ""},
        {"a new RECEIVE starts over", {"RECEIVE\n", "x\n", "SEND\n", "RECEIVE\n", "y\n", " Send \r\n"}, "y\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        loopback l;
        for (const std::string& m : r.sent) l.send(m);
        EXPECT_EQ(l.dev.status_byte(), r.said.empty() ? 0 : sim_loopback::stbMessage);
        EXPECT_EQ(l.say(), r.said);
        EXPECT_EQ(l.say(), "");  // said once, then nothing: a read times out
    }
}

TEST(loopback_instrument, silent_while_receiving_and_after_clear) {
    loopback l;
    l.send("RECEIVE\n");
    l.send("data\n");
    EXPECT_TRUE(l.dev.receiving());
    // The data is held but not offered until SEND arrives.
    EXPECT_EQ(l.say(), "");
    l.dev.clear();
    EXPECT_FALSE(l.dev.receiving());
    // The clear has ended the receiving state and dropped the data, so this SEND finds nothing to
    // say back.
    l.send("SEND\n");
    EXPECT_EQ(l.say(), "");
}

}  // namespace
