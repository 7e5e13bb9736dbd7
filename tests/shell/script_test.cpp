// gpib-shell in script mode on the lab bench: command lines in, the lines it
// prints out, the bus traffic in its trace, and what bad input leaves alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

// GPIB_SHELL_PATH has to be a string literal set by the build. The tests start the program at that
// path as a process of its own, so they see only its exit code and its two output streams.
std::string shell_path() { return GPIB_SHELL_PATH; }

// getline drops the newline and yields nothing after a final one: "a\n\nb\n" gives "a", "" and
// "b", and empty text gives an empty list. A last line without its newline looks the same as one
// with it, so the tests can't tell these two apart.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream is(s);
    for (std::string l; std::getline(is, l);) v.push_back(l);
    return v;
}

// rfind with position 0 can only match at the very start, so this is a prefix test that doesn't
// search the rest of the string.
bool starts(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// The controller's trace lines, told from the shell's own messages.
bool is_trace(const std::string& l) {
    // The blank at the end of a prefix is what separates the two kinds of line: the trace has "cmd
    // 3 1 ...", while the shell's own message reads "cmd: expected ...". A new kind of trace line
    // has to be added here, or it lands in outcome::err and breaks the comparisons of messages.
    static const char* const prefixes[] = {"cmd ", "cwr ", "crr ", "crd ", "buf size ", "iblines= ", "open ", "close "};
    for (const char* p : prefixes)
        if (starts(l, p)) return true;
    return false;
}

// A request that carries bytes onto the bus: a command or data chunk line.
bool is_chunk(const std::string& l) {
    // The size check comes first so that l[4], the character after the four-character prefix,
    // exists. A digit there is the byte count that opens a chunk line. Reads ("crd ") are left out
    // on purpose of the name: only bytes sent by the controller count here.
    return (starts(l, "cmd ") || starts(l, "cwr ")) && l.size() > 4 && l[4] >= '0' && l[4] <= '9';
}

// What one run left behind. err and trace split standard error between them, each in its original
// order, but how the two were interleaved is lost. bus repeats some of the lines in trace.
struct outcome {
    int rc = -1;
    std::vector<std::string> out;
    std::vector<std::string> err;    // the shell's messages
    std::vector<std::string> trace;  // every trace line
    std::vector<std::string> bus;    // the chunk lines among them
};

// Runs the shell once and sorts what it printed. The input pointer is handed on as it is: null
// means no standard input, which is a different case from a pointer to an empty string.
outcome run_shell(const std::vector<std::string>& args, const std::string* input) {
    program_run p = run_program(shell_path(), args, out_sink::capture, input);
    outcome o;
    o.rc = p.rc;
    o.out = lines_of(p.out);
    for (const std::string& l : lines_of(p.err)) {
        if (!is_trace(l)) {
            o.err.push_back(l);
            continue;
        }
        o.trace.push_back(l);
        if (is_chunk(l)) o.bus.push_back(l);
    }
    return o;
}

// The usual way in for the tests: the command lines go to the shell as standard input, and with no
// arguments it works on its default bench.
outcome run_lines(const std::string& input, const std::vector<std::string>& args = {}) {
    return run_shell(args, &input);
}

using lines = std::vector<std::string>;

// The answer to BLOCK? n as the shell prints it.
std::string block_answer(int n) {
    // The expected text is built here rather than copied from the shell. It starts with '#', the
    // number of digits in n, and n itself, so 10000 gives "#510000"; n data bytes follow.
    std::string digits = std::to_string(n);
    std::string s = "#" + std::to_string(digits.size()) + digits;
    for (int i = 0; i < n; ++i) {
        // The data counts up from 0 and wraps after 255, so byte 256 is 0 again. This takes the
        // shell's escaping through all 256 byte values once n reaches 256.
        const unsigned char b = static_cast<unsigned char>(i & 0xff);
        static const char hex[] = "0123456789abcdef";
        // The named escapes have to be tested before the printable range. A backslash is 0x5c and
        // would otherwise pass as an ordinary character and come out single instead of doubled.
        if (b == '\n') s += "\\n";
        else if (b == '\r') s += "\\r";
        else if (b == '\t') s += "\\t";
        else if (b == '\\') s += "\\\\";
        else if (b >= 0x20 && b < 0x7f) s += static_cast<char>(b);
        else s += std::string("\\x") + hex[b >> 4] + hex[b & 15];
    }
    // The count is of bytes on the bus, not of characters on the screen, where one byte may take
    // four. The 3 stands for '#', the digit after it and the closing newline: for 10000 that is
    // 10000 + 5 + 3 = 10008.
    return s + "\\n  (" + std::to_string(n + static_cast<int>(digits.size()) + 3) + " bytes, END)";
}

// The identification has 30 characters, and the newline that ends it makes 31. The row that reads
// 5 bytes first therefore expects 26 in the second read.
const char* const szIdn = "GUSIM,MESSAGE INSTRUMENT,0,1.0\\n  (31 bytes, END)";

// One run of the shell and all it should print. The lists are compared whole, so an empty one is a
// claim too: nothing may appear there.
struct row {
    const char* name;
    std::string input;  // command lines, one a line
    lines out;          // standard output
    lines err;          // the shell's messages on standard error
    // In "cmd 3 1 10:0 5e3f2d" the 3 is the byte count and the hex at the end the bytes: 5e talk
    // address 30, 3f unlisten, 2d listen address 13. 10:0 is the time limit in seconds and
    // nanoseconds, so timeout 2.5 shows as 2:500000000 and .000000001 as 0:1.
    lines bus;          // chunk lines of the trace, where the row turns it on
};

// Each command on the lab bench: the generic instrument at 12, the loopback
// at 13, the multimeter at 9 and the silent device at 5.
TEST(shell_script, every_command_on_the_lab_bench) {
    // The counts include the terminator that the shell adds: "w *IDN?" sends 5 characters and a
    // newline, 6 bytes. Text that already ends in \n gets no second one. With eos set to \r that
    // character takes the newline's place, so x\ry goes out as 4 bytes, and a read stops at each
    // \r. Backslashes are doubled for C++: the shell sees one where the source has two.
    const row rows[] = {
        {"query", "dev 12\nq *IDN?\n", {szIdn}, {}, {}},
        {"write then read the whole message", "dev 12\nw *IDN?\nr\n", {"6 bytes written", szIdn}, {}, {}},
        {"read up to N, then the rest",
         "dev 12\nw *IDN?\nr 5\nr\n",
         {"6 bytes written", "GUSIM  (5 bytes, count reached)", ",MESSAGE INSTRUMENT,0,1.0\\n  (26 bytes, END)"},
         {},
         {}},
        {"a long answer in growing reads", "dev 12\nq BLOCK? 10000\n", {block_answer(10000)}, {}, {}},
        {"# starts a comment outside quotes and escapes",
         "dev 13 # the loopback\nw RECEIVE # it keeps what follows\nw \"a # b\" # quoted\n"
         "w c\\#d\\\\# an escaped # and an escaped backslash\n  # a whole line\nw SEND#\nr\n",
         {"8 bytes written", "8 bytes written", "5 bytes written", "5 bytes written",
          "\"a # b\"\\nc#d\\\\\\n  (13 bytes, END)"},
         {},
         {}},
        {"escapes in and out, no second terminator",
         "dev 13\nw RECEIVE\nw a\\x00\\x7f\\xFF\\\\b\\r\\t\\n\nw SEND\nr\n",
         {"8 bytes written", "9 bytes written", "5 bytes written", "a\\x00\\x7f\\xff\\\\b\\r\\t\\n  (9 bytes, END)"},
         {},
         {}},
        {"eos: reads end on it, writes end with it",
         "dev 13\neos \\r\nw RECEIVE\nw x\\ry\nw SEND\nr\nr\neos\neos off\neos\n",
         {"8 bytes written", "4 bytes written", "5 bytes written", "x\\r  (2 bytes, EOS character)",
          "y\\r  (2 bytes, END)", "eos \\r", "eos off"},
         {},
         {}},
        {"end off, then on",
         "trace on\ndev 13\nend off\nw A\nend on\nw B\n",
         {"2 bytes written", "2 bytes written"},
         {},
         {"cmd 3 1 10:0 5e3f2d", "cwr 2 1 10:0  chEos=0 fEnd=0 fEoiEos=0 fEos7=0 fHighSpeed=0 410a",
          "cmd 3 1 10:0 5e3f2d", "cwr 2 1 10:0  chEos=0 fEnd=1 fEoiEos=0 fEos7=0 fHighSpeed=0 420a"}},
        {"spoll of the current device and of an address", "dev 9\nspoll\nspoll 12\n", {"9: 0x00", "12: 0x00"}, {}, {}},
        {"spoll all", "spoll all\n", {"5: 0x00", "9: 0x00", "12: 0x00", "13: 0x00"}, {}, {}},
        {"srq finds the requester", "dev 9\nw Q01X\nsrq\nspoll\n", {"5 bytes written", "SRQ from 9: 0x41", "9: 0x00"}, {}, {}},
        {"srq times out", "srq 0.5\n", {}, {"srq: stat=fail (bus error no) 6: time limit expired"}, {}},
        {"find", "find\n", {"listeners: 5 9 12 13"}, {}, {}},
        {"lines, ren off and on",
         "lines\nren off\nlines\nren on\nlines\n",
         {"ATN=1 NDAC=1 NRFD=0 DAV=0 EOI=0 SRQ=0 REN=1 IFC=0", "ATN=1 NDAC=1 NRFD=0 DAV=0 EOI=0 SRQ=0 REN=0 IFC=0",
          "ATN=1 NDAC=1 NRFD=0 DAV=0 EOI=0 SRQ=0 REN=1 IFC=0"},
         {},
         {}},
        {"device commands",
         "trace on\ndev 9\nclear\ntrigger\nlocal\nremote\nllo\nifc\n",
         {},
         {},
         {"cmd 4 1 10:0 5e3f2904", "cmd 4 1 10:0 5e3f2908", "cmd 4 1 10:0 5e3f2901", "cmd 3 1 10:0 5e3f29",
          "cmd 1 1 10:0 11"}},
        {"a secondary address", "trace on\ndev 9,2\nclear\n", {}, {}, {"cmd 5 1 10:0 5e3f2962.04"}},
        {"cmd bytes", "trace on\ncmd 3f 0x5F 4\n", {}, {}, {"cmd 3 1 10:0 3f5f04"}},
        {"timeout", "timeout\ntimeout 2.5\ntimeout\ntrace on\ncmd 3f\ntimeout .000000001\ncmd 3f\n",
         {"timeout 10 s", "timeout 2.5 s"},
         {},
         {"cmd 1 1 2:500000000 3f", "cmd 1 1 0:1 3f"}},
        {"trace off stops it", "trace on\ncmd 3f\ntrace off\ncmd 5f\n", {}, {}, {"cmd 1 1 10:0 3f"}},
        {"help on one command", "help q\n", {"  q TEXT                 write TEXT, then read the whole answer"}, {}, {}},
        {"quit leaves", "quit\nfind\n", {}, {}, {}},
        {"comments and blank lines", "# a comment\n\n   \r\nfind\n", {"listeners: 5 9 12 13"}, {}, {}},
        {"a failed operation shows the status and goes on",
         "dev 5\nr\ndev 20\nw x\nfind\n",
         {"listeners: 5 9 12 13"},
         {"r: stat=fail (bus error no) 6: time limit expired", "w: stat=fail (bus error no) 2: no listener on the bus"},
         {}},
    };
    // Each row starts a new shell, so a chosen device, a time limit or an eos setting can't leak
    // into the next row. This is why the rows that need a device begin with their own dev line.
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        outcome o = run_lines(w.input);
        // Each failure prints one line; any of them makes the exit code 1.
        EXPECT_EQ(o.rc, w.err.empty() ? 0 : 1);
        EXPECT_EQ(o.out, w.out);
        EXPECT_EQ(o.err, w.err);
        // Only chunk lines are compared. Other trace lines, such as "buf size", may come and go
        // without touching these rows.
        EXPECT_EQ(o.bus, w.bus);
    }
}

