// The instrument-file loader: YAML through yaml-cpp, every key checked, and
// each error reported with its file, line, column and key.
#include "sim_file.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {
// The key of the format version, as users' existing files name it.
constexpr const char* szVersionKey = "spec";

// The one exception the loader throws inside itself; load turns it into text.
struct load_error {
    std::string sWhere;  // file:line:column
    // The dotted path of the entry at fault, such as devices.dmm.eom. Empty when the error belongs
    // to the file as a whole; sf_load_text then leaves the key out of its message.
    std::string sKey;
    std::string sWhy;
};

std::string where_of(const std::string& file, const YAML::Mark& m) {
    std::ostringstream o;
    o << file;
    if (m.line >= 0) o << ':' << m.line + 1 << ':' << m.column + 1;
    return o.str();
}

// The text up to end as YAML's block syntax reads it: the first tab in an
// indentation, and the quote still open at end, if any (lines, columns 0-based).
struct yaml_scan {
    // -1 stands for no tab, since 0 is a real line number here.
    int lineTab = -1;
    char chQuote = 0;
    // These hold the place of the last quote opened, and mean an unclosed one only while chQuote
    // is not 0.
    int lineQuote = 0, colQuote = 0;
};
// A single pass that tracks quotes and comments but builds nothing. yaml_syntax_error runs it up
// to the end of the failing line to find a hint; top runs it over the whole text to catch a quote
// that the parser let run to the end.
yaml_scan scan_yaml(const std::string& text, std::size_t end) {
    yaml_scan r;
    int line = 0, col = 0;
    bool fLineStart = true;
    for (std::size_t i = 0; i < end; ++i, ++col) {
        const char ch = text[i];
        if (ch == '\n') {
            ++line;
            // The loop's ++col then brings the column to 0 for the first character of the next
            // line.
            col = -1;
            fLineStart = true;
            continue;
        }
        // A tab counts while nothing but spaces came before it on its line and no quote is open,
        // because inside a quoted text it is content. The first one found is kept, as later ones
        // add nothing to the message.
        if (fLineStart && ch == '\t' && !r.chQuote && r.lineTab < 0) r.lineTab = line;
        if (ch != ' ') fLineStart = false;
        if (r.chQuote) {
            // In double quotes a backslash takes the next character with it, so \" does not end
            // the text. Single quotes have no such escape, and there a backslash is plain content.
            if (ch == '\\' && r.chQuote == '"') ++i, ++col;
            else if (ch == r.chQuote) r.chQuote = 0;
            continue;
        }
        const char before = i ? text[i - 1] : '\n';
        // A # starts a comment only after a blank or at the start of a line, so a#b stays text.
        // The comment must be skipped whole, or an apostrophe in it could be taken for an opening
        // quote. The column is not kept up here because the newline resets it.
        if (ch == '#' && (before == ' ' || before == '\n' || before == '\t')) {
            while (i + 1 < end && text[i + 1] != '\n') ++i;
            continue;
        }
        // A quote opens a scalar only where one starts; inside a plain
        // text (say "hi) it is a character like any other.
        std::size_t j = i;
        while (j > 0 && (text[j - 1] == ' ' || text[j - 1] == '\t')) --j;
        const char lead = j ? text[j - 1] : '\n';
        // The character before the quote, blanks skipped, decides. In q: "x" it is the colon, so a
        // text opens; in say "hi it is the y, so none does. The doubled quote of 'it''s' closes at
        // its first mark and does not reopen at its second, since a quote is not in the list.
        if ((ch == '"' || ch == '\'') && std::strchr("\n:-[{,?", lead)) {
            r.chQuote = ch;
            r.lineQuote = line;
            r.colQuote = col;
        }
    }
    return r;
}

// Turns the scan's 0-based place into the 1-based one users see. It needs a scan whose chQuote is
// set.
std::string quote_text(const yaml_scan& q) {
    return "the quote opened at line " + std::to_string(q.lineQuote + 1) + ", column " +
           std::to_string(q.colQuote + 1) + " is not closed";
}

// yaml-cpp's message at its mark, with what usually lies behind its terse
// words, read off the text before the mark: a tab in an indentation, a
// quote left open, or a line indented to no level above it.
std::string yaml_syntax_error(const std::string& text, const YAML::Exception& e) {
    std::string s = "YAML syntax: " + e.msg;
    // Without a position there is no text before the mark to search for a cause.
    if (e.mark.line < 0) return s;
    std::size_t end = 0;  // the end of the mark's line
    for (int line = 0; end < text.size(); ++end)
        if (text[end] == '\n' && line++ == e.mark.line) break;
    const yaml_scan q = scan_yaml(text, end);
    // The first cause that fits wins, so one hint at most is added. The last two tests look for
    // words in yaml-cpp's own message; if a library release words it differently, the hint is lost
    // but the error still stands.
    if (q.lineTab >= 0)
        s += " (a tab in the indentation of line " + std::to_string(q.lineTab + 1) + ": YAML indents with spaces)";
    else if (q.chQuote)
        s += " (" + quote_text(q) + ")";
    else if (e.msg.find("flow") != std::string::npos)
        s += " (a [ or { above is not closed)";
    else if (e.msg.find("not found") != std::string::npos)
        s += " (line " + std::to_string(e.mark.line + 1) + " is indented to a level that no key above it has)";
    return s;
}

// Changes the ASCII letters alone and does not depend on the locale, so the bytes of UTF-8
// characters pass through untouched.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The context of one file being read: its name, where it sits, its notices
// and the expansion budget it shares with every file it names.
struct reader {
    std::string sFile;
    std::string sDir;
    // Points at the notice list of the bench being loaded, so notices from files named by filename
    // land in the same list, in reading order.
    std::vector<std::string>* pNotice;
    // Points at one counter in load_into. If a named file had a counter of its own, splitting a
    // description over many files would get round the limit.
    std::size_t* pcbExpanded;

    // Throws, so code after a call to it may rely on the check having passed. The position comes
    // from n: for a missing key, callers hand in the mapping that should have held it.
    [[noreturn]] void fail(const YAML::Node& n, const std::string& key, const std::string& why) const {
        throw load_error{where_of(sFile, n.Mark()), key, why};
    }
    // For things that are odd but do not stop the load. The line has the same form as an error's:
    // file, line, column, key, text.
    void notice(const YAML::Node& n, const std::string& key, const std::string& what) const {
        pNotice->push_back(where_of(sFile, n.Mark()) + ": " + key + ": " + what);
    }
    // An alias lets a few bytes of YAML stand for a large node many times over, and the text is
    // charged again each time it is read. The fixed 16 makes empty texts cost something too, so a
    // long list of them also reaches the limit.
    void spend(const YAML::Node& n, const std::string& key, std::size_t cb) const {
        *pcbExpanded += cb + 16;
        if (*pcbExpanded > cbExpandedMax)
            fail(n, key, "the file expands past " + std::to_string(cbExpandedMax >> 20) + " MiB (aliases?)");
    }

