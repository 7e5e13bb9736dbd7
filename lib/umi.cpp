// Placeholder until the message layer lands: just enough to link.
#include "umi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

std::ostream& operator<<(std::ostream& os, const uc& r) { return os << std::hex << "type=" << r.eType(); }
std::ostream& operator<<(std::ostream& os, const time_val& t) {
    return os << std::dec << t.seconds << ':' << t.nanoseconds;
}

uc_buf::uc_buf() : uc(0, kSize) { std::memset(body, kFill, sizeof body); }

void gu_assert_fail(const char* text, const char* module, int line) {
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", text, module, line);
    std::abort();
}

wire_stream& iface_desc::decode(wire_stream& ws, const uc&, uc_buf&) const { return ws; }
wire_stream& iface_desc::encode(wire_stream& ws, const uc&) const { return ws; }
iface_desc::~iface_desc() = default;
