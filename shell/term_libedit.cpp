// The terminal on POSIX with libedit: line editing and history through its
// readline-compatible interface.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <editline/readline.h>

#include "line_input.h"

namespace {
class edit_lines : public line_input {
public:
    edit_lines() { using_history(); }
    bool read(const std::string& prompt, std::string& line) override {
        char* p = readline(prompt.c_str());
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
