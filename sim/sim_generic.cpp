// The generic message-based instrument: message framing, the common
// commands and queries, and its reply queue.
#include "sim_generic.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

namespace {
std::string trimmed_upper(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    std::string t = s.substr(b, e - b);
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
}

// The N of "BLOCK? N"; false when the command is not that query or N is
// out of range.
bool block_size(const std::string& cmd, std::size_t& n) {
    static const std::string key = "BLOCK?";
    if (cmd.compare(0, key.size(), key) != 0) return false;
    std::size_t i = key.size();
    if (i >= cmd.size() || !std::isspace(static_cast<unsigned char>(cmd[i]))) return false;
    while (i < cmd.size() && std::isspace(static_cast<unsigned char>(cmd[i]))) ++i;
    if (i == cmd.size()) return false;
    n = 0;
    for (; i < cmd.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(cmd[i]))) return false;
        n = n * 10 + static_cast<std::size_t>(cmd[i] - '0');
        if (n > sim_generic::cBlockMax) return false;
    }
    return true;
}

std::string block_header(std::size_t n) {
    const std::string len = std::to_string(n);
    return "#" + std::to_string(len.size()) + len;
}

// The definite-length block of n bytes, byte i being i & 0xff.
std::string block_answer(std::size_t n) {
    std::string answer = block_header(n);
    char pattern[256];
    for (int k = 0; k < 256; ++k) pattern[k] = static_cast<char>(k);
    const std::size_t at = answer.size();
    answer.resize(at + n + 1);  // room for the LF that ends the reply
    answer.resize(at + n);
    for (std::size_t k = 0; k < n; k += sizeof pattern)
        std::memcpy(&answer[at + k], pattern, std::min(sizeof pattern, n - k));
    return answer;
}
}  // namespace

sim_generic::sim_generic(const char* szIdn) : sIdn(szIdn) {}

void sim_generic::listen(uint8_t b, bool fEnd) {
    if (b != '\n' && !fInOverflow) {
        if (sIn.size() < cInMax) {
            sIn += static_cast<char>(b);
        } else {
            // Too long to be a message of this instrument: all of it goes.
            fInOverflow = true;
            fError = true;
            std::string().swap(sIn);
        }
    }
    if (b == '\n' || fEnd) {
        if (!fInOverflow) execute(sIn);
        sIn.clear();
        fInOverflow = false;
    }
}

void sim_generic::execute(const std::string& msg) {
    std::string reply;
    bool fOverflow = false;
    bool fDiscarded = false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t semi = msg.find(';', start);
        const std::size_t len = semi == std::string::npos ? std::string::npos : semi - start;
        const std::string cmd = trimmed_upper(msg.substr(start, len));
        std::string answer;
        bool fQuery = true;
        std::size_t cBlock = 0;
        if (cmd == "*IDN?") {
            answer = sIdn;
        } else if (cmd == "*TST?") {
            answer = "0";  // the self-test passes
        } else if (cmd == "*STB?") {
            answer = std::to_string(status_byte());
        } else if (block_size(cmd, cBlock)) {
            // Sized before it is built: a reply past the bound is never made.
            if (fOverflow || reply.size() + 1 + block_header(cBlock).size() + cBlock + 1 > cOutMax)
                fOverflow = true;
            else
                answer = block_answer(cBlock);
        } else {
            fQuery = false;
            if (cmd == "*RST")
                ++cResets;
            else if (cmd == "*CLS")
                fError = false;
            else if (!cmd.empty())
                fError = true;
        }
        if (fQuery && reply.size() + 1 + answer.size() + 1 > cOutMax) fOverflow = true;
        if (fOverflow && !fDiscarded) {
            // The query error of 488.2: the reply, and one still unread, are
            // discarded.
            fError = fDiscarded = true;
            std::string().swap(reply);
            std::string().swap(sOut);
            iOut = 0;
        }
        if (fOverflow) fQuery = false;
        // Moved, not copied: a block answer may be 64 MiB.
        if (fQuery && reply.empty()) {
            reply = std::move(answer);
        } else if (fQuery) {
            reply += ';';
            reply += answer;
        }
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    // A new query drops a reply nobody read.
    if (!reply.empty()) {
        sOut = std::move(reply);
        sOut += '\n';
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

std::size_t sim_generic::talk_run(uint8_t* out, std::size_t max, bool& fEnd) {
    fEnd = false;
    if (iOut >= sOut.size()) return 0;
    const std::size_t n = std::min(max, sOut.size() - iOut);
    std::memcpy(out, sOut.data() + iOut, n);
    iOut += n;
    fEnd = iOut == sOut.size();
    if (fEnd) {
        sOut.clear();
        iOut = 0;
    }
    return n;
}

void sim_generic::clear() {
    std::string().swap(sIn);
    fInOverflow = false;
    sOut.clear();
    iOut = 0;
}

uint8_t sim_generic::status_byte() const {
    return static_cast<uint8_t>((iOut < sOut.size() ? stbMessage : 0) | (fError ? stbError : 0));
}