    // ---- typed scalars ------------------------------------------------------
    void want_map(const YAML::Node& n, const std::string& key) const {
        // A key with nothing after it is null, not a mapping, and fails here. Callers that accept
        // an empty section test IsNull first.
        if (!n.IsMap()) fail(n, key, "wrong type: expected a mapping");
    }
    void want_seq(const YAML::Node& n, const std::string& key) const {
        if (!n.IsSequence()) fail(n, key, "wrong type: expected a list");
    }
    // An empty key reads as an empty text. A number comes back as it was written, so 1.10 keeps
    // its last zero; the numeric readers below parse this text themselves.
    std::string text(const YAML::Node& n, const std::string& key) const {
        if (n.IsNull()) return std::string();
        if (!n.IsScalar()) fail(n, key, "wrong type: expected a text");
        spend(n, key, n.Scalar().size());
        return n.Scalar();
    }
    // Case does not matter, so Yes and OFF are taken. An empty value is neither true nor false and
    // is an error.
    bool boolean(const YAML::Node& n, const std::string& key) const {
        const std::string s = lower(text(n, key));
        if (s == "true" || s == "yes" || s == "on") return true;
        if (s == "false" || s == "no" || s == "off") return false;
        fail(n, key, "wrong type: expected true or false, not \"" + n.Scalar() + "\"");
    }
    // Takes decimal or 0x notation and holds the result to lo..hi, which is what lets callers cast
    // it to a narrower type. A leading zero does not mean octal: 010 is ten. A bare 0x is too
    // short to count as hex, so it is read as 0 followed by a stray x and refused.
    int64_t integer(const YAML::Node& n, const std::string& key, int64_t lo, int64_t hi) const {
        const std::string s = text(n, key);
        char* end = nullptr;
        // strtoll sets errno on overflow but never clears it, so an older ERANGE would make a good
        // number look out of range.
        errno = 0;
        const bool fHex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
        const long long v = std::strtoll(s.c_str(), &end, fHex ? 16 : 10);
        if (s.empty() || *end != '\0' || errno == ERANGE)
            fail(n, key, "wrong type: expected an integer, not \"" + s + "\"");
        if (v < lo || v > hi)
            fail(n, key, "out of range: " + s + " (" + std::to_string(lo) + " to " + std::to_string(hi) + ")");
        return v;
    }
    // NaN is refused because comparisons with it are false, so it would slip through range tests
    // such as the one on delay. Infinity passes here and is left to the caller's range test.
    double number(const YAML::Node& n, const std::string& key) const {
        const std::string s = text(n, key);
        char* end = nullptr;
        const double v = std::strtod(s.c_str(), &end);
        if (s.empty() || *end != '\0' || std::isnan(v)) fail(n, key, "wrong type: expected a number, not \"" + s + "\"");
        return v;
    }

    // Texts with BYTES(...): the part between BYTES( and the last ) is bytes,
    // one per character, from YAML's \xNN escapes.
    std::string bytes_text(const YAML::Node& n, const std::string& key) const {
        const std::string s = text(n, key);
        const std::size_t b = s.find("BYTES(");
        const std::size_t e = s.rfind(')');
        // BYTES( has 6 characters, so the bytes start at b + 6, and a last parenthesis before that
        // point closes nothing. Such a text is returned as it stands. An empty BYTES() is valid
        // and adds no bytes.
        if (b == std::string::npos || e == std::string::npos || e < b + 6) return s;
        std::string out = s.substr(0, b);
        for (std::size_t i = b + 6; i < e;) {
            // Decode one UTF-8 character; it must stand for one byte.
            const unsigned char c = static_cast<unsigned char>(s[i]);
            uint32_t cp = c;
            std::size_t len = 1;
            // YAML turns \xE9 into the character U+00E9, which UTF-8 stores as C3 A9. The low five
            // bits of C3 are 3, shifted to 192, plus 0x29 (41) from the second byte: 233, which is
            // E9 again.
            if (c >= 0xC0 && c < 0xE0 && i + 1 < e) {
                cp = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
                len = 2;
            } else if (c >= 0x80) {
                // Longer sequences and stray bytes get a value just above a byte, so that the test
                // below refuses them along with two-byte characters past U+00FF.
                cp = 0x100;
            }
            if (cp > 0xFF) fail(n, key, "BYTES(...) holds a character that is not one byte (use \\xNN escapes)");
            out += static_cast<char>(cp);
            i += len;
        }
        out += s.substr(e + 1);
        return out;
    }

    // A response text, with its RANDOM directives compiled.
    sf_response response(const YAML::Node& n, const std::string& key) const {
        // Splits the text into literal and random parts in their order: a{RANDOM(0, 1, 2)}b
        // becomes the literal a, two random values and the literal b. A malformed directive does
        // not fail the load; it marks the response broken, and render_parts then refuses it.
        const std::string s = bytes_text(n, key);
        if (s.size() > cbResponseMax)
            fail(n, key, "a response over " + std::to_string(cbResponseMax >> 20) + " MiB");
        sf_response r;
        // Without its braces a directive would answer as literal text.
        for (std::size_t b = s.find("RANDOM("); b != std::string::npos; b = s.find("RANDOM(", b + 1)) {
            // A directive with its brace in front is left to the loop below. Any other one ends
            // the reading here, before a single part is stored.
            if (b > 0 && s[b - 1] == '{') continue;
            notice(n, key, "malformed RANDOM directive (outside braces: {RANDOM(min, max, n)}); a query that "
                           "reaches it is a command error");
            r.fBroken = true;
            return r;
        }
        std::size_t at = 0;
        for (;;) {
            const std::size_t b = s.find("{RANDOM(", at);
            sf_part lit;
            lit.sText = s.substr(at, b == std::string::npos ? std::string::npos : b - at);
            // Empty literals are dropped, so two directives side by side have no part between
            // them. A getter's compiled literals are matched to these parts by their order, so
            // both must follow the same rule.
            if (!lit.sText.empty()) r.aPart.push_back(lit);
            if (b == std::string::npos) break;
            const std::size_t e = s.find('}', b);
            sf_part p;
            std::string why;
            // {RANDOM( has 8 characters; the piece handed on starts after them and ends before the
            // closing brace.
            if (e == std::string::npos || !random_directive(s.substr(b + 8, e - b - 8), p, why)) {
                // Too many values is a hard error where other mistakes are notices, and it is told
                // apart by the words "more than" in the reason that random_directive writes.
                // Rewording that reason would turn this error into a notice.
                if (why.find("more than") != std::string::npos) fail(n, key, why);
                notice(n, key, "malformed RANDOM directive (" + (why.empty() ? "no closing brace" : why) +
                                   "); a query that reaches it is a command error");
                // Parts already stored stay in the list, but the flag is tested before they are
                // looked at.
                r.fBroken = true;
                break;
            }
            r.aPart.push_back(p);
            at = e + 1;
        }
        return r;
    }