// The check goes one way: each name listed here must have its line in the help, but a command that
// the help shows and this list lacks goes unnoticed. Add new commands to the list by hand.
TEST(shell_script, help_lists_every_command) {
    outcome o = run_lines("help\n");
    ASSERT_EQ(o.rc, 0);
    const char* const names[] = {"dev",  "w",   "r",   "q",     "spoll", "clear",   "trigger", "local",
                                 "remote", "llo", "find", "srq", "lines", "ifc", "ren", "cmd",
                                 "timeout", "eos", "end", "trace", "help", "quit"};
    for (const char* n : names) {
        SCOPED_TRACE(n);
        bool found = false;
        // The blank after the name matters. Without it the line for "remote" would also satisfy
        // "r" and "ren", and a help text that had lost those two would still pass.
        for (const std::string& l : o.out) found = found || starts(l, (std::string("  ") + n + " ").c_str());
        EXPECT_TRUE(found);
    }
}

// Bad input: one line naming the command and what it expected, and nothing
// on the bus (the trace is on around it and stays empty).
TEST(shell_script, bad_input_is_refused_before_the_bus) {
    // input may hold several lines, as "dev 12\nw" does. The lines before the bad one must succeed
    // in silence, because err is compared as the one and only message.
    struct bad {
        const char* input;
        const char* err;
    };
    // Several rows sit just past a limit: address 31 where 30 is the last, 134217729 where
    // 134217728 is, and 100000.5 seconds where 100000 is. 0.0000000001 has ten decimals, one more
    // than a nanosecond needs, while the accepted .000000001 has nine. Where the C++ string holds
    // a real control character, as in "\x1b[2J", the message must show it escaped and not send it
    // to the terminal.
    const bad rows[] = {
        {"frob", "frob: unknown command (help lists the commands)"},
        {"fr\x01ob", "fr\\x01ob: unknown command (help lists the commands)"},
        {"dev \x1b[2J", "dev: expected an address PA[,SA], each 0 to 30, got \"\\x1b[2J\""},
        {"dev 31", "dev: expected an address PA[,SA], each 0 to 30, got \"31\""},
        {"dev 9,31", "dev: expected an address PA[,SA], each 0 to 30, got \"9,31\""},
        {"dev -1", "dev: expected an address PA[,SA], each 0 to 30, got \"-1\""},
        {"dev nine", "dev: expected an address PA[,SA], each 0 to 30, got \"nine\""},
        {"dev 9 10", "dev: expected an address PA[,SA], each 0 to 30, got \"9 10\""},
        {"dev", "dev: expected an address PA[,SA], each 0 to 30"},
        {"w hi", "w: no device chosen (dev PA[,SA] chooses one)"},
        {"r", "r: no device chosen (dev PA[,SA] chooses one)"},
        {"q *IDN?", "q: no device chosen (dev PA[,SA] chooses one)"},
        {"spoll", "spoll: no device chosen (dev PA[,SA] chooses one)"},
        {"clear", "clear: no device chosen (dev PA[,SA] chooses one)"},
        {"trigger", "trigger: no device chosen (dev PA[,SA] chooses one)"},
        {"local", "local: no device chosen (dev PA[,SA] chooses one)"},
        {"remote", "remote: no device chosen (dev PA[,SA] chooses one)"},
        {"dev 12\nw", "w: expected TEXT"},
        {"dev 12\nq", "q: expected TEXT"},
        {"dev 12\nw a\\qb", "w: expected \\n, \\r, \\t, \\\\ or \\xNN, got \"\\q\""},
        {"dev 12\nw a\\x4", "w: expected two hex digits after \\x, got \"\\x4\""},
        {"dev 12\nq a\\xg0", "q: expected two hex digits after \\x, got \"\\xg0\""},
        {"dev 12\nw a\\", "w: expected a character after the last \\"},
        {"dev 12\nr -1", "r: expected a count from 1 to 134217728, got \"-1\""},
        {"dev 12\nr 0", "r: expected a count from 1 to 134217728, got \"0\""},
        {"dev 12\nr 134217729", "r: expected a count from 1 to 134217728, got \"134217729\""},
        {"dev 12\nr ten", "r: expected a count from 1 to 134217728, got \"ten\""},
        {"dev 12\nr 1 2", "r: expected a count from 1 to 134217728, got \"1 2\""},
        {"spoll 31", "spoll: expected all or an address PA[,SA], each 0 to 30, got \"31\""},
        {"spoll al", "spoll: expected all or an address PA[,SA], each 0 to 30, got \"al\""},
        {"cmd", "cmd: expected hex bytes 00 to ff"},
        {"cmd 3f zz", "cmd: expected hex bytes 00 to ff, got \"zz\""},
        {"cmd 100", "cmd: expected hex bytes 00 to ff, got \"100\""},
        {"cmd 0x", "cmd: expected hex bytes 00 to ff, got \"0x\""},
        {"ren", "ren: expected on or off"},
        {"ren maybe", "ren: expected on or off, got \"maybe\""},
        {"end 1", "end: expected on or off, got \"1\""},
        {"trace yes", "trace: expected on or off, got \"yes\""},
        {"timeout -1", "timeout: expected seconds from 0 to 100000, such as 2.5, got \"-1\""},
        {"timeout 1.5.5", "timeout: expected seconds from 0 to 100000, such as 2.5, got \"1.5.5\""},
        {"timeout 100000.5", "timeout: expected seconds from 0 to 100000, such as 2.5, got \"100000.5\""},
        {"timeout 0.0000000001", "timeout: expected seconds from 0 to 100000, such as 2.5, got \"0.0000000001\""},
        {"timeout .", "timeout: expected seconds from 0 to 100000, such as 2.5, got \".\""},
        {"srq soon", "srq: expected seconds from 0 to 100000, such as 2.5, got \"soon\""},
        {"eos ab", "eos: expected one character (escapes allowed) or off, got \"ab\""},
        {"eos \\q", "eos: expected \\n, \\r, \\t, \\\\ or \\xNN, got \"\\q\""},
        {"help frob", "help: expected a command name, got \"frob\""},
        {"clear 9", "clear: expected no argument, got \"9\""},
        {"find 5", "find: expected no argument, got \"5\""},
        {"llo now", "llo: expected no argument, got \"now\""},
        {"ifc 1", "ifc: expected no argument, got \"1\""},
        {"lines all", "lines: expected no argument, got \"all\""},
        {"quit now", "quit: expected no argument, got \"now\""},
    };
    for (const bad& b : rows) {
        SCOPED_TRACE(b.input);
        // After the bad line, a check the run went on: the search works.
        outcome o = run_lines(std::string("trace on\n") + b.input + "\ntrace off\nfind\n");
        // Bad input on standard input doesn't end the run, but it is remembered: the later find
        // succeeds and the exit code is still 1.
        EXPECT_EQ(o.rc, 1);
        EXPECT_EQ(o.err, lines{b.err});
        // The full trace is compared here, not just its chunk lines, so a refused command may not
        // even cause a line that carries no bytes. The input turns the trace off before find,
        // which keeps the traffic of the search out of this comparison.
        EXPECT_EQ(o.trace, lines{});
        EXPECT_EQ(o.out, lines{"listeners: 5 9 12 13"});
    }
}

