// Python's format-specification mini-language for the types instrument files
// use, printing exactly what Python prints, and the lenient reading of
// queries back through the same patterns.
#include "sim_format.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// A specification text is parsed into an fmt_spec, checked against the kind of the value, and
// applied by building sign and digits apart and then padding them to the width. A pattern is
// compiled once into literal, value and channel pieces. Rendering prints the pieces in order, and
// matching walks the same pieces recursively over a query to read the value back. Parsing,
// applying, compiling and rendering return false with a reason in why, while a failed match gives
// none.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_align(char c) { return c == '<' || c == '>' || c == '^' || c == '='; }

// printf of one double with a precision, into a string of any length.
std::string printf_double(const char* szFmt, int32_t prec, double v) {
    char sz[64];
    const int n = std::snprintf(sz, sizeof sz, szFmt, static_cast<int>(prec), v);
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < sizeof sz) return std::string(sz, static_cast<std::size_t>(n));
    // snprintf returned the full length although it cut the text, so a second run with room for
    // the terminator gets it all. A value like 1e300 in fixed point needs this.
    std::string s(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(&s[0], s.size(), szFmt, static_cast<int>(prec), v);
    s.resize(static_cast<std::size_t>(n));
    return s;
}

// The decimal exponent of v rounded to cDigits significant digits.
int32_t exponent_of(double v, int32_t cDigits) {
    // Printing applies the rounding before the exponent is read: 9.99 to two digits is "1.0e+01",
    // so the result is 1 where a logarithm would give 0.
    const std::string s = printf_double("%.*e", cDigits - 1, v);
    const std::size_t e = s.find('e');
    return e == std::string::npos ? 0 : std::atoi(s.c_str() + e + 1);
}

void strip_zeros(std::string& s) {
    // Trailing zeros of the fraction go, and the point with them if bare.
    const std::size_t e = s.find_first_of("eE");
    // The exponent is set aside so that its zeros survive: "1.500e+20" becomes "1.5e+20". Without
    // a point nothing is stripped, so "100" stays.
    std::string tail = e == std::string::npos ? std::string() : s.substr(e);
    std::string head = e == std::string::npos ? s : s.substr(0, e);
    if (head.find('.') != std::string::npos) {
        while (!head.empty() && head.back() == '0') head.pop_back();
        if (!head.empty() && head.back() == '.') head.pop_back();
    }
    s = head + tail;
}