    // "min, max, n):fmt" of {RANDOM(min, max, n):fmt}.
    static bool random_directive(const std::string& d, sf_part& p, std::string& why) {
        // The first closing parenthesis ends the arguments. From 0, 5, 3):.2f the arguments are 0,
        // 5, 3 and the rest is :.2f, whose colon is taken off before the format is parsed.
        const std::size_t close = d.find(')');
        if (close == std::string::npos) {
            why = "no closing parenthesis";
            return false;
        }
        const std::string args = d.substr(0, close);
        std::string rest = d.substr(close + 1);
        double a[3];
        std::size_t at = 0;
        for (int i = 0; i < 3; ++i) {
            // The third argument runs to the end, so a fourth is not cut off in silence: with
            // 1,2,3,4 the last piece is 3,4, and the number test refuses it at the comma.
            const std::size_t comma = i < 2 ? args.find(',', at) : args.size();
            if (comma == std::string::npos) {
                why = "RANDOM takes min, max and a count";
                return false;
            }
            const std::string t = args.substr(at, comma - at);
            char* end = nullptr;
            a[i] = std::strtod(t.c_str(), &end);
            while (*end == ' ') ++end;
            // A blank argument needs its own test. strtod converts nothing and leaves end at the
            // start, the loop above then skips the blanks to the end, and the piece would pass as
            // a 0.
            if (t.find_first_not_of(' ') == std::string::npos || *end != '\0' || !std::isfinite(a[i])) {
                why = "not a number: \"" + t + "\"";
                return false;
            }
            at = comma + 1;
        }
        // The count is tested while still a double, before the cast to int32_t below. 2.5 is
        // refused, while 2.0 and 1e2 are whole and accepted.
        if (a[2] != std::floor(a[2]) || a[2] < 1) {
            why = "the count is not a whole number of at least 1";
            return false;
        }
        if (a[2] > cRandomMax) {
            why = "RANDOM with more than " + std::to_string(cRandomMax) + " values";
            return false;
        }
        // Equal bounds are allowed and give the same value at each draw.
        if (a[0] > a[1]) {
            why = "min is over max";
            return false;
        }
        // Without a format the part keeps the one it was constructed with. A given format must
        // accept a float, since the drawn values are floats even when both bounds are whole.
        if (!rest.empty()) {
            if (rest[0] != ':') {
                why = "text after the parenthesis that is not \":format\"";
                return false;
            }
            if (!fmt_parse_spec(rest.substr(1), p.fs, why)) return false;
            if (!fmt_accepts(p.fs, fmt_value::kFloat, why)) return false;
        }
        // The part is marked random last, once no check can fail any more.
        p.fRandom = true;
        p.lo = a[0];
        p.hi = a[1];
        p.cValues = static_cast<int32_t>(a[2]);
        return true;
    }

    // Keys of a mapping, each once, each one of the allowed.
    void check_keys(const YAML::Node& n, const std::string& key, std::initializer_list<const char*> allowed) const {
        // Looking up a key by name would pass over both a misspelled key and a second copy of one,
        // so the mapping is walked instead. A key that is not a scalar is treated as an empty
        // name, which none of the lists here contain, and is refused as unknown.
        std::set<std::string> seen;
        for (const auto& kv : n) {
            const std::string k = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
            bool ok = false;
            for (const char* a : allowed) ok = ok || k == a;
            if (!ok) fail(kv.first, key + "." + k, "unknown key \"" + k + "\"");
            if (!seen.insert(k).second) fail(kv.first, key + "." + k, "the key is given twice");
        }
    }

    // ---- the parts of a device ---------------------------------------------
    sf_dialogue dialogue(const YAML::Node& n, const std::string& key) const {
        want_map(n, key);
        check_keys(n, key, {"q", "r"});
        sf_dialogue d;
        if (!n["q"]) fail(n, key, "a dialogue needs q");
        d.q = bytes_text(n["q"], key + ".q");
        const YAML::Node r = n["r"];
        // A missing r, an empty one and the word null_response mean the same: the query is known
        // but nothing is answered. A quoted empty text is different, as it is a scalar and makes
        // an answer with no characters.
        d.fAnswer = r && !r.IsNull() && !(r.IsScalar() && r.Scalar() == "null_response");
        if (d.fAnswer) d.r = response(r, key + ".r");
        return d;
    }

    // An empty key gives an empty list, not an error. The size is checked before the first entry
    // is read.
    std::vector<sf_dialogue> dialogues(const YAML::Node& n, const std::string& key) const {
        std::vector<sf_dialogue> v;
        if (n.IsNull()) return v;
        want_seq(n, key);
        if (n.size() > cTableMax) fail(n, key, "more than " + std::to_string(cTableMax) + " dialogues");
        for (std::size_t i = 0; i < n.size(); ++i) v.push_back(dialogue(n[i], key + "[" + std::to_string(i) + "]"));
        return v;
    }

    // A value of a type from a scalar, or false.
    static bool convert(const std::string& s, fmt_value::kind k, fmt_value& v) {
        // Any text is a valid string value, so this case cannot fail.
        if (k == fmt_value::kStr) {
            v = fmt_value::of_str(s);
            return true;
        }
        char* end = nullptr;
        errno = 0;
        // Base 10 only, unlike integer() above: 0x10 is not a value of an int property, and
        // neither is 12.0. The whole text has to be used up.
        if (k == fmt_value::kInt) {
            const long long i = std::strtoll(s.c_str(), &end, 10);
            if (s.empty() || *end != '\0' || errno == ERANGE) return false;
            v = fmt_value::of_int(i);
            return true;
        }
        const double d = std::strtod(s.c_str(), &end);
        if (s.empty() || *end != '\0') return false;
        v = fmt_value::of_float(d);
        return true;
    }

    // The first value field with a telling type letter decides. A bare {} or an s says nothing, so
    // the search goes on and may end with kDefault.
    static fmt_value::kind kind_of_spec(const fmt_pattern& p, fmt_value::kind kDefault) {
        for (const fmt_piece& pc : p.pieces()) {
            if (pc.eKind != fmt_piece::kValue) continue;
            const char t = pc.fs.chType;
            if (t == 'd' || t == 'x') return fmt_value::kInt;
            // The test for a nonzero t is needed because strchr also finds the terminating zero,
            // and a field with no type letter would then count as a float.
            if (t && std::strchr("feEg", t)) return fmt_value::kFloat;
        }
        return kDefault;
    }

    fmt_pattern pattern(const YAML::Node& n, const std::string& key) const {
        fmt_pattern p;
        std::string why;
        if (!p.compile(bytes_text(n, key), why)) fail(n, key, "bad format string: " + why);
        return p;
    }

