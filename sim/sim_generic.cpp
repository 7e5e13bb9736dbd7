// The generic message-based instrument: message framing, the common
// commands and queries, and its reply queue.
#include "sim_generic.h"

#include <cctype>

namespace {
std::string trimmed_upper(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    std::string t = s.substr(b, e - b);
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
}
}  // namespace

sim_generic::sim_generic(const char* szIdn) : sIdn(szIdn) {}

void sim_generic::listen(uint8_t b, bool fEnd) {
    if (b != '\n') sIn += static_cast<char>(b);
    if (b == '\n' || fEnd) {
        execute(sIn);
        sIn.clear();
    }
}

void sim_generic::execute(const std::string& msg) {
    std::string reply;
    std::size_t start = 0;
    for (;;) {
        const std::size_t semi = msg.find(';', start);
        const std::size_t len = semi == std::string::npos ? std::string::npos : semi - start;
        const std::string cmd = trimmed_upper(msg.substr(start, len));
        std::string answer;
        bool fQuery = true;
        if (cmd == "*IDN?") {
            answer = sIdn;
        } else if (cmd == "*TST?") {
            answer = "0";  // the self-test passes
        } else if (cmd == "*STB?") {
            answer = std::to_string(status_byte());
        } else {
            fQuery = false;
            if (cmd == "*RST")
                ++cResets;
            else if (cmd == "*CLS")
                fError = false;
            else if (!cmd.empty())
                fError = true;
        }
        if (fQuery) {
            if (!reply.empty()) reply += ';';
            reply += answer;
        }
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    // A new query drops a reply nobody read.
    if (!reply.empty()) {
        sOut = reply + "\n";
        iOut = 0;
    }
}

bool sim_generic::talk(uint8_t& b, bool& fEnd) {
    if (iOut >= sOut.size()) return false;
    b = static_cast<uint8_t>(sOut[iOut++]);
    fEnd = iOut == sOut.size();
    if (fEnd) {
        sOut.clear();
        iOut = 0;
    }
    return true;
}

void sim_generic::clear() {
    sIn.clear();
    sOut.clear();
    iOut = 0;
}

uint8_t sim_generic::status_byte() const {
    return static_cast<uint8_t>((iOut < sOut.size() ? stbMessage : 0) | (fError ? stbError : 0));
}
