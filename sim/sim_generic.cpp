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

// Block data from any offset: byte k of the table is k & 0xff, so a copy of
// up to cRun bytes starts at the offset's low byte. As long as a transfer
// piece, so a run is one library copy: with a short bound the compiler
// inlines a string move, much slower for a window of 512 bytes.
constexpr std::size_t cRun = 65536;
struct pattern_table {
    uint8_t ab[cRun + 256];
    constexpr pattern_table() : ab() {
        for (std::size_t k = 0; k < sizeof ab; ++k) ab[k] = static_cast<uint8_t>(k);
    }
};
constexpr pattern_table thePattern;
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
    reply_queue reply;
    bool fOverflow = false;
    bool fDiscarded = false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t semi = msg.find(';', start);
        const std::size_t len = semi == std::string::npos ? std::string::npos : semi - start;
        const std::string cmd = trimmed_upper(msg.substr(start, len));
        std::string answer;  // the text, or a block's header
        bool fQuery = true;
        std::size_t cBlock = 0;
        if (cmd == "*IDN?") {
            answer = sIdn;
        } else if (cmd == "*TST?") {
            answer = "0";  // the self-test passes
        } else if (cmd == "*STB?") {
            answer = std::to_string(status_byte());
        } else if (block_size(cmd, cBlock)) {
            answer = block_header(cBlock);
        } else {
            fQuery = false;
            if (cmd == "*RST")
                ++cResets;
            else if (cmd == "*CLS")
                fError = false;
            else if (!cmd.empty())
                fError = true;
        }
        if (fQuery && reply.size() + 1 + answer.size() + cBlock + 1 > cOutMax) fOverflow = true;
        if (fOverflow && !fDiscarded) {
            // The query error of 488.2: the reply, and one still unread, are
            // discarded.
            fError = fDiscarded = true;
            reply.clear();
            out.clear();
        }
        if (fOverflow) fQuery = false;
        if (fQuery && !reply.empty()) reply.text(";");
        if (fQuery) {
            reply.text(answer);
            reply.block(cBlock);
        }
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    // A new query drops a reply nobody read.
    if (!reply.empty()) {
        reply.text("\n");
        out = std::move(reply);
    }
}

bool sim_generic::talk(uint8_t& b, bool& fEnd) {
    fEnd = false;
    return talk_run(&b, 1, fEnd) == 1;
}

std::size_t sim_generic::talk_run(uint8_t* dst, std::size_t max, bool& fEnd) {
    fEnd = false;
    const std::size_t n = out.say(dst, max);
    fEnd = n && out.left() == 0;
    if (fEnd) out.clear();
    return n;
}

void sim_generic::clear() {
    std::string().swap(sIn);
    fInOverflow = false;
    out.clear();
}

uint8_t sim_generic::status_byte() const {
    return static_cast<uint8_t>((out.left() ? stbMessage : 0) | (fError ? stbError : 0));
}

// ---- the reply queue ---------------------------------------------------------

void sim_generic::reply_queue::text(const std::string& s) {
    if (s.empty()) return;
    // Text after a block's data opens the next piece.
    if (aPiece.empty() || aPiece.back().cBlock) aPiece.emplace_back();
    aPiece.back().text += s;
    cSize += s.size();
}

void sim_generic::reply_queue::block(std::size_t n) {
    if (n == 0) return;
    // Each block counts its bytes from its own start.
    if (aPiece.empty() || aPiece.back().cBlock) aPiece.emplace_back();
    aPiece.back().cBlock = n;
    cSize += n;
}

std::size_t sim_generic::reply_queue::say(uint8_t* dst, std::size_t max) {
    std::size_t n = 0;
    while (n < max && iPiece < aPiece.size()) {
        const piece& p = aPiece[iPiece];
        const std::size_t cText = p.text.size();
        std::size_t k;
        if (iAt < cText) {
            k = std::min(max - n, cText - iAt);
            std::memcpy(dst + n, p.text.data() + iAt, k);
        } else {
            const std::size_t at = iAt - cText;
            k = std::min({max - n, p.cBlock - at, cRun});
            std::memcpy(dst + n, thePattern.ab + (at & 0xff), k);
        }
        n += k;
        iAt += k;
        if (iAt == cText + p.cBlock) {
            ++iPiece;
            iAt = 0;
        }
    }
    cSaid += n;
    return n;
}

void sim_generic::reply_queue::clear() {
    aPiece.clear();
    cSize = cSaid = 0;
    iPiece = iAt = 0;
}
