// The terminal on POSIX without libedit: plain lines, no history.
#include <unistd.h>

#include <iostream>

#include "line_input.h"

bool stdin_is_terminal() { return isatty(STDIN_FILENO) != 0; }
std::unique_ptr<line_input> terminal_input() { return stream_input(std::cin, &std::cout); }
bool terminal_edits_lines() { return false; }
