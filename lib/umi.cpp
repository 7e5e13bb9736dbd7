// The message record base: uc header, uc_buf, time_val and the base descriptor.
#include "umi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

namespace {
// Supplies what the message records share: time arithmetic, diagnostic text, the byte form of
// headers, and the assertion that ends the program. The stream operators build a text_line, let
// its own operators fill it and then call write(). A record's _size governs how many bytes are
// copied or compared, so it must be true to the memory behind it. The base descriptor handles only
// header-only types 0 to 2 and marks the wire stream as failed for others.
const char* const kModule = "umi";
constexpr uint32_t kNanoPerSecond = 1000000000u;
}  // namespace

// 1 s 600000000 ns plus 2 s 700000000 ns gives 3 s 1300000000 ns, then 4 s 300000000 ns. Seconds
// wrap at 32 bits.
time_val add(const time_val& a, const time_val& b) {
    time_val sum;
    sum.seconds = a.seconds + b.seconds;
    sum.nanoseconds = a.nanoseconds + b.nanoseconds;
    // One carry step: normalised inputs sum below two seconds of nanoseconds.
    if (sum.nanoseconds >= kNanoPerSecond) {
        sum.seconds += 1;
        sum.nanoseconds -= kNanoPerSecond;
    }
    return sum;
}

// Relies on normalised values: 1 s 1500000000 ns would count as less than 2 s, because the seconds
// decide first.
bool at_least(const time_val& a, const time_val& b) {
    return a.seconds > b.seconds || (a.seconds == b.seconds && a.nanoseconds >= b.nanoseconds);
}

bool equal(const time_val& a, const time_val& b) {
    return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}

// ---- the text line -----------------------------------------------------

namespace {
int base_of(const std::ostream& os) {
    switch (os.flags() & std::ios_base::basefield) {
        case std::ios_base::hex: return 16;
        case std::ios_base::oct: return 8;
        default: return 10;
    }
}
}  // namespace

text_line::text_line(std::ostream& s) : os(s), iBaseStart(base_of(s)), iBase(iBaseStart) {}

// Fills the room, spills and goes on. With 1500 bytes held and 100 to add, 36 complete the 1536,
// and after the spill 64 start the buffer again.
text_line& text_line::append_long(const char* s, std::size_t n) {
    while (n != 0) {
        if (cLen == kRoom) spill();
        const std::size_t k = n < static_cast<std::size_t>(kRoom - cLen) ? n : static_cast<std::size_t>(kRoom - cLen);
        std::memcpy(ab + cLen, s, k);
        cLen += static_cast<int>(k);
        s += k;
        n -= k;
    }
    return *this;
}

text_line& text_line::operator<<(int32_t v) {
    if (iBase == 10 && v < 0) {
        put('-');
        // The magnitude of the most negative value does not fit an int32_t.
        return *this << (0u - static_cast<uint32_t>(v));
    }
    return *this << static_cast<uint32_t>(v);
}

// Digits come out lowest first and are put in reverse. Octal sets the size of abRev: 4294967295
// takes 11 digits. The do loops give 0 its one digit.
text_line& text_line::operator<<(uint32_t v) {
    static const char szDigits[] = "0123456789abcdef";
    char abRev[11];
    int n = 0;
    // Constant divisors for the usual bases: no division instruction.
    if (iBase == 16) {
        do {
            abRev[n++] = szDigits[v & 0xF];
            v >>= 4;
        } while (v != 0);
    } else if (iBase == 10) {
        do {
            abRev[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
    } else {
        do {
            abRev[n++] = szDigits[v & 7];
            v >>= 3;
        } while (v != 0);
    }
    while (n > 0) put(abRev[--n]);
    return *this;
}

void text_line::spill() {
    if (cLen != 0) os.write(ab, cLen);
    cLen = 0;
}

void text_line::write() {
    spill();
    // A stream whose base the line did not change keeps its flags untouched.
    if (iBase == iBaseStart) return;
    os.setf(iBase == 16 ? std::ios_base::hex : iBase == 8 ? std::ios_base::oct : std::ios_base::dec,
            std::ios_base::basefield);
}

void text_line::end() {
    put('\n');
    write();
    // A unit-buffered stream (standard error) has flushed with the write.
    if (!(os.flags() & std::ios_base::unitbuf)) os.flush();
}

// ---- printers -------------------------------------------------------------

text_line& operator<<(text_line& l, const time_val& t) { return l.dec() << t.seconds << ':' << t.nanoseconds; }

// The explicit write() is needed: text_line does not hand over its text when it is destroyed.
std::ostream& operator<<(std::ostream& os, const time_val& t) {
    text_line l(os);
    l << t;
    l.write();
    return os;
}

wire_stream& encode(wire_stream& ws, const time_val& t) { return ws.put4(t.seconds).put4(t.nanoseconds); }
wire_stream& decode(wire_stream& ws, time_val& t) { return ws.get4(t.seconds).get4(t.nanoseconds); }

text_line& operator<<(text_line& l, const uc& r) { return l.hex() << "type=" << r.eType(); }

std::ostream& operator<<(std::ostream& os, const uc& r) {
    text_line l(os);
    l << r;
    l.write();
    return os;
}

wire_stream& encode(wire_stream& ws, const uc& r) { return ws.put1(static_cast<uint32_t>(r.eType())); }

wire_stream& decode(wire_stream& ws, uc& r) {
    // Starting from the present type keeps it if get1 stores nothing. _size is not part of the
    // byte form and stays as it was.
    uint32_t code = static_cast<uint32_t>(r.type);
    ws.get1(code);
    r.type = static_cast<int32_t>(code);
    return ws;
}

// The sizes are compared first, so memcmp stays inside both records. Padding bytes count too.
bool operator==(const uc& a, const uc& b) {
    return a._size == b._size && std::memcmp(&a, &b, a._size) == 0;
}

// The default constructor first fills the body with 0xA5, then the copy overwrites the header,
// _size included. From a 12-byte record, _size becomes 12 and bytes 12 to 135 keep the fill.
uc_buf::uc_buf(const uc& r) : uc_buf() {
    constexpr int kCheckCopySize = 48;
    if (r._size > sizeof(*this)) gu_assert_fail("uc._size <= sizeof(*this)", kModule, kCheckCopySize);
    std::memcpy(static_cast<void*>(this), &r, r._size);
}

void gu_assert_fail(const char* text, const char* module, int line) {
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", text, module, line);
    std::abort();
}

wire_stream& iface_desc::decode(wire_stream& ws, const uc& hdr, uc_buf& dest) const {
    constexpr int32_t kCheckDecodeCode = 127;
    // hdr only selects the form; the type stored in dest is read from ws. On failure dest is left
    // alone.
    if (hdr.eType() >= 0x0 && hdr.eType() <= 0x2) return ::decode(ws, static_cast<uc&>(dest));
    ws.fail(kModule, kCheckDecodeCode);
    return ws;
}

wire_stream& iface_desc::encode(wire_stream& ws, const uc& r) const {
    constexpr int32_t kCheckEncodeCode = 139;
    if (r.eType() >= 0x0 && r.eType() <= 0x2) return ::encode(ws, r);
    ws.fail(kModule, kCheckEncodeCode);
    return ws;
}

iface_desc::~iface_desc() = default;
