// gpib-shell's entry: options, opening the controller, the command loop.
#include "shell.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "gu_c.h"
#include "interrupt.h"
#include "line_input.h"
#include "sim_bench.h"
#include "text.h"

namespace {

// Both the default of options::iface and the default named in the usage text, so the two can't
// drift apart.
const char* const szDefaultIface = "k:lab";
const bus_addr addrController{30, false, 0};
// Where --bench serves its file, so the shell opens it as k:shellbench.
const char* const szBenchPrefix = "shellbench";

// Hands rc back so that a caller can print and return in one statement: 0 with std::cout when help
// was asked for, 2 with std::cerr after a bad command line.
int usage(const char* prog, std::ostream& os, int rc) {
    os << "usage: " << prog << " [-e] [-c \"COMMANDS;...\"] [--bench FILE] [--vcd FILE] [IFACE]\n"
       << "  IFACE  the interface (default " << szDefaultIface << ")\n"
       << "  --bench FILE  a simulated bench from an instrument file, in place of IFACE\n"
       << "  --vcd FILE    record the simulated bus as a VCD file (a logic analyzer's view)\n"
       << "  -c     run the commands, separated by ';' (\\; for a ';' in TEXT), and leave\n"
       << "  -e     end at the first failure, with exit code 2\n"
       << "  --help, --version  this text, or the program's version\n"
       << "Without -c, commands come from the terminal, or one a line from standard input.\n";
    return rc;
}

// The pointers own nothing: they refer to string literals, to argv, or to the static string in
// set_up_bench, all of which outlive the command loop.
struct options {
    const char* iface = szDefaultIface;
    const char* cmds = nullptr;
    const char* bench = nullptr;
    const char* vcd = nullptr;
    // Set only when IFACE was given. iface is never null, so the pointer alone can't tell the
    // default from a choice.
    bool fIface = false;
    bool fExit = false;
};

// 1 when the run is to go on, else the exit code.
int parse_options(int argc, char* argv[], const char* prog, options& o) {
    bool& fIface = o.fIface;
    // Arguments act in order, and help or version returns at once: "--help --bogus" gives 0,
    // "--bogus --help" gives 2.
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!std::strcmp(a, "-h") || !std::strcmp(a, "--help")) return usage(prog, std::cout, 0);
        if (!std::strcmp(a, "--version")) {
            std::cout << "gpib-shell " << GU_VERSION << std::endl;
            return 0;
        }
        if (!std::strcmp(a, "-e")) {
            o.fExit = true;
        } else if (!std::strcmp(a, "-c")) {
            // The next argument is taken whatever it looks like, so "-c -e" makes "-e" the
            // commands. A repeated option replaces the earlier value.
            if (++i == argc) {
                std::cerr << prog << ": -c: expected COMMANDS" << std::endl;
                return usage(prog, std::cerr, 2);
            }
            o.cmds = argv[i];
        } else if (!std::strcmp(a, "--bench") || !std::strcmp(a, "--vcd")) {
            if (++i == argc) {
                std::cerr << prog << ": " << a << ": expected FILE" << std::endl;
                return usage(prog, std::cerr, 2);
            }
            (a[2] == 'b' ? o.bench : o.vcd) = argv[i];
        } else if (a[0] == '-' && a[1]) {
            // A lone "-" doesn't come here, because a[1] is then the terminating zero; it is taken
            // as IFACE.
            std::cerr << prog << ": unknown option " << a << std::endl;
            return usage(prog, std::cerr, 2);
        } else if (fIface) {
            std::cerr << prog << ": one IFACE only, got " << o.iface << " and " << a << std::endl;
            return usage(prog, std::cerr, 2);
        } else {
            o.iface = a;
            fIface = true;
        }
    }
    // Tested after the loop, so the conflict is found whichever of the two came first.
    if (o.bench && fIface) {
        std::cerr << prog << ": --bench FILE is the interface: no IFACE with it, got " << o.iface << std::endl;
        return usage(prog, std::cerr, 2);
    }
    // 1 can mean "go on" because the other returns here are only 0 and 2.
    return 1;
}

// The simulated bench behind an interface string k:PREFIX, or null.
sim_bench* bench_of(const char* iface) {
    // What follows the first colon is the prefix to look up: "k:lab" gives "lab". Without a colon
    // the result is null.
    const char* colon = std::strchr(iface, ':');
    return iface[0] == 'k' && colon ? sim_bench::served_at(colon + 1) : nullptr;
}