// ren and ifc send no trace line of their own: the lines show that a
// refused ren left REN as it was.
TEST(shell_script, refused_ren_leaves_the_line) {
    // REN has to be off before the bad command. The bench starts with REN=1, so from there a "ren
    // of" wrongly taken as on would change nothing and the test couldn't see it.
    outcome o = run_lines("ren off\nren of\nlines\n");
    EXPECT_EQ(o.err, lines{"ren: expected on or off, got \"of\""});
    EXPECT_EQ(o.out, lines{"ATN=1 NDAC=1 NRFD=0 DAV=0 EOI=0 SRQ=0 REN=0 IFC=0"});
}

// The exit codes in these rows follow one scheme: 0 when all went well, 1 when something failed
// and the run went on, 2 when -e ended the run at the failure.
TEST(shell_script, options_and_exit_codes) {
    struct opt_row {
        const char* name;
        std::vector<std::string> args;
        const char* input;  // null: no standard input
        int rc;
        lines out;
        lines err;
    };
    // -c takes its commands separated by ';', and a backslash before the ';' makes it part of the
    // text: a\;b arrives as three characters, four bytes with the newline. The -e rows put a find
    // after the failure, and its absence from the output proves that the run stopped there. The
    // --bench row exists only where the build defines GU_BENCHES_DIR, which must be a string
    // literal because it is joined to the file name by the compiler.
    const opt_row rows[] = {
        {"-c runs the commands", {"-c", "dev 12;q *IDN?"}, nullptr, 0, {szIdn}, {}},
        {"-c with an escaped ;", {"-c", "dev 13;w RECEIVE;w a\\;b;w SEND;r"}, nullptr, 0,
         {"8 bytes written", "4 bytes written", "5 bytes written", "a;b\\n  (4 bytes, END)"}, {}},
        {"-c and an interface", {"-c", "find", "k:sim"}, nullptr, 0, {"listeners: 9"}, {}},
        {"-c goes on after a failure, and exits 1", {"-c", "dev 5;r;find"}, nullptr, 1, {"listeners: 5 9 12 13"},
         {"r: stat=fail (bus error no) 6: time limit expired"}},
        {"standard input goes on after bad input, and exits 1", {}, "dev 99\nfind\n", 1,
         {"listeners: 5 9 12 13"}, {"dev: expected an address PA[,SA], each 0 to 30, got \"99\""}},
        {"-e ends at a failed operation", {"-e", "-c", "dev 5;r;find"}, nullptr, 2, {},
         {"r: stat=fail (bus error no) 6: time limit expired"}},
        {"-e ends at bad input", {"-e"}, "find\ndev 99\nfind\n", 2, {"listeners: 5 9 12 13"},
         {"dev: expected an address PA[,SA], each 0 to 30, got \"99\""}},
        {"-e with no failure", {"-e"}, "find\n", 0, {"listeners: 5 9 12 13"}, {}},
        {"standard input and an interface", {"k:sim"}, "find\n", 0, {"listeners: 9"}, {}},
        {"no input at all", {}, nullptr, 0, {}, {}},
#ifdef GU_BENCHES_DIR
        {"--bench opens an instrument file", {"--bench", GU_BENCHES_DIR "/multimeter.yaml", "-c", "find;dev 22;q *IDN?"},
         nullptr, 0, {"listeners: 22", "GUSIM,DMM-6,0,3.0\\n  (18 bytes, END)"}, {}},
#endif
    };
    for (const opt_row& w : rows) {
        SCOPED_TRACE(w.name);
        // A std::string can't be made from a null pointer, hence the empty fallback. The next line
        // looks at w.input again, so a row without input passes null and not this empty string.
        // The variable also has to live until the run is over, since only its address is passed.
        std::string in = w.input ? w.input : "";
        outcome o = run_shell(w.args, w.input ? &in : nullptr);
        EXPECT_EQ(o.rc, w.rc);
        EXPECT_EQ(o.out, w.out);
        EXPECT_EQ(o.err, w.err);
    }
}

