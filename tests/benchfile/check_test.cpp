// gpib-bench-check as a user runs it: the listing of a good file, exit 2
// with the error on a bad one and on a usage error.
#include <string>

#include "bench_client.h"
#include "support/run_program.h"

namespace {

// Each test runs the checker through run_program and judges it by exit code, standard output and
// standard error. Expected texts are searched for as substrings, so text around them may vary
// while spacing inside them may not. A listing goes to standard output; a refused file or wrong
// argument count leaves that stream empty.
TEST(bench_check, lists_each_instrument_with_address_dialogues_and_properties) {
    const program_run r = run_program(GPIB_BENCH_CHECK, {example("signal_generator.yaml")});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const char* const aszLine[] = {
        "signal_generator.yaml: 1 instrument\n",
        "GPIB0::10::INSTR  address 10  device \"generator\"\n",
        "  dialogues: 2\n    \"*IDN?\"\n    \"*RST\"  (no response)\n",
        "    output = 0  get \"OUTP?\"  set  valid 0 1\n",
        "  channels \"source\": 1 2  (selected by {ch_id})\n",
        "    frequency = 1000.0  get \"SOUR{ch_id}:FREQ?\"  set  min 0.001  max 2e+07\n",
        "    shape = \"SIN\"  get \"SOUR{ch_id}:FUNC?\"  set  valid \"SIN\" \"SQU\" \"TRI\" \"RAMP\"\n",
    };
    // Each fragment is searched for separately, so their order is not checked. Only lines within
    // one fragment are tied together: the dialogues count must be followed directly by its two
    // entries.
    for (const char* sz : aszLine) EXPECT_NE(r.out.find(sz), std::string::npos) << sz << "\nin:\n" << r.out;

    const program_run s = run_program(GPIB_BENCH_CHECK, {example("secondary.yaml")});
    EXPECT_EQ(s.rc, 0) << s.err;
    EXPECT_NE(s.out.find("GPIB0::7::2::INSTR  address 7 secondary 2"), std::string::npos) << s.out;
    // Notices go to standard error and do not fail the check.
    const program_run p = run_program(GPIB_BENCH_CHECK, {example("power_supply.yaml")});
    EXPECT_EQ(p.rc, 0) << p.err;
    EXPECT_NE(p.err.find("notice: "), std::string::npos);
    EXPECT_NE(p.err.find("ASRL1::INSTR: not a GPIB instrument; skipped"), std::string::npos) << p.err;
}

TEST(bench_check, a_bad_file_or_usage_exits_2_with_the_error) {
    const std::string bad = temp_file("check_bad.yaml", "spec: '1.1'\ndevices:\n  d:\n    dialogues: {}\n");
    struct row {
        std::vector<std::string> args;
        const char* szErr;
    };
    const row rows[] = {
        {{bad}, "check_bad.yaml:4:16: devices.d.dialogues: wrong type: expected a list\n"},
        {{"/no/such.yaml"}, "/no/such.yaml: cannot open the file\n"},
        {{}, "usage: gpib-bench-check FILE\n"},
        {{bad, bad}, "usage: gpib-bench-check FILE\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.szErr);
        const program_run p = run_program(GPIB_BENCH_CHECK, r.args);
        EXPECT_EQ(p.rc, 2);
        EXPECT_EQ(p.out, "");
        EXPECT_NE(p.err.find(r.szErr), std::string::npos) << p.err;
    }
}

}  // namespace