// --bench and --vcd; false after saying what went wrong.
bool set_up_bench(const char* prog, options& o, std::unique_ptr<sim_bench>& bench) {
    std::string err;
    if (o.bench) {
        bench.reset(new sim_bench);
        std::vector<std::string> notices;
        if (!bench->serve_file(o.bench, szBenchPrefix, err, &notices)) {
            std::cerr << prog << ": " << err << std::endl;
            return false;
        }
        for (const std::string& n : notices) std::cerr << prog << ": notice: " << n << std::endl;
        bench->log().fOn = false;  // nobody reads it, and a session may run long
        // Static because o.iface keeps the pointer after this function returns; a local string
        // would leave it dangling.
        static const std::string sIface = std::string("k:") + szBenchPrefix;
        o.iface = sIface.c_str();
    }
    if (o.vcd) {
        // The bench made above has precedence; otherwise b is borrowed from whatever serves
        // o.iface, and must not be deleted here.
        sim_bench* b = bench ? bench.get() : bench_of(o.iface);
        if (!b) {
            std::cerr << prog << ": --vcd: " << escape(o.iface, std::strlen(o.iface))
                      << " is not a simulated bench (k:sim, k:lab or --bench FILE)" << std::endl;
            return false;
        }
        if (!b->record_vcd(o.vcd, err)) {
            std::cerr << prog << ": " << err << std::endl;
            return false;
        }
    }
    return true;
}

// Results that never reached the user end the run: every write to standard
// output goes through cout or stdout, and either keeps the failure.
bool output_written() {
    // cout goes first, since its text may pass through stdout's buffer, which fflush then empties.
    // Both error states stick, so a failure during an earlier write is still seen here.
    std::cout.flush();
    return std::cout.good() && std::fflush(stdout) == 0 && !std::ferror(stdout);
}

}  // namespace

// Exit codes: 0 when all went well, 1 when a command failed without -e, 2 for bad options, a
// failed setup or opening, a failure under -e, or lost output.
int shell_main(int argc, char* argv[]) {
    const char* prog = argc > 0 && argv[0] ? argv[0] : "gpib-shell";
    options o;
    int rc = parse_options(argc, argv, prog, o);
    if (rc != 1) return rc;
    // Declared first, so that it outlives the channel opened on it.
    std::unique_ptr<sim_bench> bench;
    if (!set_up_bench(prog, o, bench)) return 2;

    // c below refers into h, so h must live as long as c and st are used.
    gu_handle h(o.iface);
    if (h.failed()) {
        const std::string sIface = escape(o.iface, std::strlen(o.iface));
        std::cerr << prog << ": can't open " << sIface << ' ' << gu_explain(h.stat(), sIface.c_str()) << std::endl;
        return 2;
    }
    gu_ctl& c = *h.ctl();
    // Stays null when all three steps succeed. The chain stops at the first failure, so c.stat()
    // below still belongs to the step named.
    const char* step = nullptr;
    if (c.open(true, addrController).failed())
        step = "open";
    else if (c.ifc().failed())
        step = "ifc";
    else if (c.ren(true).failed())
        step = "ren";
    if (step) {
        std::cerr << prog << ": " << escape(o.iface, std::strlen(o.iface)) << ": " << step << ": " << gu_explain(c.stat()) << std::endl;
        return 2;
    }

    shell_state st(c, std::cout, std::cerr);
    std::vector<std::string> lines;
    std::unique_ptr<line_input> in;
    // With -c, standard input isn't consulted as a source of commands, even when it is a terminal.
    const bool fTerminal = !o.cmds && stdin_is_terminal();
    if (o.cmds) {
        lines = split_commands(o.cmds);
    } else if (fTerminal) {
        in = terminal_input();
        // Called for a terminal only; with -c or piped input the shell installs no handler of its
        // own.
        catch_interrupts();
        std::cout << o.iface << ": system controller at " << addrController.iPa
                  << ", interface cleared, remote enabled; help lists the commands" << std::endl;
    } else {
        in = stream_input(std::cin, nullptr);
    }

    rc = 0;
    bool fAnyFailed = false;
    std::string line;
    // Every way out of this loop is a break or fQuit, not a return, so that c.close() below is
    // reached. i is an index only for the -c commands; with in set it has no effect.
    for (std::size_t i = 0; !st.fQuit; ++i) {
        if (in) {
            if (!in->read(prompt(st), line)) {
                // Ctrl-C at the prompt: the line is dropped, a new prompt.
                if (take_interrupt()) {
                    std::cout << std::endl;
                    continue;
                }
                // End of input leaves the cursor behind the prompt, so what follows starts on a
                // new line.
                if (fTerminal) std::cout << std::endl;
                break;
            }
        } else if (i < lines.size()) {
            line = lines[i];
        } else {
            break;
        }
        const bool ok = run_line(st, line);
        // Tested before ok, so lost output ends the run with 2 even without -e, and even when the
        // command itself succeeded.
        if (!output_written()) {
            std::cerr << prog << ": standard output could not be written" << std::endl;
            rc = 2;
            break;
        }
        if (!ok && o.fExit) {
            rc = 2;
            break;
        }
        // Remembers a failure past later successes: a failing command followed by a good one ends
        // with 1, while under -e the second never runs and the code is 2.
        fAnyFailed = fAnyFailed || !ok;
    }
    // A script notices a failed command even without -e.
    if (rc == 0 && fAnyFailed) rc = 1;
    // Leaves the bus as a user expects after quitting: REN and ATN released.
    c.close();
    return rc;
}
