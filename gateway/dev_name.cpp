// Device name parsing.
#include "dev_name.h"

#include <cctype>
#include <vector>

namespace {
// Turns a client's device string into a dev_name: the text is lower-cased, cut at the commas and
// trimmed, then its parts are checked from left to right. The result is built in a local and
// copied out only on success, so a refused name leaves the caller's struct untouched.
std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && (std::isspace(static_cast<unsigned char>(s[e - 1])) || s[e - 1] == '\0')) --e;
    return s.substr(b, e - b);
}

// A decimal number of at most three digits, so no overflow is possible.
bool number(const std::string& s, int32_t& v) {
    if (s.empty() || s.size() > 3) return false;
    v = 0;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        v = v * 10 + (c - '0');
    }
    return true;
}
}  // namespace

bool parse_dev_name(const std::string& in, dev_name& out) {
    std::string s;
    for (char c : in) s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = s.find(',', start);
        parts.push_back(trim(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    dev_name d;
    if (parts.size() == 1 && parts[0] == "inst0") {
        d.kind = dev_name::inst0;
        out = d;
        return true;
    }
    // The compare has to pass before substr(4) below: it proves the part has at least four
    // characters, and substr would throw on a shorter one.
    if (parts.size() > 3 || parts[0].compare(0, 4, "gpib") != 0) return false;
    if (!number(parts[0].substr(4), d.board) || d.board > iBoardMax) return false;
    if (parts.size() == 1) {
        d.kind = dev_name::iface;
        out = d;
        return true;
    }
    // An empty part fails in number, so "gpib0," is refused; leading zeros are accepted, so
    // "gpib0,007" gives address 7.
    if (!number(parts[1], d.pa) || d.pa > iDevAddrMax) return false;
    if (parts.size() == 3) {
        if (!number(parts[2], d.sa) || d.sa > iDevAddrMax) return false;
        d.fSa = true;
    }
    out = d;
    return true;
}
