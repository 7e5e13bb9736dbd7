// Command lines from a stream: scripts on standard input, or a terminal
// where no line editor is built in.
#include <istream>
#include <ostream>

#include "interrupt.h"
#include "line_input.h"

namespace {
class stream_lines : public line_input {
public:
    stream_lines(std::istream& is, std::ostream* out) : is(is), out(out) {}
    bool read(const std::string& prompt, std::string& line) override {
        if (out) *out << prompt << std::flush;
        if (!std::getline(is, line)) {
            // Ctrl-C broke the read off; the stream goes on after it.
            if (interrupt_pending()) is.clear();
            return false;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    }

private:
    std::istream& is;
    std::ostream* out;
};
}  // namespace

std::unique_ptr<line_input> stream_input(std::istream& is, std::ostream* out) {
    return std::unique_ptr<line_input>(new stream_lines(is, out));
}