    // The order matters: the getter and setter formats are compiled first, the value type is
    // worked out from them or from specs, and then valid, default and the getter's formats are
    // checked against that type. Moving the default up would convert it to a type not yet known.
    sf_property property(const std::string& name, const YAML::Node& n, const std::string& key) const {
        want_map(n, key);
        check_keys(n, key, {"default", "getter", "setter", "specs"});
        sf_property p;
        p.sName = name;
        const YAML::Node g = n["getter"], s = n["setter"], sp = n["specs"];
        if (g) {
            want_map(g, key + ".getter");
            check_keys(g, key + ".getter", {"q", "r"});
            if (!g["q"] || !g["r"]) fail(g, key + ".getter", "a getter needs q and r");
            p.fGetter = true;
            p.getQ = bytes_text(g["q"], key + ".getter.q");
            // This reads the text just to choose between a plain format and one with random parts.
            // The chosen branch reads it again, so the text is charged twice to the expansion
            // budget.
            if (bytes_text(g["r"], key + ".getter.r").find("RANDOM(") == std::string::npos) {
                p.getR = pattern(g["r"], key + ".getter.r");
            } else {
                // Random values drawn at each query, around the value's own fields.
                p.fGetRandom = true;
                p.getRandom = response(g["r"], key + ".getter.r");
                for (const sf_part& part : p.getRandom.aPart) {
                    // Random parts have no compiled literal, so aGetLit is shorter than aPart. Its
                    // entry i belongs to the i-th literal part, which is how sf_render_getter
                    // looks it up.
                    if (part.fRandom) continue;
                    fmt_pattern lit;
                    std::string why;
                    if (!lit.compile(part.sText, why)) fail(g["r"], key + ".getter.r", "bad format string: " + why);
                    p.aGetLit.push_back(lit);
                }
            }
        }
        if (s) {
            want_map(s, key + ".setter");
            check_keys(s, key + ".setter", {"q", "r", "e"});
            if (!s["q"]) fail(s, key + ".setter", "a setter needs q");
            p.fSetter = true;
            p.setQ = pattern(s["q"], key + ".setter.q");
            // The setter pattern is matched against a command to take out the new value, so there
            // has to be one field and no doubt which it is.
            if (p.setQ.value_fields() != 1)
                fail(s["q"], key + ".setter.q", "a setter pattern needs exactly one value field, such as {:.2f}");
            const YAML::Node r = s["r"], e = s["e"];
            p.fSetR = r && !r.IsNull() && !(r.IsScalar() && r.Scalar() == "null_response");
            if (p.fSetR) p.setR = response(r, key + ".setter.r");
            p.fSetE = e && !e.IsNull();
            if (p.fSetE) p.setE = response(e, key + ".setter.e");
        }
        // The type: specs say it, or else the formats do; text otherwise.
        fmt_value::kind k = fmt_value::kStr;
        // Without specs the formats are asked in turn, and a later one is asked only while the
        // answer is still text: the getter, its literals, then the setter. A getter of {} with a
        // setter of VOLT {:.2f} makes a float property.
        if (p.fGetter) k = kind_of_spec(p.getR, k);
        for (const fmt_pattern& lit : p.aGetLit) k = k == fmt_value::kStr ? kind_of_spec(lit, k) : k;
        if (k == fmt_value::kStr && p.fSetter) k = kind_of_spec(p.setQ, fmt_value::kStr);
        if (sp) {
            const std::string ks = key + ".specs";
            want_map(sp, ks);
            check_keys(sp, ks, {"type", "min", "max", "valid"});
            // A stated type replaces whatever the formats suggested. The getter's formats are
            // still held to it at the end of this method.
            if (sp["type"]) {
                const std::string t = text(sp["type"], ks + ".type");
                if (t == "float") k = fmt_value::kFloat;
                else if (t == "int") k = fmt_value::kInt;
                else if (t == "str") k = fmt_value::kStr;
                else fail(sp["type"], ks + ".type", "unknown type \"" + t + "\" (float, int or str)");
            }
            p.specs.eType = k;
            if (sp["min"]) {
                p.specs.fMin = true;
                p.specs.min = number(sp["min"], ks + ".min");
            }
            if (sp["max"]) {
                p.specs.fMax = true;
                p.specs.max = number(sp["max"], ks + ".max");
            }
            // Bounds are numbers, and a text has no order to compare with them. This has to wait
            // until the type is final.
            if ((p.specs.fMin || p.specs.fMax) && k == fmt_value::kStr)
                fail(sp, ks, "min and max need a type of float or int");
            if (const YAML::Node v = sp["valid"]) {
                want_seq(v, ks + ".valid");
                if (v.size() > cTableMax) fail(v, ks + ".valid", "more than " + std::to_string(cTableMax) + " values");
                for (std::size_t i = 0; i < v.size(); ++i) {
                    const std::string kv = ks + ".valid[" + std::to_string(i) + "]";
                    fmt_value x;
                    // Allowed values are stored in the property's own type, so for a float 1 and
                    // 1.0 are the same entry when values are compared.
                    if (!convert(text(v[i], kv), k, x)) fail(v[i], kv, "not a value of the property's type");
                    p.specs.aValid.push_back(x);
                }
            }
        }
        // Repeated here for properties without a specs section, which skip the block above.
        p.specs.eType = k;
        if (!n["default"]) fail(n, key, "a property needs a default");
        // The default is converted like any other value, so a default of abc for a float property
        // stops the load. It is not compared with min, max or valid here.
        if (!convert(text(n["default"], key + ".default"), k, p.def))
            fail(n["default"], key + ".default", "the default is not a value of the property's type");
        std::string why;
        if (p.fGetter) {
            // A getter has either one plain format or several literals around random parts, and
            // both kinds are gathered here. Checking them now reports a mismatch at its place in
            // the file, not as a failed query later.
            std::vector<const fmt_pattern*> pats{&p.getR};
            for (const fmt_pattern& lit : p.aGetLit) pats.push_back(&lit);
            for (const fmt_pattern* pat : pats)
                for (const fmt_piece& pc : pat->pieces())
                    if (pc.eKind == fmt_piece::kValue && !fmt_accepts(pc.fs, k, why))
                        fail(g["r"], key + ".getter.r", "the format does not take the property's value: " + why);
        }
        return p;
    }

    std::vector<sf_property> properties(const YAML::Node& n, const std::string& key) const {
        std::vector<sf_property> v;
        if (n.IsNull()) return v;
        want_map(n, key);
        if (n.size() > cTableMax) fail(n, key, "more than " + std::to_string(cTableMax) + " properties");
        // Must come before the loop: names are free, so there is no fixed list to check them
        // against, and a doubled name would otherwise give two entries in the vector.
        check_unique(n, key);
        for (const auto& kv : n) {
            const std::string name = text(kv.first, key);
            v.push_back(property(name, kv.second, key + "." + name));
        }
        return v;
    }

    // The counterpart of check_keys for mappings whose keys are names chosen by the user. Once it
    // has passed, callers may use kv.first.Scalar() without testing the node's type.
    void check_unique(const YAML::Node& n, const std::string& key) const {
        std::set<std::string> seen;
        for (const auto& kv : n) {
            const std::string k = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
            if (!kv.first.IsScalar()) fail(kv.first, key, "wrong type: a name must be a text");
            if (!seen.insert(k).second) fail(kv.first, key + "." + k, "the name is given twice");
        }
    }

