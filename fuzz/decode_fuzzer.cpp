// Fuzzes the descriptors' decode: arbitrary type codes and bytes into a uc_buf.
//
// Input: byte 0 picks the descriptor (base, gco, gti, gdi), byte 1 is the
// header's type code (signed, so negative codes occur), the rest is the
// byte stream. Checks: nothing is written past the record's size, a
// rejected code leaves the destination alone, and whatever decodes
// re-encodes to exactly the bytes that were read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <streambuf>
#include <string>

#include "umigen.h"

namespace {

class byte_source : public std::streambuf {
public:
    byte_source(const uint8_t* p, std::size_t n) {
        char* c = const_cast<char*>(reinterpret_cast<const char*>(p));
        setg(c, c, c + n);
    }
    std::size_t consumed() const { return static_cast<std::size_t>(gptr() - eback()); }
};

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "decode fuzzer: %s\n", what);
    std::abort();
}

bool failed_with(const gu_stat& s, const char* text, int32_t number) {
    return s.kind == gu_stat::kFail && s.text && std::strcmp(s.text, text) == 0 && s.number == number;
}

bool untouched_from(const uc_buf& b, std::size_t from) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&b);
    for (std::size_t i = from; i < sizeof b; ++i)
        if (p[i] != uc_buf::kFill) return false;
    return true;
}

std::string encoded(const iface_desc& desc, const uc& r, gu_stat& st) {
    std::stringbuf sb;
    wire_stream ws(&sb);
    desc.encode(ws, r);
    st = ws;
    return sb.str();
}

struct desc_case {
    const iface_desc* desc;
    unsigned iface;  // 0 for the base descriptor
    int32_t reject;  // the number of the decode failure
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const iface_desc base("", "base");
    static const gco co;
    static const gti ti;
    static const gdi di;
    static const desc_case cases[] = {{&base, 0, 127}, {&co, uc_if_gco, 1298}, {&ti, uc_if_gti, 1363},
                                      {&di, uc_if_gdi, 1417}};
    if (size < 2) return 0;
    const desc_case& c = cases[data[0] % 4];
    const int32_t code = static_cast<int8_t>(data[1]);
    const uint8_t* in = data + 2;
    const std::size_t n = size - 2;

    byte_source src(in, n);
    wire_stream ws(&src);
    uc_buf dest;
    const uc_buf before = dest;
    c.desc->decode(ws, uc(code, 0), dest);
    const std::size_t read = src.consumed();

    const uc_type_info* info = uc_info(code);
    const bool base_code = code >= 0 && code <= 2;
    const bool accepted = c.iface ? info && (info->ifaces & c.iface) : base_code;
    if (!accepted) {
        check(failed_with(ws, c.iface ? "umigen" : "umi", c.reject), "a rejected code sets the descriptor's failure");
        check(read == 0, "a rejected code reads nothing");
        check(std::memcmp(&dest, &before, sizeof dest) == 0, "a rejected code leaves the destination alone");
        return 0;
    }

    if (!c.iface) {
        // The base reads the type byte itself and changes nothing else.
        check(read == (n ? 1u : 0u), "the base decode reads one byte");
        check(dest._size == uc_buf::kSize && untouched_from(dest, sizeof(uc)), "the base decode keeps the body");
        if (!n) {
            check(failed_with(ws, "wire", 55), "an empty stream fails the base decode");
            return 0;
        }
        check(ws.good() && dest.eType() == in[0], "the base decode stores the type byte");
        gu_stat st;
        const std::string out = encoded(base, dest, st);
        if (in[0] <= 2)
            check(st.good() && out == std::string(1, static_cast<char>(in[0])), "a base code re-encodes");
        else
            check(failed_with(st, "umi", 139) && out.empty(), "a code above 2 does not encode on the base");
        return 0;
    }

    check(dest._size == info->size && dest.eType() == code, "decode builds the record of the header's type");
    check(untouched_from(dest, info->size), "decode writes nothing past the record");
    if (!ws.good()) {
        check(failed_with(ws, "wire", 55), "a short stream fails with the wire check");
        check(read == n && n < info->wire - 1, "a failed decode ran out of bytes");
        return 0;
    }
    check(read == info->wire - 1, "decode reads the type's wire length");
    gu_stat st;
    const std::string out = encoded(*c.desc, dest, st);
    const std::string want = std::string(1, static_cast<char>(code)) + std::string(reinterpret_cast<const char*>(in), read);
    check(st.good() && out == want, "a decoded record re-encodes to the bytes read");
    return 0;
}
