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
#include "line_input.h"
#include "text.h"

namespace {

const char* const szDefaultIface = "k:lab";
const bus_addr addrController{30, false, 0};

int usage(const char* prog, std::ostream& os, int rc) {
    os << "usage: " << prog << " [-e] [-c \"COMMANDS;...\"] [IFACE]\n"
       << "  IFACE  the interface (default " << szDefaultIface << ")\n"
       << "  -c     run the commands, separated by ';' (\\; for a ';' in TEXT), and leave\n"
       << "  -e     end at the first failure, with exit code 2\n"
       << "  --help, --version  this text, or the program's version\n"
       << "Without -c, commands come from the terminal, or one a line from standard input.\n";
    return rc;
}

struct options {
    const char* iface = szDefaultIface;
    const char* cmds = nullptr;
    bool fExit = false;
};

// 1 when the run is to go on, else the exit code.
int parse_options(int argc, char* argv[], const char* prog, options& o) {
    bool fIface = false;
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
            if (++i == argc) {
                std::cerr << prog << ": -c: expected COMMANDS" << std::endl;
                return usage(prog, std::cerr, 2);
            }
            o.cmds = argv[i];
        } else if (a[0] == '-' && a[1]) {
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
    return 1;
}

// Results that never reached the user end the run: every write to standard
// output goes through cout or stdout, and either keeps the failure.
bool output_written() {
    std::cout.flush();
    return std::cout.good() && std::fflush(stdout) == 0 && !std::ferror(stdout);
}

}  // namespace

int shell_main(int argc, char* argv[]) {
    const char* prog = argc > 0 && argv[0] ? argv[0] : "gpib-shell";
    options o;
    int rc = parse_options(argc, argv, prog, o);
    if (rc != 1) return rc;

    gu_handle h(o.iface);
    if (h.failed()) {
        const std::string sIface = escape(o.iface, std::strlen(o.iface));
        std::cerr << prog << ": can't open " << sIface << ' ' << gu_explain(h.stat(), sIface.c_str()) << std::endl;
        return 2;
    }
    gu_ctl& c = *h.ctl();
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
    const bool fTerminal = !o.cmds && stdin_is_terminal();
    if (o.cmds) {
        lines = split_commands(o.cmds);
    } else if (fTerminal) {
        in = terminal_input();
        std::cout << o.iface << ": system controller at " << addrController.iPa
                  << ", interface cleared, remote enabled; help lists the commands" << std::endl;
    } else {
        in = stream_input(std::cin, nullptr);
    }

    rc = 0;
    std::string line;
    for (std::size_t i = 0; !st.fQuit; ++i) {
        if (in) {
            if (!in->read(prompt(st), line)) {
                if (fTerminal) std::cout << std::endl;
                break;
            }
        } else if (i < lines.size()) {
            line = lines[i];
        } else {
            break;
        }
        const bool ok = run_line(st, line);
        if (!output_written()) {
            std::cerr << prog << ": standard output could not be written" << std::endl;
            rc = 2;
            break;
        }
        if (!ok && o.fExit) {
            rc = 2;
            break;
        }
    }
    // Leaves the bus as a user expects after quitting: REN and ATN released.
    c.close();
    return rc;
}