    sf_channels channels(const std::string& name, const YAML::Node& n, const std::string& key) const {
        want_map(n, key);
        check_keys(n, key, {"ids", "can_select", "dialogues", "properties"});
        sf_channels c;
        c.sName = name;
        const YAML::Node ids = n["ids"];
        if (!ids) fail(n, key, "a channel group needs ids");
        want_seq(ids, key + ".ids");
        if (ids.size() == 0) fail(ids, key + ".ids", "no channel ids");
        if (ids.size() > cTableMax) fail(ids, key + ".ids", "more than " + std::to_string(cTableMax) + " channels");
        std::set<std::string> seen;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const std::string ki = key + ".ids[" + std::to_string(i) + "]";
            const std::string id = text(ids[i], ki);
            // Ids are compared as texts, so 1 and 01 are two channels.
            if (!seen.insert(id).second) fail(ids[i], ki, "the channel id is given twice");
            c.aId.push_back(id);
        }
        if (n["can_select"]) c.fCanSelect = boolean(n["can_select"], key + ".can_select");
        if (n["dialogues"]) c.aDialogue = dialogues(n["dialogues"], key + ".dialogues");
        if (n["properties"]) c.aProp = properties(n["properties"], key + ".properties");
        // A group's entries apply to each of its channels, so the product is what is limited. 10
        // channels with 20 dialogues and 5 properties count as 250.
        if (c.aId.size() * (c.aDialogue.size() + c.aProp.size()) > cTableMax * 10)
            fail(n, key, "channels times entries over " + std::to_string(cTableMax * 10));
        if (c.fCanSelect) {
            // Every query of a selectable group names its channel.
            for (std::size_t i = 0; i < c.aProp.size(); ++i) {
                const sf_property& p = c.aProp[i];
                const std::string kp = key + ".properties." + p.sName;
                // Without the channel in the query nothing would tell which channel is meant. The
                // check covers the properties; a group's dialogues are not tested.
                if (p.fGetter && p.getQ.find("{ch_id}") == std::string::npos)
                    fail(n["properties"][p.sName], kp + ".getter.q", "a selectable channel's getter needs {ch_id}");
                if (p.fSetter && !p.setQ.has_channel())
                    fail(n["properties"][p.sName], kp + ".setter.q", "a selectable channel's setter needs {ch_id}");
            }
        }
        return c;
    }

    // A single text is a short form that serves for both command and query errors. Unlike
    // dialogues or gpib, an error key with nothing after it is refused, since null is neither a
    // text nor a mapping.
    void error_section(const YAML::Node& n, const std::string& key, sf_error& e) const {
        if (n.IsScalar()) {
            e.fCommandText = e.fQueryText = true;
            e.sCommandText = e.sQueryText = bytes_text(n, key);
            return;
        }
        want_map(n, key);
        check_keys(n, key, {"response", "status_register", "error_queue"});
        if (const YAML::Node r = n["response"]) {
            const std::string kr = key + ".response";
            want_map(r, kr);
            check_keys(r, kr, {"command_error", "query_error"});
            if (r["command_error"]) {
                // The flag keeps a missing entry apart from one that is given as an empty text.
                e.fCommandText = true;
                e.sCommandText = bytes_text(r["command_error"], kr + ".command_error");
            }
            if (r["query_error"]) {
                e.fQueryText = true;
                e.sQueryText = bytes_text(r["query_error"], kr + ".query_error");
            }
        }
        if (const YAML::Node s = n["status_register"]) {
            const std::string ks = key + ".status_register";
            want_seq(s, ks);
            if (s.size() > cTableMax) fail(s, ks, "more than " + std::to_string(cTableMax) + " registers");
            for (std::size_t i = 0; i < s.size(); ++i) {
                const std::string ki = ks + "[" + std::to_string(i) + "]";
                want_map(s[i], ki);
                check_keys(s[i], ki, {"q", "command_error", "query_error"});
                if (!s[i]["q"]) fail(s[i], ki, "a status register needs q");
                sf_status_reg reg;
                reg.q = bytes_text(s[i]["q"], ki + ".q");
                // In a register the two error keys hold bits, not texts. 32 and 0x20 are the same,
                // and the limit of 0xFFFF keeps them within 16 bits. An entry left out leaves the
                // register's initial bits in place.
                if (s[i]["command_error"])
                    reg.bitsCommand = static_cast<uint32_t>(integer(s[i]["command_error"], ki + ".command_error", 0, 0xFFFF));
                if (s[i]["query_error"])
                    reg.bitsQuery = static_cast<uint32_t>(integer(s[i]["query_error"], ki + ".query_error", 0, 0xFFFF));
                e.aReg.push_back(reg);
            }
        }
        if (const YAML::Node q = n["error_queue"]) {
            const std::string kq = key + ".error_queue";
            want_seq(q, kq);
            if (q.size() > cTableMax) fail(q, kq, "more than " + std::to_string(cTableMax) + " queues");
            for (std::size_t i = 0; i < q.size(); ++i) {
                const std::string ki = kq + "[" + std::to_string(i) + "]";
                want_map(q[i], ki);
                check_keys(q[i], ki, {"q", "default", "command_error", "query_error"});
                // The query and its default answer are required; the two error texts are optional,
                // each with a flag that records whether it was given.
                if (!q[i]["q"] || !q[i]["default"]) fail(q[i], ki, "an error queue needs q and default");
                sf_error_queue eq;
                eq.q = bytes_text(q[i]["q"], ki + ".q");
                eq.sDefault = bytes_text(q[i]["default"], ki + ".default");
                if (q[i]["command_error"]) {
                    eq.fCommand = true;
                    eq.sCommand = bytes_text(q[i]["command_error"], ki + ".command_error");
                }
                if (q[i]["query_error"]) {
                    eq.fQuery = true;
                    eq.sQuery = bytes_text(q[i]["query_error"], ki + ".query_error");
                }
                e.aQueue.push_back(eq);
            }
        }
    }

    // Our "gpib" section, over what g already holds.
    void gpib_section(const YAML::Node& n, const std::string& key, const sf_device& d, sf_gpib& g) const {
        // Keys that are absent leave g as it was, which makes the section an overlay. The device's
        // section goes over the eom settings, and a resource's section goes over a copy of the
        // result, so a resource that gives just delay keeps the device's terminators.
        if (n.IsNull()) return;
        want_map(n, key);
        check_keys(n, key, {"status_commands", "sre", "ese", "delay", "eos_in", "end_in", "eos_out", "end_out",
                            "trigger", "bare_read", "seed"});
        if (n["status_commands"]) g.fStatusCommands = boolean(n["status_commands"], key + ".status_commands");
        // The range passed to integer() is that of a byte, so the cast loses nothing.
        if (n["sre"]) g.sre = static_cast<uint8_t>(integer(n["sre"], key + ".sre", 0, 255));
        if (n["ese"]) g.ese = static_cast<uint8_t>(integer(n["ese"], key + ".ese", 0, 255));
        if (n["delay"]) {
            const double s = number(n["delay"], key + ".delay");
            // Tested before the conversion below, because llround of an infinite or huge value has
            // no defined result. A delay of 0.25 becomes a quarter of tiSecond.
            if (s < 0 || s > static_cast<double>(tiDelayMax / tiSecond))
                fail(n["delay"], key + ".delay", "a delay of 0 to 3600 seconds");
            g.tiDelay = static_cast<sim_time>(std::llround(s * static_cast<double>(tiSecond)));
        }
        if (n["eos_in"]) g.sEosIn = bytes_text(n["eos_in"], key + ".eos_in");
        if (n["end_in"]) g.fEndIn = boolean(n["end_in"], key + ".end_in");
        if (n["eos_out"]) g.sEosOut = bytes_text(n["eos_out"], key + ".eos_out");
        if (n["end_out"]) g.fEndOut = boolean(n["end_out"], key + ".end_out");
        if (n["trigger"]) {
            g.fTrigger = true;
            g.sTrigger = bytes_text(n["trigger"], key + ".trigger");
            bool fFound = false;
            // The trigger text must equal a query of the device's own dialogues exactly, without
            // terminators added or removed. Channel dialogues and property getters are not
            // searched. The device's dialogues must therefore be read before this section.
            for (const sf_dialogue& x : d.aDialogue) fFound = fFound || x.q == g.sTrigger;
            if (!fFound) fail(n["trigger"], key + ".trigger", "no dialogue has the query \"" + g.sTrigger + "\"");
        }
        if (n["bare_read"]) {
            g.fBareRead = true;
            g.bareRead = response(n["bare_read"], key + ".bare_read");
        }
        if (n["seed"]) g.seed = static_cast<uint64_t>(integer(n["seed"], key + ".seed", 0, INT64_MAX));
        // Tested on the merged settings, not on the keys of this section: a resource may turn
        // end_in off when the device already supplies an eos_in.
        if (!g.fEndIn && g.sEosIn.empty())
            fail(n, key, "with end_in false and no eos_in, no message would ever be complete");
    }

    // The sections are read in an order that later ones depend on: eom gives the terminators gpib
    // may replace, properties give the selected_channel that channels ask for, and dialogues give
    // the queries a trigger must name. The result is shared, so several resources can point at one
    // device.
    std::shared_ptr<sf_device> device(const std::string& name, const YAML::Node& n, const std::string& key) const {
        want_map(n, key);
        check_keys(n, key, {"eom", "delimiter", "dialogues", "properties", "channels", "error", "gpib"});
        auto d = std::make_shared<sf_device>();
        d->sName = name;
        bool fEom = false;
        if (const YAML::Node eom = n["eom"]) {
            want_map(eom, key + ".eom");
            check_unique(eom, key + ".eom");
            for (const auto& kv : eom) {
                const std::string ke = key + ".eom." + kv.first.Scalar();
                want_map(kv.second, ke);
                check_keys(kv.second, ke, {"q", "r"});
                // Pairs for other interfaces are checked as strictly as the GPIB one, though their
                // texts are not kept. The name is compared with its case, so gpib instr does not
                // count.
                if (!kv.second["q"] || !kv.second["r"]) fail(kv.second, ke, "an end-of-message pair needs q and r");
                const std::string q = bytes_text(kv.second["q"], ke + ".q");
                const std::string r = bytes_text(kv.second["r"], ke + ".r");
                if (kv.first.Scalar() == "GPIB INSTR") {
                    fEom = true;
                    d->gpib.sEosIn = q;
                    d->gpib.sEosOut = r;
                }
            }
        }
        // A missing pair is a notice and not an error. The gpib section is read later, so eos_in
        // and eos_out can still replace these line feeds.
        if (!fEom) {
            d->gpib.sEosIn = d->gpib.sEosOut = "\n";
            notice(n, key + ".eom", "no \"GPIB INSTR\" pair; using \"\\n\" for both");
        }
        if (n["delimiter"]) d->sDelimiter = bytes_text(n["delimiter"], key + ".delimiter");
        if (n["dialogues"]) d->aDialogue = dialogues(n["dialogues"], key + ".dialogues");
        if (n["properties"]) d->aProp = properties(n["properties"], key + ".properties");
        // Keeps the index and not a pointer, so it stays right when the device's vector is moved
        // or copied. A negative index means there is no such property.
        for (std::size_t i = 0; i < d->aProp.size(); ++i)
            if (d->aProp[i].sName == "selected_channel") d->iSelectedChannel = static_cast<int32_t>(i);
        if (const YAML::Node c = n["channels"]) {
            if (!c.IsNull()) {
                want_map(c, key + ".channels");
                check_unique(c, key + ".channels");
                for (const auto& kv : c) {
                    const std::string kc = key + ".channels." + kv.first.Scalar();
                    d->aChannels.push_back(channels(kv.first.Scalar(), kv.second, kc));
                    // A group whose queries do not carry the channel needs another source for it,
                    // and that is the value of selected_channel.
                    if (!d->aChannels.back().fCanSelect && d->iSelectedChannel < 0)
                        fail(kv.second, kc, "a group without can_select needs the device property selected_channel");
                }
            }
        }
        if (n["error"]) error_section(n["error"], key + ".error", d->error);
        if (n["gpib"]) gpib_section(n["gpib"], key + ".gpib", *d, d->gpib);
        return d;
    }

    using device_map = std::map<std::string, std::shared_ptr<sf_device>>;

    // The top of a file: its format version, then its devices (and, for
    // the main file, its resources, read by the caller).
    YAML::Node top(const std::string& text, device_map& devs, const YAML::Node* nodeFrom) const {
        if (text.size() > cbFileMax) {
            if (nodeFrom) fail(*nodeFrom, "filename", "the file " + sFile + " is over 1 MiB");
            throw load_error{sFile, "", "the file is over 1 MiB"};
        }
        YAML::Node root;
        try {
            // Syntax errors are caught here and not in sf_load_text because the hints need the
            // text, and because sFile is then the file that was being parsed.
            root = YAML::Load(text);
        } catch (const YAML::Exception& e) {
            throw load_error{where_of(sFile, e.mark), "", yaml_syntax_error(text, e)};
        }
        // yaml-cpp takes a quote left open to the end as a text that runs there.
        const yaml_scan q = scan_yaml(text, text.size());
        if (q.chQuote)
            throw load_error{sFile + ":" + std::to_string(q.lineQuote + 1) + ":" + std::to_string(q.colQuote + 1), "",
                             "YAML syntax: " + quote_text(q)};
        if (!root.IsMap()) {
            // A file with nothing but comments also ends up here, as its root is null.
            if (!root.IsDefined() || root.IsNull()) throw load_error{sFile, "", std::string("an empty file (the format version, ") + szVersionKey + ", is required)"};
            fail(root, "", "wrong type: the file is not a mapping");
        }
        check_keys(root, "", {szVersionKey, "devices", "resources"});
        const YAML::Node version = root[szVersionKey];
        if (!version) fail(root, szVersionKey, "the format version is required");
        // Called for its checks, and before the devices, so that a file of another major version
        // is refused for that reason and not for some key it uses.
        const std::string v = text_of_version(version);
        if (const YAML::Node ds = root["devices"]) {
            if (!ds.IsNull()) {
                want_map(ds, "devices");
                check_unique(ds, "devices");
                for (const auto& kv : ds) {
                    const std::string name = kv.first.Scalar();
                    // Devices are read in full even when no resource names them, so a mistake in
                    // an unused one still stops the load.
                    devs[name] = device(name, kv.second, "devices." + name);
                }
            }
        }
        (void)v;
        // load_into goes on with the resources of the main file. For a file named by filename it
        // drops this node: a resources key is allowed there but has no effect.
        return root;
    }

    // The first character that is not a digit must be the dot, and none may follow it. 1.0 passes;
    // 1, .5, 1. and 1.0.1 do not.
    std::string text_of_version(const YAML::Node& node) const {
        const std::string v = text(node, szVersionKey);
        const std::size_t dot = v.find('.');
        const bool fDigits = dot != std::string::npos && dot > 0 && dot + 1 < v.size() &&
                             v.find_first_not_of("0123456789") == dot &&
                             v.find_first_not_of("0123456789", dot + 1) == std::string::npos;
        if (!fDigits) fail(node, szVersionKey, "malformed version \"" + v + "\" (expected 1.0 or 1.1)");
        // Any minor number is accepted with major 1. The comparison is on text, so 01.0 is
        // refused.
        if (v.substr(0, dot) != "1") fail(node, szVersionKey, "version " + v + ": only major version 1 is read");
        return v;
    }
};

