// The console program's command line and "can't open" report, run as a user would.
#include <gtest/gtest.h>

#include "support/run_program.h"

namespace {

struct cli_case {
    const char* name;
    std::vector<std::string> args;
    std::string errTail;  // what follows the program name on standard error
};

TEST(console_cli, usage_and_open_failures) {
    const std::string prog = gpibtest_path();
    const cli_case cases[] = {
        {"no argument", {}, ""},
        {"no transport", {"xyz"}, ": can't open xyz stat=bad (gu_c) 814\n"},
        {"device missing", {"kx"}, ": can't open kx stat=fail (gu_c) 821\n"},
        {"empty string", {""}, ": can't open  stat=bad (gu_c) 814\n"},
        {"extra arguments ignored", {"xyz", "k:sim"}, ": can't open xyz stat=bad (gu_c) 814\n"},
        {"capital K", {"Kernel:sim"}, ": can't open Kernel:sim stat=bad (gu_c) 814\n"},
    };
    for (const cli_case& c : cases) {
        SCOPED_TRACE(c.name);
        program_run r = run_program(prog, c.args);
        EXPECT_EQ(r.rc, 2);
        EXPECT_EQ(r.out, "");
        if (c.args.empty())
            EXPECT_EQ(r.err, "usage: " + prog + " <interface>\n");
        else
            EXPECT_EQ(r.err, prog + c.errTail);
    }
}

}  // namespace
