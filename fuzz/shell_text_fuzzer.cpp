// The shell's text parsers on any input: escapes read back what they print,
// numbers, addresses and command splits hold their ranges, and a comment
// once stripped is gone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "text.h"

namespace {
void check(bool f) {
    if (!f) std::abort();
}
bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r'; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string s(reinterpret_cast<const char*>(data), size);
    std::string bytes, err, again;

    // Any bytes printed escaped read back as the same bytes.
    check(unescape(escape(s), again, err) && again == s);
    // Typed text that reads, printed and read again, is the same bytes.
    if (unescape(s, bytes, err)) check(unescape(escape(bytes), again, err) && again == bytes);

    time_val t;
    if (parse_seconds(s, 100000, t)) {
        check(t.nanoseconds < 1000000000u && t.seconds <= 100000 && (t.seconds < 100000 || !t.nanoseconds));
        time_val u;
        check(parse_seconds(seconds_text(t), 100000, u) && u.seconds == t.seconds && u.nanoseconds == t.nanoseconds);
    }

    bus_addr a;
    if (parse_addr(s, a)) {
        check(a.iPa >= 0 && a.iPa <= 30 && (!a.fSa || (a.iSa >= 0 && a.iSa <= 30)));
        bus_addr b;
        check(parse_addr(addr_text(a), b) && b.iPa == a.iPa && b.fSa == a.fSa && (!a.fSa || b.iSa == a.iSa));
    }

    uint8_t byte = 0;
    if (parse_hex_byte(s, byte)) check(s.size() <= 4);

    for (const std::string& c : split_commands(s)) check(c.find(';') == std::string::npos);
    // A line without its comment has no comment left to strip.
    const std::string code = strip_comment(s);
    check(strip_comment(code) == code);
    for (const std::string& w : words(s)) {
        check(!w.empty());
        for (char ch : w) check(!is_blank(ch));
    }
    const std::string tr = trim(s);
    check(tr.empty() || (!is_blank(tr.front()) && !is_blank(tr.back())));
    return 0;
}