// GPIB::N::INSTR, GPIBb::N::INSTR, GPIBb::N::M::INSTR in any case; the board
// is not kept (a file is one bus). 0: not GPIB INSTR, 1: one, -1: malformed.
int gpib_resource(const std::string& name, sim_addr& a, std::string& why) {
    const std::string u = lower(name);
    if (u.compare(0, 4, "gpib") != 0) return 0;
    std::vector<std::string> parts;
    std::size_t at = 0;
    // Cuts at each double colon: gpib0::22::instr gives gpib0, 22 and instr. The last part is
    // always stored, even when it is empty.
    for (;;) {
        const std::size_t c = u.find("::", at);
        parts.push_back(u.substr(at, c == std::string::npos ? std::string::npos : c - at));
        if (c == std::string::npos) break;
        at = c + 2;
    }
    // This comes before the checks of form, so a GPIB name of another kind is skipped with a
    // notice and not reported as malformed.
    if (parts.back() != "instr") return 0;  // INTFC, SERVANT: not an instrument
    const std::string board = parts[0].substr(4);
    if (board.find_first_not_of("0123456789") != std::string::npos || (parts.size() != 3 && parts.size() != 4)) {
        why = "malformed GPIB resource name (GPIB[board]::primary[::secondary]::INSTR)";
        return -1;
    }
    int32_t v[2] = {0, 0};
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
        const std::string& p = parts[i];
        // At most four digits are let through, so atoi cannot overflow, and signs or blanks are
        // refused before it would accept them.
        if (p.empty() || p.size() > 4 || p.find_first_not_of("0123456789") != std::string::npos) {
            why = "malformed GPIB address \"" + p + "\"";
            return -1;
        }
        v[i - 1] = std::atoi(p.c_str());
        if (v[i - 1] > iAddrMax) {
            why = "address " + p + " is over " + std::to_string(iAddrMax);
            return -1;
        }
    }
    // The number of parts decides, not the value: GPIB::5::0::INSTR has a secondary address of 0,
    // while GPIB::5::INSTR has none.
    a = parts.size() == 4 ? sim_addr(v[0], v[1]) : sim_addr(v[0]);
    return 1;
}

