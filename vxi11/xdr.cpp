// XDR items and record marking.
#include "xdr.h"

#include <cstring>

// Shifts the high byte out first, so 0x01020304 is stored as 01 02 03 04 whatever the host's byte
// order.
xdr_writer& xdr_writer::u32(uint32_t v) {
    const uint8_t ab[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                           static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    buf.insert(buf.end(), ab, ab + 4);
    return *this;
}

xdr_writer& xdr_writer::opaque(const void* p, std::size_t n) {
    u32(static_cast<uint32_t>(n));
    const uint8_t* b = static_cast<const uint8_t*>(p);
    if (n) buf.insert(buf.end(), b, b + n);
    // The outer modulo turns a pad of 4 into 0: n = 5 adds three zeros, n = 8 adds none. The
    // length word above counts only the data, not this padding.
    buf.insert(buf.end(), (4 - n % 4) % 4, 0);
    return *this;
}

xdr_reader& xdr_reader::u32(uint32_t& v) {
    // Failure sticks, so a chain of reads can be checked once at its end.
    if (!fOk || left() < 4) {
        fOk = false;
        return *this;
    }
    v = static_cast<uint32_t>(pCur[0]) << 24 | static_cast<uint32_t>(pCur[1]) << 16 |
        static_cast<uint32_t>(pCur[2]) << 8 | pCur[3];
    pCur += 4;
    return *this;
}

xdr_reader& xdr_reader::i32(int32_t& v) {
    uint32_t u = 0;
    // Read through a temporary so that v keeps its old value on failure.
    if (u32(u).ok()) v = static_cast<int32_t>(u);
    return *this;
}

xdr_reader& xdr_reader::boolean(bool& f) {
    uint32_t u = 0;
    if (!u32(u).ok()) return *this;
    if (u > 1) {
        fOk = false;
        return *this;
    }
    f = u == 1;
    return *this;
}

xdr_reader& xdr_reader::opaque(byte_view& v, std::size_t cMax) {
    uint32_t n = 0;
    if (!u32(n).ok()) return *this;
    // In 64 bits, so a length near 2^32 cannot wrap to a small one where
    // size_t has 32 bits; compared before any pointer moves.
    const uint64_t cPadded = (static_cast<uint64_t>(n) + 3) & ~static_cast<uint64_t>(3);
    if (n > cMax || cPadded > left()) {
        fOk = false;
        return *this;
    }
    // The view borrows the input and leaves out the padding: n = 5 gives a view of 5 bytes, while
    // the cursor moves 8. The padding's values are not checked.
    v = byte_view{pCur, n};
    pCur += static_cast<std::size_t>(cPadded);
    return *this;
}

void record_begin(std::vector<uint8_t>& out) {
    out.clear();
    out.insert(out.end(), 4, 0);
}

void record_end(std::vector<uint8_t>& out) {
    // Needs the four bytes from record_begin, which the length leaves out: 44 bytes in out give
    // the header 0x80000028.
    const uint32_t h = fLastFragment | static_cast<uint32_t>(out.size() - 4);
    out[0] = static_cast<uint8_t>(h >> 24);
    out[1] = static_cast<uint8_t>(h >> 16);
    out[2] = static_cast<uint8_t>(h >> 8);
    out[3] = static_cast<uint8_t>(h);
}

// Needed after a ready record or an error, since feed takes nothing in those states. Clearing body
// keeps its capacity for the next record.
void record_reader::reset() {
    st = state::need_more;
    cHdr = 0;
    cFragLeft = 0;
    fInFragment = false;
    fLast = false;
    body.clear();
}

std::size_t record_reader::feed(const uint8_t* p, std::size_t n) {
    std::size_t used = 0;
    while (st == state::need_more && used < n) {
        if (!fInFragment) {
            // Header bytes are kept in abHdr between calls, so a header may arrive split over
            // several feeds.
            abHdr[cHdr++] = p[used++];
            if (cHdr < 4) continue;
            cHdr = 0;
            const uint32_t h = static_cast<uint32_t>(abHdr[0]) << 24 | static_cast<uint32_t>(abHdr[1]) << 16 |
                               static_cast<uint32_t>(abHdr[2]) << 8 | abHdr[3];
            fLast = (h & fLastFragment) != 0;
            cFragLeft = h & ~fLastFragment;
            // The whole record must fit the limit, so a run of small
            // fragments cannot grow past it either.
            if (cFragLeft > cMax || body.size() + cFragLeft > cMax) {
                st = state::too_large;
                break;
            }
            // An empty last fragment is allowed: it falls through, takes 0 bytes and completes the
            // record.
            if (cFragLeft == 0 && !fLast) {
                st = state::empty_fragment;
                break;
            }
            fInFragment = true;
        }
        const std::size_t take = n - used < cFragLeft ? n - used : cFragLeft;
        body.insert(body.end(), p + used, p + used + take);
        used += take;
        cFragLeft -= take;
        if (cFragLeft == 0) {
            fInFragment = false;
            // Without the last mark the loop goes on to another header, and the next fragment is
            // appended to the same body.
            if (fLast) st = state::ready;
        }
    }
    return used;
}