// Python's repr of a finite non-negative double: the shortest digits that
// read back as the same value, fixed point between 1e-4 and 1e16.
std::string repr_of(double v) {
    int32_t p = 1;
    // Seventeen significant digits identify every double, so the loop needs no test for the last
    // step.
    for (; p < 17; ++p) {
        const std::string s = printf_double("%.*e", p - 1, v);
        if (std::strtod(s.c_str(), nullptr) == v) break;
    }
    const int32_t exp = exponent_of(v, p);
    if (exp < -4 || exp >= 16) {
        std::string s = printf_double("%.*e", p - 1, v);
        strip_zeros(s);
        return s;
    }
    // p digits with the first at 10^exp leave p - 1 - exp past the point. 1234.5 has p = 5 and exp
    // = 3, so one. 1e15 would give a negative count, is printed with none, and gets ".0" below.
    const int32_t cFrac = p - 1 - exp > 0 ? p - 1 - exp : 0;
    std::string s = printf_double("%.*f", cFrac, v);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

// A float with a precision and no type: like 'g', but a fixed-point result
// keeps one digit past the point, and scientific starts at exp >= p - 1.
std::string general_no_type(double v, int32_t prec) {
    const int32_t p = prec < 1 ? 1 : prec;
    const int32_t exp = exponent_of(v, p);
    std::string s;
    // 123.0 with precision 3 has exp 2, equal to p - 1, and prints "1.23e+02". With precision 4 it
    // takes the fixed-point path and ends as "123.0".
    if (exp < -4 || exp >= p - 1) {
        s = printf_double("%.*e", p - 1, v);
        strip_zeros(s);
        return s;
    }
    s = printf_double("%.*f", p - 1 - exp, v);
    strip_zeros(s);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

// The digits of a float (its magnitude) for a format; the sign is added later.
std::string float_body(double a, const fmt_spec& sp) {
    // NaN and infinity are handled first, so precision and the alternate form do not affect them.
    if (std::isnan(a)) return sp.chType == 'E' ? "NAN" : "nan";
    if (std::isinf(a)) return sp.chType == 'E' ? "INF" : "inf";
    const int32_t prec = sp.cPrec < 0 ? 6 : sp.cPrec;
    switch (sp.chType) {
    case 'f':
        return printf_double(sp.fAlt ? "%#.*f" : "%.*f", prec, a);
    case 'e':
        return printf_double(sp.fAlt ? "%#.*e" : "%.*e", prec, a);
    case 'E':
        return printf_double(sp.fAlt ? "%#.*E" : "%.*E", prec, a);
    case 'g':
        return printf_double(sp.fAlt ? "%#.*g" : "%.*g", prec, a);
    default:
        // A missing precision is not 6 here: without a type it asks for the shortest text that
        // reads back as the same value.
        return sp.cPrec < 0 ? repr_of(a) : general_no_type(a, sp.cPrec);
    }
}

std::string int_body(uint64_t a, const fmt_spec& sp) {
    char sz[32];
    std::snprintf(sz, sizeof sz, sp.chType == 'x' ? "%llx" : "%llu", static_cast<unsigned long long>(a));
    return sz;
}

// Pads sign + prefix + body to the width as the alignment says.
std::string pad(const std::string& sign, const std::string& body, const fmt_spec& sp, char chDefault) {
    char chAlign = sp.chAlign;
    // The zero flag means padding after the sign, but not for strings, whose default alignment is
    // '<'. An explicit alignment wins over both.
    if (!chAlign && sp.fZero && chDefault != '<') chAlign = '=';
    if (!chAlign) chAlign = chDefault;
    const char chFill = sp.chFill;
    const std::size_t len = sign.size() + body.size();
    const std::size_t width = sp.cWidth < 0 ? 0 : static_cast<std::size_t>(sp.cWidth);
    if (len >= width) return sign + body;
    const std::size_t n = width - len;
    switch (chAlign) {
    case '<':
        return sign + body + std::string(n, chFill);
    case '^':
        // With an odd number of fill characters the extra one goes to the right: three become one
        // and two.
        return std::string(n / 2, chFill) + sign + body + std::string(n - n / 2, chFill);
    case '=':
        // Fill goes between sign and digits: -3.14 with "08.2f" gives "-0003.14".
        return sign + std::string(n, chFill) + body;
    default:
        return std::string(n, chFill) + sign + body;
    }
}
}  // namespace

// The parts are read in one fixed order: fill and alignment, sign, '#', '0', width, precision,
// type. What is left over, or out of order, ends as an error.
bool fmt_parse_spec(const std::string& t, fmt_spec& sp, std::string& why) {
    sp = fmt_spec();
    std::size_t i = 0;
    // The second character is tested first, so that an alignment character can itself be the fill,
    // as in "<>8".
    if (t.size() >= 2 && is_align(t[1])) {
        sp.chFill = t[0];
        sp.chAlign = t[1];
        i = 2;
    } else if (!t.empty() && is_align(t[0])) {
        sp.chAlign = t[0];
        i = 1;
    }
    if (i < t.size() && (t[i] == '+' || t[i] == '-' || t[i] == ' ')) sp.chSign = t[i++];
    if (i < t.size() && t[i] == '#') {
        sp.fAlt = true;
        ++i;
    }
    if (i < t.size() && t[i] == '0') {
        // A fill was given exactly when t[1] is an alignment character. "*<05" keeps '*', while
        // "<05" and "+#05" take '0'.
        sp.fZero = true;
        // '0' pads with zeros unless a fill character is given.
        if (i < 2 || !is_align(t[1])) sp.chFill = '0';
        ++i;
    }
    auto number = [&](int32_t& out) {
        out = 0;
        while (i < t.size() && is_digit(t[i])) {
            out = out * 10 + (t[i++] - '0');
            // The limit is checked after each digit, so a long run of digits stops early.
            if (out > cFmtFieldMax) return false;
        }
        return true;
    };
    // A leading zero was already taken as the flag, so "010" is the flag and width 10.
    if (i < t.size() && is_digit(t[i]) && !number(sp.cWidth)) {
        why = "width over " + std::to_string(cFmtFieldMax);
        return false;
    }
    if (i < t.size() && (t[i] == ',' || t[i] == '_')) {
        why = "digit grouping ('" + std::string(1, t[i]) + "') is not supported";
        return false;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (i >= t.size() || !is_digit(t[i])) {
            why = "format specifier missing precision";
            return false;
        }
        if (!number(sp.cPrec)) {
            why = "precision over " + std::to_string(cFmtFieldMax);
            return false;
        }
    }
    if (i < t.size()) {
        const char c = t[i++];
        if (std::strchr("dxfeEgs", c) == nullptr) {
            why = "unknown format code '" + std::string(1, c) + "' (supported: d x f e E g s)";
            return false;
        }
        sp.chType = c;
    }
    if (i != t.size()) {
        why = "invalid format specifier '" + t + "'";
        return false;
    }
    // These checks need the type alone. Without a type the answer depends on the value, and
    // fmt_accepts decides it later.
    if ((sp.chType == 'd' || sp.chType == 'x') && sp.cPrec >= 0) {
        why = "precision not allowed in integer format specifier";
        return false;
    }
    if (sp.chType == 's') {
        if (sp.chSign) {
            why = "sign not allowed in string format specifier";
            return false;
        }
        if (sp.chAlign == '=') {
            why = "'=' alignment not allowed in string format specifier";
            return false;
        }
    }
    return true;
}

bool fmt_accepts(const fmt_spec& sp, fmt_value::kind k, std::string& why) {
    const char t = sp.chType;
    bool ok = true;
    if (k == fmt_value::kStr) {
        ok = t == 0 || t == 's';
        if (ok && sp.chSign) {
            why = "sign not allowed in string format specifier";
            return false;
        }
        if (ok && (sp.chAlign == '=' || (sp.fAlt))) {
            why = sp.fAlt ? "alternate form (#) not allowed in string format specifier"
                          : "'=' alignment not allowed in string format specifier";
            return false;
        }
    } else if (k == fmt_value::kFloat) {
        ok = t != 'd' && t != 'x' && t != 's';
    } else {
        // Integers also accept the float types, and fmt_apply converts them. Without a type they
        // print as with 'd', so a precision is refused.
        ok = t != 's';
        if (ok && t == 0 && sp.cPrec >= 0) {
            why = "precision not allowed in integer format specifier";
            return false;
        }
    }
    if (!ok) {
        // The names are indexed by the kind, so their order must follow the enum. The type is not
        // 0 here, since each kind accepts a missing type.
        static const char* const aszKind[] = {"int", "float", "str"};
        why = "unknown format code '" + std::string(1, t) + "' for object of type '" + aszKind[k] + "'";
    }
    return ok;
}

bool fmt_apply(const fmt_value& v, const fmt_spec& sp, std::string& out, std::string& why) {
    // This check comes first, so out is left unchanged when the specification does not fit.
    if (!fmt_accepts(sp, v.eKind, why)) return false;
    if (v.eKind == fmt_value::kStr) {
        std::string body = v.s;
        // For a string the precision is a maximum length, applied before padding: "hello" with
        // "8.3" becomes "hel" and five spaces.
        if (sp.cPrec >= 0 && body.size() > static_cast<std::size_t>(sp.cPrec))
            body.resize(static_cast<std::size_t>(sp.cPrec));
        out = pad(std::string(), body, sp, '<');
        return true;
    }
    // The test for a non-zero type is needed because strchr finds the terminator when asked for 0,
    // which would print plain integers as floats.
    const bool fFloat = v.eKind == fmt_value::kFloat || (sp.chType && std::strchr("feEg", sp.chType));
    std::string sign, body;
    if (fFloat) {
        const double d = v.eKind == fmt_value::kFloat ? v.f : static_cast<double>(v.i);
        // NaN prints without its sign bit, as in Python.
        const bool fNeg = !std::isnan(d) && std::signbit(d);
        // The digits come from the magnitude and the sign is kept apart, so pad can put fill
        // between them. The sign bit decides and not a comparison, so -0.0 keeps its minus.
        body = float_body(std::fabs(d), sp);
        if (fNeg) sign = "-";
    } else {
        const bool fNeg = v.i < 0;
        // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude
        // does not fit the signed type.
        const uint64_t a = fNeg ? 0 - static_cast<uint64_t>(v.i) : static_cast<uint64_t>(v.i);
        body = int_body(a, sp);
        if (fNeg) sign = "-";
        // The prefix travels with the sign so that zeros land behind it: 255 with "#06x" gives
        // "0x00ff".
        if (sp.chType == 'x' && sp.fAlt) sign += "0x";
    }
    if (sign.empty() || sign[0] != '-') {
        // The plus goes in front of a prefix already there, as in "+0xff".
        if (sp.chSign == '+') sign.insert(0, "+");
        else if (sp.chSign == ' ') sign.insert(0, " ");
    }
    out = pad(sign, body, sp, '>');
    return true;
}

// ---- patterns ---------------------------------------------------------------

bool fmt_pattern::compile(const std::string& t, std::string& why) {
    // After a false return the pieces are incomplete, so the pattern must not be used.
    aPiece.clear();
    std::string lit;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '}') {
            // Doubled braces stand for one brace and join the running literal, so two text pieces
            // are never adjacent.
            if (i + 1 < t.size() && t[i + 1] == '}') {
                lit += '}';
                ++i;
                continue;
            }
            why = "single '}' encountered in format string";
            return false;
        }
        if (c != '{') {
            lit += c;
            continue;
        }
        if (i + 1 < t.size() && t[i + 1] == '{') {
            lit += '{';
            ++i;
            continue;
        }
        const std::size_t close = t.find('}', i + 1);
        if (close == std::string::npos) {
            why = "single '{' encountered in format string";
            return false;
        }
        const std::string field = t.substr(i + 1, close - i - 1);
        // The field ends at the first '}', so "{:{w}}" yields ":{w" and is caught by its inner
        // brace.
        if (field.find('{') != std::string::npos) {
            why = "nested fields ('{' inside a field) are not supported";
            return false;
        }
        const std::size_t colon = field.find(':');
        const std::string name = field.substr(0, colon);
        fmt_piece p;
        if (name.empty() || name == "0") {
            p.eKind = fmt_piece::kValue;
        } else if (name == "ch_id") {
            p.eKind = fmt_piece::kChannel;
        } else {
            why = "unknown field name '" + name + "' (use {}, {0} or {ch_id})";
            return false;
        }
        if (name.find('!') != std::string::npos) {
            why = "conversions (!r, !s) are not supported";
            return false;
        }
        if (colon != std::string::npos && !fmt_parse_spec(field.substr(colon + 1), p.fs, why)) return false;
        // The literal before the field is stored first to keep the order: "VOLT {:.2f};" becomes
        // "VOLT ", a value and ";".
        if (!lit.empty()) {
            fmt_piece l;
            l.sText = lit;
            aPiece.push_back(l);
            lit.clear();
        }
        aPiece.push_back(p);
        // The loop's own step then moves past the closing brace.
        i = close;
    }
    if (!lit.empty()) {
        fmt_piece l;
        l.sText = lit;
        aPiece.push_back(l);
    }
    return true;
}

