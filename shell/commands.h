// The shell's commands and the state they share: one table of names,
// arguments, help and handlers, and the runner of one command line.
#ifndef GPIB_SHELL_COMMANDS_H
#define GPIB_SHELL_COMMANDS_H

#include <iosfwd>
#include <string>

#include "gu_c.h"

struct shell_state {
    shell_state(gu_ctl& c, std::ostream& out, std::ostream& err) : c(c), out(out), err(err) {}

    gu_ctl& c;
    std::ostream& out;   // responses and results
    std::ostream& err;   // errors, and the trace when it is on
    bool fDev = false;   // a current device is chosen
    bus_addr dev{};
    time_val ti{10, 0};  // the time limit of every operation
    int chEos = -1;      // the read termination character, or -1 for none
    bool fEnd = true;    // END with the last byte of a write
    bool fQuit = false;

    term_in tin() const;
    term_out to() const;
    // What a write ends with unless its text already does.
    char terminator() const { return chEos < 0 ? '\n' : static_cast<char>(chEos); }
};

// Runs one command line. False when it failed: bad input (nothing was sent
// on the bus) or an operation whose status shows failure.
bool run_line(shell_state& st, const std::string& line);
// "gpib> ", or with the current device "gpib 9> ".
std::string prompt(const shell_state& st);

#endif
