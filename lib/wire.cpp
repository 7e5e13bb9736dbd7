// wire_stream: unsigned integers of 1 to 4 bytes, high byte first.
#include "wire.h"

namespace {
const char* const kModule = "wire";
}

wire_stream& wire_stream::get_uint(uint32_t& value, int n) {
    // A width past 4 would shift by 32 bits or more; nothing asks for one.
    if (!good() || n < 1 || n > 4) return *this;
    uint32_t acc = 0;
    for (int i = 0; i < n; ++i) {
        const int ch = pSb->sbumpc();
        if (ch == std::streambuf::traits_type::eof()) {
            constexpr int32_t kCheckEndOfData = 55;
            fail(kModule, kCheckEndOfData);
            return *this;
        }
        acc = (acc << 8) | static_cast<uint8_t>(ch);
    }
    value = acc;
    return *this;
}

wire_stream& wire_stream::put_uint(uint32_t value, int n) {
    if (!good() || n < 1 || n > 4) return *this;
    value <<= (4 - n) * 8;
    for (int i = 0; i < n; ++i) {
        // A byte the sink refuses is lost; only reading detects the end.
        pSb->sputc(static_cast<char>(value >> 24));
        value <<= 8;
    }
    return *this;
}
