// The console program end to end: a full run on the default bench, faults
// on a faulty bench, and the trace formats of one cycle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream is(s);
    for (std::string l; std::getline(is, l);) v.push_back(l);
    return v;
}

std::string faults_path() {
    const char* p = std::getenv("GPIBTEST_FAULTS");
    return p ? p : "gpibtest_faults";
}

// Takes text up to and including the next occurrence of what, or fails.
bool take_until(const std::string& s, std::size_t& pos, const std::string& what, std::string& before) {
    std::size_t at = s.find(what, pos);
    if (at == std::string::npos) return false;
    before = s.substr(pos, at - pos);
    pos = at + what.size();
    return true;
}

// What each read brought, from the trace: its byte count and its first bytes.
struct traced_read {
    unsigned cb = 0;
    std::string dump;
};
std::vector<traced_read> reads_in(const std::string& trace) {
    std::vector<traced_read> v;
    const std::regex data("crd ([0-9]+) ([0-9a-f.]*)");
    std::smatch m;
    for (const std::string& l : lines_of(trace)) {
        if (l.rfind("crr max=", 0) == 0) v.emplace_back();
        else if (!v.empty() && std::regex_match(l, m, data)) {
            v.back().cb += static_cast<unsigned>(std::stoul(m[1]));
            v.back().dump += m[2];
        }
    }
    return v;
}

TEST(console_run, full_run_on_the_default_bench) {
    program_run r = run_program(gpibtest_path(), {"k:sim"});
    ASSERT_EQ(r.rc, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
    const std::string& out = r.out;
    // Per cycle: the first reading, the serial poll's byte, the second reading.
    std::vector<traced_read> reads = reads_in(r.err);
    ASSERT_EQ(reads.size(), 30u);
    std::size_t pos = 0;
    for (int cycle = 0; cycle < 10; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        std::string reading, line;
        ASSERT_TRUE(take_until(out, pos, "wait...\n", reading));
        EXPECT_FALSE(reading.empty());
        EXPECT_EQ(reading.size(), reads[3 * cycle].cb);
        EXPECT_EQ(reading.substr(reading.size() - 2), "\r\n");
        ASSERT_TRUE(take_until(out, pos, "\n", line));
        EXPECT_EQ(line, "done");
        ASSERT_TRUE(take_until(out, pos, "\n", line));
        ASSERT_TRUE(std::regex_match(line, std::regex("[0-9a-f]+"))) << line;
        EXPECT_NE(std::stoul(line, nullptr, 16) & 0x40, 0u) << line;
        EXPECT_EQ(std::stoul(line, nullptr, 16), std::stoul(reads[3 * cycle + 1].dump, nullptr, 16));
        ASSERT_LE(pos + 25, out.size());
        std::string second = out.substr(pos, 24);
        pos += 24;
        EXPECT_EQ(second.find('\0'), std::string::npos);
        ASSERT_EQ(out[pos++], '\n');
        ASSERT_TRUE(take_until(out, pos, "\n", line));
        ASSERT_TRUE(std::regex_match(line, std::regex("[0-9]+"))) << line;
        EXPECT_GE(std::stoul(line), 24u);
        EXPECT_EQ(std::stoul(line), reads[3 * cycle + 2].cb);  // in decimal
    }
    EXPECT_EQ(out.substr(pos), "10 done \n");
    // The trace ends with the close; the run's last request.
    std::vector<std::string> err = lines_of(r.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), "close ");
}

struct fault_case {
    const char* fault;
    const char* statLine;   // the last line on standard error
    const char* traceHas;   // a trace line that must come before it, or null
    bool fOutEmpty;
};

TEST(console_run, failures_end_the_run_with_the_status_line) {
    const fault_case cases[] = {
        {"clear", "stat=fail (bus error no) 3", "cmd 4 1 1:0 5e3f2904", true},
        {"first-send", "stat=fail (bus error no) 2", "cwr 1 1 10:0  chEos=0 fEnd=1 fEoiEos=0 fEos7=0 fHighSpeed=0 0a",
         true},
        {"final-cmd", "stat=fail (bus error no) 14", "cmd 2 1 1:0 3f5f", false},
        {"wait-channel", "stat=bad (gu_c) 155", nullptr, false},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.fault);
        program_run r = run_program(faults_path(), {c.fault, "k:fault"});
        EXPECT_EQ(r.rc, 2);
        std::vector<std::string> err = lines_of(r.err);
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.back(), c.statLine);
        if (c.traceHas) {
            bool fFound = false;
            for (std::size_t i = 0; i + 1 < err.size(); ++i) fFound = fFound || err[i] == c.traceHas;
            EXPECT_TRUE(fFound) << r.err;
        }
        if (c.fOutEmpty) {
            EXPECT_EQ(r.out, "");
        }
        // No run that failed reaches the closing line or the close.
        EXPECT_EQ(r.out.find("10 done"), std::string::npos);
        EXPECT_EQ(r.err.find("close "), std::string::npos);
    }
}

