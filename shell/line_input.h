// Where the shell's command lines come from: a terminal with line editing
// and history where the platform has it, or any stream, one line at a time.
#ifndef GPIB_SHELL_LINE_INPUT_H
#define GPIB_SHELL_LINE_INPUT_H

#include <iosfwd>
#include <memory>
#include <string>

class line_input {
public:
    virtual ~line_input() = default;
    // The next line without its line end; false at the end of the input,
    // or when Ctrl-C ended the line (interrupt_pending() then tells).
    virtual bool read(const std::string& prompt, std::string& line) = 0;
};

// Lines of a stream; the prompt is written to out first unless out is null.
std::unique_ptr<line_input> stream_input(std::istream& is, std::ostream* out);

// The platform's part, one source file per platform.
bool stdin_is_terminal();
// The terminal on standard input, with editing and history when it can.
std::unique_ptr<line_input> terminal_input();
// True when terminal_input edits lines and keeps a history.
bool terminal_edits_lines();

#endif
