// The terminal on Windows: plain lines, as the console edits them itself.
#include <io.h>
#include <stdio.h>

#include <iostream>

#include "line_input.h"

bool stdin_is_terminal() { return _isatty(_fileno(stdin)) != 0; }
std::unique_ptr<line_input> terminal_input() { return stream_input(std::cin, &std::cout); }
bool terminal_edits_lines() { return false; }