bool read_file(const std::string& path, std::string& out, std::string& why) {
    // A device or a pipe named as a file could block the loader or never end.
    std::error_code ec;
    // The error_code forms do not throw, so a path that cannot be examined ends as an ordinary
    // message.
    if (!std::filesystem::is_regular_file(path, ec)) {
        why = std::filesystem::exists(path, ec) ? "not a regular file" : "cannot open the file";
        return false;
    }
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        why = "cannot open the file";
        return false;
    }
    // Read at most one byte past the limit: enough to refuse it.
    out.assign(cbFileMax + 1, '\0');
    f.read(&out[0], static_cast<std::streamsize>(out.size()));
    // A file shorter than the buffer sets the stream's fail and end flags, which is the normal
    // case here; gcount tells how much arrived. The test below therefore uses bad() and not
    // fail().
    out.resize(static_cast<std::size_t>(f.gcount()));
    if (f.bad()) {
        why = "cannot read the file";
        return false;
    }
    return true;
}

// a/b.yaml gives a, and b.yaml gives a dot. For /b.yaml the result is empty, which is still right
// once load_into puts a slash and the relative name after it.
std::string dir_of(const std::string& path) {
    const std::size_t s = path.find_last_of('/');
    return s == std::string::npos ? std::string(".") : path.substr(0, s);
}