TEST(shell_script, usage_errors_and_a_missing_interface) {
    // These runs end before any command is carried out, so a row needs no expected output; the
    // loop checks that there is none.
    struct usage_row {
        std::vector<std::string> args;
        const char* first;  // what the first line of standard error holds
    };
    // Some rows stop at a colon and a blank, because what follows is the reason why a file
    // couldn't be opened or read, and its wording may differ between systems. An interface name
    // with a control character has to come back escaped, just as bad command input does.
    const usage_row rows[] = {
        {{"-x"}, "unknown option -x"},
        {{"-c"}, "-c: expected COMMANDS"},
        {{"k:lab", "k:sim"}, "one IFACE only, got k:lab and k:sim"},
        {{"k:nowhere"}, "can't open k:nowhere stat=fail (gu_c) 821: no such interface: k:nowhere"},
        {{"k:\x1b[2J"}, "can't open k:\\x1b[2J stat=fail (gu_c) 821: no such interface: k:\\x1b[2J"},
        {{"--bench"}, "--bench: expected FILE"},
        {{"--vcd"}, "--vcd: expected FILE"},
        {{"--bench", "b.yaml", "k:sim"}, "--bench FILE is the interface: no IFACE with it, got k:sim"},
        {{"--bench", "/nonexistent/b.yaml"}, "/nonexistent/b.yaml: "},
        {{"--vcd", "/nonexistent/t.vcd"}, "can't write the bus trace /nonexistent/t.vcd: "},
        {{"--vcd", "t.vcd", "k:nowhere"}, "--vcd: k:nowhere is not a simulated bench"},
    };
    for (const usage_row& w : rows) {
        SCOPED_TRACE(w.first);
        program_run p = run_program(shell_path(), w.args);
        EXPECT_EQ(p.rc, 2);
        lines err = lines_of(p.err);
        // This must stop the test rather than only note the failure: err[0] below doesn't exist
        // when standard error is empty.
        ASSERT_FALSE(err.empty());
        // The text may stand anywhere in the line, so a prefix before it does no harm. The line
        // itself is printed on failure, since a failed find alone says nothing of what was there.
        EXPECT_NE(err[0].find(w.first), std::string::npos) << err[0];
        EXPECT_TRUE(p.out.empty());
    }
    // Not every system offers an output that refuses data, so this part runs only where the helper
    // reports one. Results that can't be delivered must give exit code 2, although the searches
    // themselves worked.
    if (sink_supported(out_sink::full)) {
        program_run f = run_program(shell_path(), {"-c", "find;find"}, out_sink::full);
        EXPECT_EQ(f.rc, 2);
        EXPECT_NE(f.err.find("standard output could not be written"), std::string::npos) << f.err;
    }
    // Help that was asked for is a success: it goes to standard output with exit code 0, unlike
    // the usage errors above.
    program_run h = run_program(shell_path(), {"-h"});
    EXPECT_EQ(h.rc, 0);
    EXPECT_NE(h.out.find("usage: "), std::string::npos);
}

