// The loopback test instrument: keeping, spotting the two key messages, and
// saying the kept bytes back.
#include "sim_loopback.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {
constexpr std::size_t cKeyMax = 16;

// The key messages may come in any case, with CR or spaces around them.
bool is_key(const std::string& msg, const char* key) {
    std::size_t b = 0, e = msg.size();
    while (b < e && std::isspace(static_cast<unsigned char>(msg[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(msg[e - 1]))) --e;
    std::size_t i = 0;
    for (; key[i] && b + i < e; ++i)
        if (std::toupper(static_cast<unsigned char>(msg[b + i])) != key[i]) return false;
    return key[i] == '\0' && b + i == e;
}
}  // namespace

void sim_loopback::listen(uint8_t b, bool fEnd) {
    const bool fLast = b == '\n' || fEnd;
    if (fReceiving) {
        if (sKept.size() < cKeepMax)
            sKept += static_cast<char>(b);
        else
            fOverflow = true;
    }
    // A key message is only ever short; a longer one is data, never a key.
    if (sMsg.size() <= cKeyMax) sMsg += static_cast<char>(b);
    if (!fLast) return;
    const bool fShort = sMsg.size() <= cKeyMax;
    if (fReceiving && fShort && is_key(sMsg, "SEND")) {
        sKept.resize(cMsgStart);  // SEND itself is not kept
        fReceiving = false;
    } else if (!fReceiving && fShort && is_key(sMsg, "RECEIVE")) {
        sKept.clear();
        iOut = 0;
        fOverflow = false;
        fReceiving = true;
    } else if (!fReceiving && fShort) {
        common(sMsg);
    }
    sMsg.clear();
    cMsgStart = sKept.size();
}

void sim_loopback::common(const std::string& msg) {
    // An answer is said back like kept bytes; a new one replaces one unread.
    std::string answer;
    if (is_key(msg, "*IDN?")) {
        answer = szIdn;
    } else if (is_key(msg, "*STB?")) {
        answer = std::to_string(status_byte());
    } else if (is_key(msg, "*RST")) {
        clear();
        return;
    } else if (is_key(msg, "*CLS")) {
        fOverflow = false;
        return;
    } else {
        return;
    }
    sKept = answer + '\n';
    iOut = 0;
    cMsgStart = sKept.size();
}

bool sim_loopback::talk(uint8_t& b, bool& fEnd) {
    if (fReceiving || iOut >= sKept.size()) return false;
    b = static_cast<uint8_t>(sKept[iOut++]);
    fEnd = iOut == sKept.size();
    if (fEnd) {
        sKept.clear();
        iOut = 0;
        cMsgStart = 0;
    }
    return true;
}

std::size_t sim_loopback::talk_run(uint8_t* out, std::size_t max, bool& fEnd) {
    fEnd = false;
    if (fReceiving || iOut >= sKept.size()) return 0;
    const std::size_t n = std::min(max, sKept.size() - iOut);
    std::memcpy(out, sKept.data() + iOut, n);
    iOut += n;
    fEnd = iOut == sKept.size();
    if (fEnd) {
        sKept.clear();
        iOut = 0;
        cMsgStart = 0;
    }
    return n;
}

void sim_loopback::clear() {
    sMsg.clear();
    sKept.clear();
    iOut = 0;
    cMsgStart = 0;
    fReceiving = false;
    fOverflow = false;
}

uint8_t sim_loopback::status_byte() const {
    const bool fMav = !fReceiving && iOut < sKept.size();
    return static_cast<uint8_t>((fMav ? stbMessage : 0) | (fOverflow ? stbOverflow : 0));
}