void load_into(const std::string& text, const std::string& name, const std::string& dir, sf_bench& out) {
    std::size_t cbExpanded = 0;
    reader rd{name, dir, &out.aNotice, &cbExpanded};
    reader::device_map devs;
    const YAML::Node root = rd.top(text, devs, nullptr);
    // The cache is keyed by the path as it is put together, so a file named by ten resources is
    // read once and its devices are shared among them. Two spellings of one path count as two
    // files.
    std::map<std::string, reader::device_map> other;  // files named by filename
    const YAML::Node res = root["resources"];
    // A file with devices alone is valid and gives a bench without instruments. Its devices have
    // been checked by then.
    if (!res || res.IsNull()) return;
    rd.want_map(res, "resources");
    rd.check_unique(res, "resources");
    for (const auto& kv : res) {
        const std::string rname = kv.first.Scalar();
        const std::string key = "resources." + rname;
        sim_addr a;
        std::string why;
        const int kind = gpib_resource(rname, a, why);
        if (kind < 0) rd.fail(kv.first, key, why);
        // The entry is left before its mapping is looked at, so a serial or network instrument may
        // carry keys this loader does not know.
        if (kind == 0) {
            rd.notice(kv.first, key, "not a GPIB instrument; skipped");
            continue;
        }
        const YAML::Node r = kv.second;
        rd.want_map(r, key);
        rd.check_keys(r, key, {"device", "filename", "bundled", "gpib"});
        // A bundled key set to false changes nothing and is accepted.
        if (r["bundled"] && rd.boolean(r["bundled"], key + ".bundled"))
            rd.fail(r["bundled"], key + ".bundled",
                    "bundled files belong to another simulator and none ship here; give filename instead");
        if (!r["device"]) rd.fail(r, key, "a resource needs device");
        const std::string dname = rd.text(r["device"], key + ".device");
        std::shared_ptr<sf_device> pDev;
        if (const YAML::Node fn = r["filename"]) {
            const std::string rel = rd.text(fn, key + ".filename");
            // A relative name starts from the directory of the file that contains it, not from the
            // process's working directory.
            const std::string path = !rel.empty() && rel[0] == '/' ? rel : dir + "/" + rel;
            auto it = other.find(path);
            if (it == other.end()) {
                std::string t;
                if (!read_file(path, t, why)) rd.fail(fn, key + ".filename", path + ": " + why);
                // The new reader has its own name for error positions but shares the notice list
                // and the budget.
                reader sub{path, dir_of(path), &out.aNotice, &cbExpanded};
                reader::device_map m;
                sub.top(t, m, &fn);
                it = other.emplace(path, std::move(m)).first;
            }
            const auto d = it->second.find(dname);
            if (d == it->second.end())
                rd.fail(r["device"], key + ".device", "no device \"" + dname + "\" in " + path);
            pDev = d->second;
        } else {
            const auto d = devs.find(dname);
            if (d == devs.end()) rd.fail(r["device"], key + ".device", "no device \"" + dname + "\" in this file");
            pDev = d->second;
        }
        // Entries are added one at a time and tested before each, so testing for equality is
        // enough.
        if (out.aRes.size() == cDevicesPerBoardMax)
            rd.fail(kv.first, key, "more than " + std::to_string(cDevicesPerBoardMax) + " devices on one board");
        for (const sf_resource& o : out.aRes) {
            if (o.addr.iPa != a.iPa) continue;
            // A device without a secondary address takes the whole primary address. 5 clashes with
            // 5 and with 5/1, while 5/1 and 5/2 can stand side by side.
            if (!o.addr.fSa || !a.fSa || o.addr.iSa == a.iSa)
                rd.fail(kv.first, key, "the address is taken by " + o.sName);
        }
        sf_resource sr;
        sr.sName = rname;
        sr.addr = a;
        // A copy, so that the resource's own gpib section below changes this instrument and not
        // others that use the same device.
        sr.gpib = pDev->gpib;
        if (r["gpib"]) rd.gpib_section(r["gpib"], key + ".gpib", *pDev, sr.gpib);
        sr.pDev = pDev;
        out.aRes.push_back(sr);
    }
}
}  // namespace

bool sf_load_text(const std::string& text, const std::string& name, const std::string& dir, sf_bench& out,
                  std::string& err) {
    // Cleared at the start and again after a failure, so a caller never sees resources from an
    // earlier load or half of this one. Notices gathered before an error are dropped with the
    // rest.
    out = sf_bench();
    try {
        load_into(text, name, dir, out);
        return true;
    } catch (const load_error& e) {
        err = e.sWhere + ": " + (e.sKey.empty() ? std::string() : e.sKey + ": ") + e.sWhy;
    } catch (const YAML::Exception& e) {
        // Takes yaml-cpp errors raised while the nodes are being read. It must stand before the
        // std::exception handler, which would match them too and lose their position.
        err = where_of(name, e.mark) + ": YAML: " + e.msg;
    } catch (const std::exception& e) {
        err = name + ": " + e.what();
    }
    out = sf_bench();
    return false;
}

// A read failure has no line or key, so the message is just the path and the reason. The path's
// directory is passed on as the base for relative filename entries.
bool sf_load_file(const std::string& path, sf_bench& out, std::string& err) {
    std::string text, why;
    if (!read_file(path, text, why)) {
        out = sf_bench();
        err = path + ": " + why;
        return false;
    }
    return sf_load_text(text, path, dir_of(path), out, err);
}

namespace {
// Advances the caller's state and returns a number from 0 up to but not including 1. The shift
// leaves 53 bits, as many as a double holds exactly, and the divisor is 2 to the 53rd.
double uniform(uint64_t& s) {
    // splitmix64: the same sequence on every machine.
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) / 9007199254740992.0;
}
}  // namespace

namespace {
// The response's parts in order; lit renders each literal part.
template <class literal>
bool render_parts(const sf_response& r, uint64_t& rnd, std::string& out, literal lit) {
    // Appends the parts to out and returns false for a broken response, a value that cannot be
    // formatted or a result over cbResponseMax. After a false, out may hold the beginning of the
    // text and must not be used.
    out.clear();
    if (r.fBroken) return false;
    // Counts literal parts alone, so the number given to lit is an index into a list such as
    // aGetLit and not into aPart.
    std::size_t iLit = 0;
    for (const sf_part& p : r.aPart) {
        if (!p.fRandom) {
            if (!lit(p, iLit++, out)) return false;
        } else {
            for (int32_t i = 0; i < p.cValues; ++i) {
                if (i) out += ", ";
                std::string s, why;
                // The draw u is scaled to lo + (hi - lo) * u: for bounds 2 and 6 a draw of 0.25
                // gives 3. The state advances once per value, so the same starting state gives the
                // same response.
                if (!fmt_apply(fmt_value::of_float(p.lo + (p.hi - p.lo) * uniform(rnd)), p.fs, s, why)) return false;
                out += s;
                // Tested after each value because a short directive can ask for many; waiting for
                // the end of the part would let the text grow far past the limit first.
                if (out.size() > cbResponseMax) return false;
            }
        }
        if (out.size() > cbResponseMax) return false;
    }
    return true;
}
}  // namespace

// Literals are copied as they stand, so braces other than a RANDOM directive's reach the reader as
// ordinary characters.
bool sf_render(const sf_response& r, uint64_t& rnd, std::string& out) {
    return render_parts(r, rnd, out, [](const sf_part& p, std::size_t, std::string& o) {
        o += p.sText;
        return true;
    });
}

bool sf_render_getter(const sf_property& p, const fmt_value& v, const std::string& chId, uint64_t& rnd,
                      std::string& out) {
    std::string why;
    // A getter without random parts leaves rnd alone, so asking for it does not shift the values
    // that other responses draw later.
    if (!p.fGetRandom) return p.getR.render(v, chId, out, why);
    return render_parts(p.getRandom, rnd, out, [&](const sf_part&, std::size_t i, std::string& o) {
        std::string s;
        // The part's own text is ignored in favour of its compiled form, which fills in the value
        // and the channel. An index past the compiled list is a failed render, not a read beyond
        // its end.
        if (i >= p.aGetLit.size() || !p.aGetLit[i].render(v, chId, s, why)) return false;
        o += s;
        return true;
    });
}

// Formats with an empty specification, which is the value's plain text form. The reason for a
// failure is not passed on.
std::string sf_text_of(const fmt_value& v) {
    std::string s, why;
    fmt_apply(v, fmt_spec(), s, why);
    return s;
}
