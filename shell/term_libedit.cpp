// The terminal on POSIX with libedit: line editing and history through its
// readline-compatible interface; Ctrl-C ends the line being typed.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <editline/readline.h>

#include "interrupt.h"
#include "line_input.h"

namespace {
// libedit's own reads restart after a signal; this one gives up the line.
int getc_or_interrupt(FILE*) {
    for (;;) {
        unsigned char ch = 0;
        const ssize_t n = ::read(STDIN_FILENO, &ch, 1);
        if (n == 1) return ch;
        if (n < 0 && errno == EINTR && !interrupt_pending()) continue;
        return EOF;
    }
}

class edit_lines : public line_input {
public:
    edit_lines() {
        // The shell's handler, not libedit's, takes SIGINT.
        rl_catch_signals = 0;
        rl_getc_function = getc_or_interrupt;
        using_history();
    }
    bool read(const std::string& prompt, std::string& line) override {
        char* p = readline(prompt.c_str());
        if (interrupt_pending()) {
            std::free(p);
            return false;
        }
        if (!p) return false;
        line = p;
        std::free(p);
        if (line.find_first_not_of(" \t") != std::string::npos) add_history(line.c_str());
        return true;
    }
};
}  // namespace

bool stdin_is_terminal() { return isatty(STDIN_FILENO) != 0; }
std::unique_ptr<line_input> terminal_input() { return std::unique_ptr<line_input>(new edit_lines); }
bool terminal_edits_lines() { return true; }
