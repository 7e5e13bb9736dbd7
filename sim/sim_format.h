// Python's format strings as instrument files use them: printing a value
// with a format such as "FREQ {:.2f}", and reading a value back out of a
// query that follows such a pattern.
#ifndef GU_SIM_FORMAT_H
#define GU_SIM_FORMAT_H

#include <cstdint>
#include <string>
#include <vector>

// A property value: an integer, a float or a text.
struct fmt_value {
    enum kind : uint8_t { kInt, kFloat, kStr };
    kind eKind = kStr;
    int64_t i = 0;
    double f = 0;
    std::string s;

    static fmt_value of_int(int64_t v) {
        fmt_value r;
        r.eKind = kInt;
        r.i = v;
        return r;
    }
    static fmt_value of_float(double v) {
        fmt_value r;
        r.eKind = kFloat;
        r.f = v;
        return r;
    }
    static fmt_value of_str(std::string v) {
        fmt_value r;
        r.eKind = kStr;
        r.s = std::move(v);
        return r;
    }
};

// One format specification, the text after ':' in a replacement field:
// [[fill]align][sign][#][0][width][.precision][type], type one of d x f e E g s
// or none.
struct fmt_spec {
    char chFill = ' ';
    char chAlign = 0;  // '<' '>' '^' '=', or 0 for the type's default
    char chSign = 0;   // '+' '-' ' ', or 0
    bool fAlt = false;
    bool fZero = false;
    int32_t cWidth = -1;
    int32_t cPrec = -1;
    char chType = 0;
};

// Widths and precisions past this are refused: nobody needs them, and they
// would let one field ask for gigabytes.
constexpr int32_t cFmtFieldMax = 1000;

// Parses a specification; false with the reason in why.
bool fmt_parse_spec(const std::string& text, fmt_spec& fs, std::string& why);
// Formats v as Python's format(v, fs) does; false with the reason when
// Python would refuse the pair (a float for 'd', a sign on a text...).
bool fmt_apply(const fmt_value& v, const fmt_spec& fs, std::string& out, std::string& why);
// Whether a format takes a value of this kind; why says what Python would say.
bool fmt_accepts(const fmt_spec& fs, fmt_value::kind k, std::string& why);

// A format string: literal text and replacement fields. A field is "{}",
// "{0}" or "{ch_id}" (the channel id), each with an optional ":format".
struct fmt_piece {
    enum kind : uint8_t { kText, kValue, kChannel };
    kind eKind = kText;
    std::string sText;  // kText: the literal text
    fmt_spec fs;
};

class fmt_pattern {
public:
    // Compiles text; false with the reason in why.
    bool compile(const std::string& text, std::string& why);

    // The text with every value field formatted from v and every channel
    // field from chId; false when a field refuses the value.
    bool render(const fmt_value& v, const std::string& chId, std::string& out, std::string& why) const;

    // Reads a query that follows the pattern: the literal text must match
    // exactly, the value field leniently (any width and precision; "{:d}" an
    // optionally signed integer, "{:x}" hexadecimal, the float types any
    // decimal number, "{}" and "{:s}" any non-empty text). On a match, value
    // holds the field's value: an int, a float, or the text as it came.
    // A channel field matches chId exactly.
    bool match(const std::string& query, const std::string& chId, fmt_value& value) const;

    int value_fields() const;
    bool has_channel() const;
    const std::vector<fmt_piece>& pieces() const { return aPiece; }

private:
    bool match_from(std::size_t iPiece, const std::string& chId, const std::string& q, std::size_t at,
                    fmt_value& value) const;

    std::vector<fmt_piece> aPiece;
};

#endif