#ifdef GU_SIGROK_CLI
// What a logic analyzer's GPIB decoder should show for the bytes the
// controller's trace says went over the bus: command bytes by name, data
// bytes as characters.
std::string decoder_text(uint8_t b, bool fAtn) {
    // Under ATN the bits 0x60 select the group and the low five bits hold the address, where 31
    // means "nobody". So 0x2c is "Listen 12", 0x4c "Talk 12", 0x3f "Unlisten" and 0x5f "Untalk".
    if (fAtn) {
        const int n = b & 0x1f;
        if ((b & 0x60) == 0x20) return n == 31 ? "Unlisten" : "Listen " + std::to_string(n);
        if ((b & 0x60) == 0x40) return n == 31 ? "Untalk" : "Talk " + std::to_string(n);
        static const struct {
            uint8_t b;
            const char* name;
        } aCmd[] = {{0x04, "Selected Device Clear"}, {0x18, "Serial Poll Enable"}, {0x19, "Serial Poll Disable"}};
        // A command byte that isn't in the table falls through to the hex form at the end. So do
        // secondary addresses: 0x62 has both group bits set, matches neither test above, and gives
        // "(byte 62)".
        for (const auto& c : aCmd)
            if (c.b == b) return c.name;
    } else {
        if (b == '\n') return "[LF]";
        if (b == '\r') return "[CR]";
        if (b >= 0x20 && b < 0x7f) return std::string(1, static_cast<char>(b));
    }
    // The longest text, such as "(byte ff)", takes 9 characters and the closing zero, so 16 leaves
    // room. Data bytes outside the printable range end up here as well.
    char ab[16];
    std::snprintf(ab, sizeof ab, "(byte %02x)", b);
    return ab;
}