bool fmt_pattern::render(const fmt_value& v, const std::string& chId, std::string& out, std::string& why) const {
    out.clear();
    for (const fmt_piece& p : aPiece) {
        std::string s;
        if (p.eKind == fmt_piece::kText) {
            // A channel id is formatted as a string with the specification of its own field. Each
            // value field prints the same v.
            s = p.sText;
        } else if (!fmt_apply(p.eKind == fmt_piece::kValue ? v : fmt_value::of_str(chId), p.fs, s, why)) {
            return false;
        }
        out += s;
    }
    return true;
}

int fmt_pattern::value_fields() const {
    int n = 0;
    for (const fmt_piece& p : aPiece) n += p.eKind == fmt_piece::kValue;
    return n;
}

bool fmt_pattern::has_channel() const {
    for (const fmt_piece& p : aPiece)
        if (p.eKind == fmt_piece::kChannel) return true;
    return false;
}

bool fmt_pattern::match(const std::string& q, const std::string& chId, fmt_value& value) const {
    value = fmt_value();
    // The value is to be used only when this returns true.
    return match_from(0, chId, q, 0, value);
}

namespace {
// The longest number of a kind at q[at..]; 0 when there is none.
std::size_t number_at(const std::string& q, std::size_t at, char chType) {
    std::size_t i = at;
    if (i < q.size() && (q[i] == '+' || q[i] == '-')) ++i;
    const std::size_t digits0 = i;
    if (chType == 'd') {
        while (i < q.size() && is_digit(q[i])) ++i;
        // A sign with no digit after it is no number, here as in the other branches.
        return i > digits0 ? i - at : 0;
    }
    if (chType == 'x') {
        if (i + 1 < q.size() && q[i] == '0' && (q[i + 1] == 'x' || q[i + 1] == 'X')) i += 2;
        const std::size_t h0 = i;
        while (i < q.size() && std::strchr("0123456789abcdefABCDEF", q[i]) && q[i]) ++i;
        return i > h0 ? i - at : 0;
    }
    // A decimal number, or inf / nan in any case.
    for (const char* sz : {"inf", "nan"}) {
        // Setting bit 0x20 turns an ASCII capital into its small letter, so "INF" and "NaN" match
        // too.
        std::size_t k = 0;
        while (k < 3 && i + k < q.size() && (q[i + k] | 0x20) == sz[k]) ++k;
        if (k == 3) return i + 3 - at;
    }
    std::size_t cMant = 0;
    while (i < q.size() && is_digit(q[i])) ++i, ++cMant;
    if (i < q.size() && q[i] == '.') {
        ++i;
        while (i < q.size() && is_digit(q[i])) ++i, ++cMant;
    }
    // One digit on either side of the point is enough: "5." and ".5" are numbers, "." is not.
    if (cMant == 0) return 0;
    if (i < q.size() && (q[i] == 'e' || q[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < q.size() && (q[j] == '+' || q[j] == '-')) ++j;
        const std::size_t e0 = j;
        while (j < q.size() && is_digit(q[j])) ++j;
        // The exponent counts only if it has digits. For "1.5eV" the length is 3, and "eV" is left
        // for the rest of the pattern.
        if (j > e0) i = j;
    }
    return i - at;
}
}  // namespace

bool fmt_pattern::match_from(std::size_t iPiece, const std::string& ch, const std::string& q, std::size_t at,
                             fmt_value& value) const {
    // The pieces must use up the whole query; trailing text is a mismatch.
    if (iPiece == aPiece.size()) return at == q.size();
    const fmt_piece& p = aPiece[iPiece];
    if (p.eKind == fmt_piece::kText) {
        // at stays within q.size(), because it advances by matched lengths alone; compare would
        // throw beyond the end.
        if (q.compare(at, p.sText.size(), p.sText) != 0) return false;
        return match_from(iPiece + 1, ch, q, at + p.sText.size(), value);
    }
    if (p.eKind == fmt_piece::kChannel) {
        // The id is compared as it stands, without the width or fill of its field.
        if (q.compare(at, ch.size(), ch) != 0) return false;
        return match_from(iPiece + 1, ch, q, at + ch.size(), value);
    }
    const char t = p.fs.chType;
    if (t == 0 || t == 's') {
        // Any non-empty text: the longest that lets the rest match.
        for (std::size_t end = q.size(); end > at; --end) {
            if (match_from(iPiece + 1, ch, q, end, value)) {
                value = fmt_value::of_str(q.substr(at, end - at));
                return true;
            }
        }
        return false;
    }
    // Leniency about width: a number may come after padding spaces.
    std::size_t i = at;
    while (i < q.size() && q[i] == ' ') ++i;
    const std::size_t n = number_at(q, i, t);
    // A number is tried at its full length only, so "{:d}5" does not match "125". The rest is
    // matched before value is set, so with several value fields the first one's value remains.
    if (n == 0 || !match_from(iPiece + 1, ch, q, i + n, value)) return false;
    const std::string tok = q.substr(i, n);
    errno = 0;
    if (t == 'd' || t == 'x') {
        const long long v = std::strtoll(tok.c_str(), nullptr, t == 'x' ? 16 : 10);
        // An integer too large for long long counts as no match, so the caller goes on to other
        // patterns.
        if (errno == ERANGE) return false;
        value = fmt_value::of_int(v);
    } else {
        value = fmt_value::of_float(std::strtod(tok.c_str(), nullptr));
    }
    return true;
}