TEST(console_run, clear_failure_traces_only_the_clear) {
    program_run r = run_program(faults_path(), {"clear", "k:fault"});
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.out, "");
    // fStat is the driver's state word, whatever it holds.
    EXPECT_TRUE(std::regex_match(r.err, std::regex("cmd 4 1 1:0 5e3f2904\n"
                                                   "cwr type=10 eErr=3 iErr=0 fStat=[0-9a-f]+ cTrans=0\n"
                                                   "stat=fail \\(bus error no\\) 3\n")))
        << r.err;
}

// The wait's channel failure is reported by the next send, which refuses:
// the first cycle's reading is out, nothing after it.
TEST(console_run, wait_channel_failure_is_reported_by_the_next_send) {
    program_run r = run_program(faults_path(), {"wait-channel", "k:fault"});
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.out.find("wait..."), std::string::npos);
    EXPECT_FALSE(r.out.empty());
    std::vector<std::string> err = lines_of(r.err);
    ASSERT_GE(err.size(), 2u);
    // The refused send traces nothing: the failed read's last line precedes the status.
    EXPECT_EQ(err[err.size() - 2].rfind("crd type=f ", 0), 0u) << r.err;
}

// Readings that never reached standard output are a failed run, said once
// on standard error after the run's own lines.
TEST(console_run, lost_standard_output_fails_the_run) {
    const struct {
        const char* name;
        out_sink sink;
    } rows[] = {{"a closed descriptor", out_sink::closed}, {"a full device", out_sink::full}};
    for (const auto& w : rows) {
        SCOPED_TRACE(w.name);
        if (!sink_supported(w.sink)) GTEST_SKIP() << "no " << w.name << " for standard output here";
        program_run r = run_program(gpibtest_path(), {"k:sim"}, w.sink);
        EXPECT_EQ(r.rc, 2);
        const std::vector<std::string> err = lines_of(r.err);
        ASSERT_FALSE(err.empty());
        const std::string want = gpibtest_path() + ": standard output could not be written";
        EXPECT_EQ(err.back(), want);
        std::size_t cSaid = 0;
        for (const std::string& l : err) cSaid += l.find("standard output") != std::string::npos;
        EXPECT_EQ(cSaid, 1u);
        // The run itself went to its end: the controller was closed.
        ASSERT_GE(err.size(), 2u);
        EXPECT_EQ(err[err.size() - 2].rfind("close", 0), 0u) << err[err.size() - 2];
    }
}

// One cycle's trace, line by line, in the formats of the controller's trace.
TEST(console_run, trace_of_one_cycle_matches_the_formats) {
    program_run r = run_program(gpibtest_path(), {"k:sim"});
    ASSERT_EQ(r.rc, 0);
    const std::string dump = "(?:[0-9a-f]{8}\\.)*[0-9a-f]{2,8}";
    const std::string num = "[0-9a-f]+";
    const std::string to = " chEos=0 fEnd=1 fEoiEos=0 fEos7=0 fHighSpeed=0 ";
    const std::string wrep = "cwr type=10 eErr=0 iErr=0 fStat=" + num + " cTrans=" + num;
    const std::string addrListen = "cmd 3 1 10:0 5e3f29";
    auto send = [&](int cb) {
        return std::vector<std::string>{addrListen, wrep, "cwr " + std::to_string(cb) + " 0 10:0 " + to + dump,
                                        "cwr 1 1 10:0 " + to + "0a", wrep};
    };
    auto receive = [&] {
        return std::vector<std::string>{"cmd 3 1 10:0 3f3e49", wrep,
                                        "crr max=2048 ti=10:0 gti= cEos=0 fDelEnd=1 fEos7=0 chEos= 0 0 0",
                                        "buf size 512", "crd [0-9]+ " + dump,
                                        "crd type=f eErr=0 iErr=0 fStat=" + num + " fDel=1 fDelEnd=1"};
    };
    std::vector<std::string> want = {"cmd 4 1 1:0 5e3f2904", wrep};  // the clear
    auto add = [&](const std::vector<std::string>& v) { want.insert(want.end(), v.begin(), v.end()); };
    add(send(11));
    add(receive());
    for (int cb : {7, 5, 3, 3, 4}) add(send(cb));
    add({"cmd 4 1 10:0 3f3e1849", wrep, "crr max=1 ti=10:0 gti= cEos=0 fDelEnd=1 fEos7=0 chEos= 0 0 0",
         "buf size 1", "crd 1 " + dump, "crd type=f eErr=0 iErr=0 fStat=" + num + " fDel=[01] fDelEnd=[01]",
         "cmd 2 1 10:0 195f", wrep});
    add(send(3));
    add(receive());

    std::vector<std::string> got = lines_of(r.err);
    ASSERT_GE(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("trace line " + std::to_string(i));
        EXPECT_TRUE(std::regex_match(got[i], std::regex(want[i]))) << got[i] << "\n  against " << want[i];
    }
    // The run closes with UNL UNT and the close.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[got.size() - 3], "cmd 2 1 1:0 3f5f");
    EXPECT_TRUE(std::regex_match(got[got.size() - 2], std::regex(wrep)));
    EXPECT_EQ(got.back(), "close ");
}

}  // namespace