// The bus as the trace lines tell it: "cmd N ..." chunks under ATN, "cwr
// N ..." data written and "crd N ..." data read, each ending in its hex.
lines bus_of_trace(const std::vector<std::string>& trace) {
    lines v;
    for (const std::string& l : trace) {
        const bool fCmd = starts(l, "cmd "), fData = starts(l, "cwr ") || starts(l, "crd ");
        // The same digit test as in is_chunk, but data read ("crd ") is included, because a
        // decoder on the bus sees both directions. Lines without a count after the prefix carry no
        // bytes and are skipped.
        if (!(fCmd || fData) || l.size() < 5 || l[4] < '0' || l[4] > '9') continue;
        // The hex is the last field, so it starts after the last blank. Dots in it only group the
        // bytes: "5e3f2962.04" becomes 5e3f296204, five bytes.
        std::string hex = l.substr(l.rfind(' ') + 1);
        hex.erase(std::remove(hex.begin(), hex.end(), '.'), hex.end());
        // Two digits make one byte, and the bound i + 1 < size keeps substr from taking a lone
        // digit at the end. The order of the result is the order on the bus, which the comparison
        // with the decoder relies on.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            v.push_back(decoder_text(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)), fCmd));
    }
    return v;
}

// sigrok's ieee488 decoder over a VCD file: its commands and data row.
lines decoded(const std::string& vcd) {
    // Builds one argument of the form ieee488:dio1=DIO1:dio2=DIO2 and so on, with the decoder's
    // channel on the left and the signal name in the VCD file on the right. The right-hand names
    // must match those the simulation writes.
    std::string map = "ieee488";
    for (const char* ch : {"dio1=DIO1", "dio2=DIO2", "dio3=DIO3", "dio4=DIO4", "dio5=DIO5", "dio6=DIO6", "dio7=DIO7",
                           "dio8=DIO8", "eoi=EOI", "dav=DAV", "nrfd=NRFD", "ndac=NDAC", "ifc=IFC", "srq=SRQ",
                           "atn=ATN", "ren=REN"})
        map += std::string(":") + ch;
    // The bench's ten-second waits are real in the file: sigrok shortens
    // idle spans to 1 us rather than sample them at 1 GHz.
    program_run p =
        run_program(GU_SIGROK_CLI, {"-I", "vcd:compress=1000", "-i", vcd, "-P", map, "-A", "ieee488=gpib"});
    // EXPECT is used because gtest's ASSERT returns without a value and won't compile in a
    // function that returns one. After a failure the function goes on, and the caller's comparison
    // most likely fails too.
    EXPECT_EQ(p.rc, 0) << p.err;
    lines v;
    // The prefix "ieee488-1: " is 11 characters long, which is the 11 cut off below. Lines from
    // other sources are dropped.
    for (const std::string& l : lines_of(p.out))
        if (starts(l, "ieee488-1: ")) v.push_back(l.substr(11));
    return v;
}

