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
        // Whatever the string holds, the report stays one line; printable
        // characters, the backslash among them, print as they are.
        {"a forged status line", {"k:x\nstat=good () 0"}, ": can't open k:x\\nstat=good () 0 stat=fail (gu_c) 821\n"},
        {"control characters", {"x\r\t\x01\x1b[2J\x7f"}, ": can't open x\\r\\t\\x01\\x1b[2J\\x7f stat=bad (gu_c) 814\n"},
        {"bytes over 0x7e", {"k:\xc3\xa9\xff"}, ": can't open k:\\xc3\\xa9\\xff stat=fail (gu_c) 821\n"},
        {"printable as it is", {"k: ~!\\x41\"'"}, ": can't open k: ~!\\x41\"' stat=fail (gu_c) 821\n"},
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
