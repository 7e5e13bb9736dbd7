// The shell's text forms: escapes, numbers, addresses, words.
#include "text.h"

#include <cstdio>

namespace {
// Gives 0..15 for a hex digit in either case and -1 for anything else, so a caller tests the sign
// before combining digits.
int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}
bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r'; }
}  // namespace

// bytes is cleared before s is read, so the two must be different strings. On failure bytes holds
// whatever was decoded before the bad sequence.
bool unescape(const std::string& s, std::string& bytes, std::string& err) {
    bytes.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            bytes += s[i];
            continue;
        }
        if (++i == s.size()) {
            err = "a character after the last \\";
            return false;
        }
        switch (s[i]) {
        case 'n': bytes += '\n'; break;
        case 'r': bytes += '\r'; break;
        case 't': bytes += '\t'; break;
        case '\\': bytes += '\\'; break;
        case 'x': {
            // A position past the end counts as -1, so a cut-off sequence fails the same test as a
            // bad digit: "\x4" at the end gives hi 4 and lo -1.
            int hi = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
            int lo = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                err = "two hex digits after \\x, got \"\\" + s.substr(i, 3) + "\"";
                return false;
            }
            // "\x3b" gives 3 * 16 + 11 = 59, the ';'. The index moves over both digits here and
            // the loop steps past the last one.
            bytes += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
        }
        default:
            err = "\\n, \\r, \\t, \\\\ or \\xNN, got \"\\" + std::string(1, s[i]) + "\"";
            return false;
        }
    }
    return true;
}

std::string escape(const char* p, std::size_t n) {
    std::string s;
    s.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Where char is signed, a byte from 0x80 up would be negative and print as more than two
        // hex digits, too long for ab.
        unsigned char ch = static_cast<unsigned char>(p[i]);
        switch (ch) {
        case '\n': s += "\\n"; break;
        case '\r': s += "\\r"; break;
        case '\t': s += "\\t"; break;
        case '\\': s += "\\\\"; break;
        default:
            if (ch >= 0x20 && ch < 0x7f) {
                s += static_cast<char>(ch);
            } else {
                char ab[5];
                std::snprintf(ab, sizeof ab, "\\x%02x", ch);
                s += ab;
            }
        }
    }
    return s;
}

bool parse_int(const std::string& s, int64_t lo, int64_t hi, int64_t& v) {
    std::size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    // Refuses an empty string and a lone sign. At most 12 digits, leading zeros included, keeps n
    // far inside int64_t, so the loop below cannot overflow.
    if (i == s.size() || s.size() - i > 12) return false;
    int64_t n = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        n = n * 10 + (s[i] - '0');
    }
    if (neg) n = -n;
    // v is written only on success, so a caller's earlier value survives a refusal.
    if (n < lo || n > hi) return false;
    v = n;
    return true;
}

bool parse_addr(const std::string& s, bus_addr& a) {
    std::size_t comma = s.find(',');
    int64_t pa = 0, sa = 0;
    // Without a comma the find result is npos and substr takes the whole string. "9," is refused,
    // because its second part is empty.
    if (!parse_int(s.substr(0, comma), 0, 30, pa)) return false;
    if (comma != std::string::npos && !parse_int(s.substr(comma + 1), 0, 30, sa)) return false;
    // "9" and "9,0" differ: both have iSa 0, but only the second sets fSa.
    a = bus_addr{static_cast<int32_t>(pa), comma != std::string::npos, static_cast<int32_t>(sa)};
    return true;
}

std::string addr_text(const bus_addr& a) {
    std::string s = std::to_string(a.iPa);
    if (a.fSa) s += "," + std::to_string(a.iSa);
    return s;
}

bool parse_seconds(const std::string& s, uint32_t maxSeconds, time_val& t) {
    std::size_t dot = s.find('.');
    std::string whole = s.substr(0, dot);
    std::string frac = dot == std::string::npos ? "" : s.substr(dot + 1);
    // One side of the point may be empty, so "5." and ".5" pass, but "." and "" do not.
    if (whole.empty() && frac.empty()) return false;
    int64_t sec = 0;
    // parse_int accepts a sign, so it is refused here first; otherwise "-0.5" would read as whole
    // 0 and come out as 0.5.
    if (!whole.empty() && (whole[0] == '+' || whole[0] == '-' || !parse_int(whole, 0, maxSeconds, sec)))
        return false;
    if (frac.size() > 9) return false;
    uint32_t ns = 0;
    // Missing digits count as zeros, which scales the fraction to nanoseconds: "25" becomes
    // 250000000. The largest result, 999999999, fits in 32 bits.
    for (std::size_t i = 0; i < 9; ++i) {
        char ch = i < frac.size() ? frac[i] : '0';
        if (ch < '0' || ch > '9') return false;
        ns = ns * 10 + static_cast<uint32_t>(ch - '0');
    }
    // The limit itself is allowed but nothing above it: with maxSeconds 10, "10.0" passes and
    // "10.5" fails.
    if (sec == maxSeconds && ns) return false;
    t = time_val{static_cast<uint32_t>(sec), ns};
    return true;
}

std::string seconds_text(const time_val& t) {
    std::string s = std::to_string(t.seconds);
    if (t.nanoseconds) {
        char ab[16];
        // The padding keeps leading zeros: 50000000 prints as ".050000000" and is cut to ".05".
        // The value is not zero, so the trimming stops at a digit before it reaches the point.
        std::snprintf(ab, sizeof ab, ".%09u", static_cast<unsigned>(t.nanoseconds));
        std::string f = ab;
        while (f.back() == '0') f.pop_back();
        s += f;
    }
    return s;
}

bool parse_hex_byte(const std::string& s, uint8_t& b) {
    // The prefix is dropped only when something follows it. "0x" alone stays whole and fails at
    // the 'x'.
    std::string d = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') ? s.substr(2) : s;
    if (d.empty() || d.size() > 2) return false;
    int v = 0;
    for (char ch : d) {
        int h = hex_digit(ch);
        if (h < 0) return false;
        v = v * 16 + h;
    }
    b = static_cast<uint8_t>(v);
    return true;
}

std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> v;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_blank(s[i])) ++i;
        std::size_t j = i;
        while (j < s.size() && !is_blank(s[j])) ++j;
        // Blanks at the end of s leave j equal to i, so no empty word is added.
        if (j > i) v.push_back(s.substr(i, j - i));
        i = j;
    }
    return v;
}

std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::vector<std::string> split_commands(const std::string& s) {
    // Starting with one piece means empty input gives one empty command, and "a;;b" gives three
    // pieces, the middle one empty.
    std::vector<std::string> v(1);
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == ';') {
            v.emplace_back();
        } else if (s[i] == '\\' && i + 1 < s.size()) {
            // A backslash and its next character are taken as a pair, so in "\\;" the second
            // backslash is used up and the ';' still splits. Other escapes stay undecoded.
            v.back() += s[i + 1] == ';' ? std::string("\\x3b") : s.substr(i, 2);
            ++i;
        } else {
            v.back() += s[i];
        }
    }
    return v;
}

std::string strip_comment(const std::string& s) {
    std::string out;
    bool fQuoted = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            // Escapes stay in the text for later decoding. Taking the pair at once also keeps \"
            // from switching fQuoted.
            out += s[i + 1] == '#' ? std::string("\\x23") : s.substr(i, 2);
            ++i;
            continue;
        }
        if (s[i] == '"') fQuoted = !fQuoted;
        // After an opening quote that is never closed, every later '#' is kept as text.
        if (s[i] == '#' && !fQuoted) break;
        out += s[i];
    }
    return out;
}
