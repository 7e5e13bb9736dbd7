// Helpers of the message tests: byte sources, encoded bytes, printed text.
#ifndef GU_TESTS_MSG_UTIL_H
#define GU_TESTS_MSG_UTIL_H

#include <cstdint>
#include <cstring>
#include <new>
#include <ostream>
#include <regex>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "umigen.h"

using bytes = std::vector<uint8_t>;

// Reads a fixed run of bytes and counts how many were taken.
class byte_source : public std::streambuf {
public:
    explicit byte_source(const bytes& b) : data_(b) {
        char* p = reinterpret_cast<char*>(data_.data());
        setg(p, p, p + data_.size());
    }
    std::size_t consumed() const { return static_cast<std::size_t>(gptr() - eback()); }

private:
    bytes data_;
};

inline bytes bytes_of(const std::string& s) { return bytes(s.begin(), s.end()); }

// The byte form that desc writes for r, and the stream's status afterwards.
inline bytes encoded(const iface_desc& desc, const uc& r, gu_stat* st = nullptr) {
    std::stringbuf sb;
    wire_stream ws(&sb);
    desc.encode(ws, r);
    if (st) *st = ws;
    return bytes_of(sb.str());
}

template <class T>
std::string printed(const T& r) {
    std::ostringstream os;
    os << r;
    return os.str();
}

inline std::string hex_of(const bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        if (!s.empty()) s += ' ';
        s += digits[v >> 4];
        s += digits[v & 0xf];
    }
    return s;
}

// Word i of a record, counting the header's two words.
inline uint32_t word(const uc& r, std::size_t i) {
    uint32_t w;
    std::memcpy(&w, reinterpret_cast<const char*>(&r) + 4 * i, sizeof w);
    return w;
}
inline void set_word(uc& r, std::size_t i, uint32_t w) {
    std::memcpy(reinterpret_cast<char*>(&r) + 4 * i, &w, sizeof w);
}

inline bool same_bytes(const uc_buf& a, const uc_buf& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A death test's pattern matching text literally.
inline std::string literal(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)");
}

// The catalog's types as umigen.def lists them, with typed construction in a
// uc_buf and the typed printer; expectations come from the tests' own tables.
struct def_type {
    int32_t code;
    const char* name;
    uc& (*make)(uc_buf& storage, int32_t code, uint32_t size);
    std::ostream& (*print)(std::ostream& os, const uc& r);
};

inline const std::vector<def_type>& def_types() {
    static const std::vector<def_type> types = {
#define UC_OPT(name)
#define UC_MSG(code, name, base, ifaces)                                                   \
    {code, #name,                                                                          \
     [](uc_buf& b, int32_t c, uint32_t size) -> uc& { return *new (&b) name(c, size); }, \
     [](std::ostream& os, const uc& r) -> std::ostream& { return os << static_cast<const name&>(r); }},
#define UC_FIELD(kind, width, name)
#define UC_ARRAY(kind, width, name, n)
#define UC_SUB(type, name)
#define UC_END(name)
#include "umigen.def"
    };
    return types;
}

inline const def_type* def_type_of(int32_t code) {
    for (const def_type& t : def_types())
        if (t.code == code) return &t;
    return nullptr;
}

// The descriptors, one of each; index by the uc_if_* bit.
inline const iface_desc& desc_of(unsigned iface) {
    static const gco g;
    static const gti t;
    static const gdi d;
    return iface == uc_if_gco ? static_cast<const iface_desc&>(g)
           : iface == uc_if_gti ? static_cast<const iface_desc&>(t)
                                : static_cast<const iface_desc&>(d);
}
constexpr unsigned kIfaces[] = {uc_if_gco, uc_if_gti, uc_if_gdi};
inline const char* iface_name(unsigned iface) { return desc_of(iface).name(); }

#endif