// The recorded bus decodes, in a real logic-analyzer decoder, to exactly
// the commands and data the library sent and read: by --vcd, and through
// GPIB_SIM_VCD for the console program, whose command line has no room.
TEST(shell_vcd, the_decoder_reads_what_the_library_sent) {
    const std::string vcd = testing::TempDir() + "shell_idn.vcd";
    // "trace on" comes before the first bus operation. The file records the bus from the start, so
    // traffic before the trace was on would appear in the decoded list but not in the trace.
    outcome o = run_shell({"--vcd", vcd, "-c", "trace on;dev 12;q *IDN?"}, nullptr);
    ASSERT_EQ(o.rc, 0);
    const lines sent = bus_of_trace(o.trace);
    // Writing the query: the controller at 30 talks and 12 listens. Then the direction turns
    // round: the listeners are cleared, 30 listens and 12 talks. The answer's bytes come after
    // these 12 entries.
    const lines idn = {"Talk 30", "Unlisten", "Listen 12", "*", "I", "D", "N", "?", "[LF]",
                       "Unlisten", "Listen 30", "Talk 12"};
    // 12 entries and the 31 bytes of the answer make at least 43. The check also has to come
    // before the next line, which steps 12 entries into the list.
    ASSERT_GE(sent.size(), idn.size() + 31);
    EXPECT_EQ(lines(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(idn.size())), idn);
    EXPECT_EQ(decoded(vcd), sent);
    std::remove(vcd.c_str());

    const std::string vcdEnv = testing::TempDir() + "gpibtest.vcd";
    // env sets the variable for this one process and then starts the program, so the environment
    // of the test itself stays as it was.
    program_run g = run_program("/usr/bin/env", {"GPIB_SIM_VCD=" + vcdEnv, gpibtest_path(), "k:sim"});
    ASSERT_EQ(g.rc, 0) << g.err;
    std::vector<std::string> trace;
    // This program is run directly and not through run_shell, so its trace has to be picked out of
    // standard error here, by the same prefixes.
    for (const std::string& l : lines_of(g.err))
        if (is_trace(l)) trace.push_back(l);
    const lines sentG = bus_of_trace(trace);
    // Without a lower bound two empty lists would agree, and the comparison below would pass with
    // nothing recorded.
    EXPECT_GT(sentG.size(), 500u);
    EXPECT_EQ(decoded(vcdEnv), sentG);
    std::remove(vcdEnv.c_str());
}
#endif

}  // namespace
