// XDR encoding and ONC RPC record marking over TCP: pure byte work, no sockets.
#ifndef GW_XDR_H
#define GW_XDR_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Appends XDR items to a byte vector: big-endian words, opaque data padded
// to four bytes.
class xdr_writer {
public:
    explicit xdr_writer(std::vector<uint8_t>& out) : buf(out) {}
    xdr_writer& u32(uint32_t v);
    xdr_writer& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    xdr_writer& boolean(bool f) { return u32(f ? 1 : 0); }
    // Length, bytes, zero padding.
    xdr_writer& opaque(const void* p, std::size_t n);
    xdr_writer& string(const std::string& s) { return opaque(s.data(), s.size()); }
    std::vector<uint8_t>& bytes() { return buf; }

private:
    std::vector<uint8_t>& buf;
};

// A view of bytes inside a decoded record; it does not own them.
struct byte_view {
    const uint8_t* p = nullptr;
    std::size_t n = 0;
    std::string str() const { return std::string(reinterpret_cast<const char*>(p), n); }
};

// Reads XDR items from a byte range. The first item that does not fit (too
// few bytes, an opaque over its bound, a bool other than 0 or 1) makes the
// reader bad; a bad reader reads nothing more and leaves outputs as they were.
class xdr_reader {
public:
    xdr_reader(const uint8_t* p, std::size_t n) : pCur(p), pEnd(p + n) {}
    explicit xdr_reader(const byte_view& v) : xdr_reader(v.p, v.n) {}

    xdr_reader& u32(uint32_t& v);
    xdr_reader& i32(int32_t& v);
    xdr_reader& boolean(bool& f);
    // An opaque or string of at most cMax bytes, padding included in the input.
    xdr_reader& opaque(byte_view& v, std::size_t cMax);

    bool ok() const { return fOk; }
    // True when every byte was read: arguments with bytes left over are garbage.
    bool done() const { return fOk && pCur == pEnd; }
    std::size_t left() const { return static_cast<std::size_t>(pEnd - pCur); }
    byte_view rest() const { return byte_view{pCur, left()}; }

private:
    const uint8_t* pCur;
    const uint8_t* pEnd;
    bool fOk = true;
};

// Writes through the same field list that xdr_reader reads.
class xdr_put {
public:
    explicit xdr_put(std::vector<uint8_t>& out) : w(out) {}
    xdr_put& u32(const uint32_t& v) { w.u32(v); return *this; }
    xdr_put& i32(const int32_t& v) { w.i32(v); return *this; }
    xdr_put& boolean(const bool& f) { w.boolean(f); return *this; }
    xdr_put& opaque(const byte_view& v, std::size_t) { w.opaque(v.p, v.n); return *this; }

private:
    xdr_writer w;
};

// Appends m's fields to out.
template <class M>
void xdr_encode(std::vector<uint8_t>& out, M& m) {
    xdr_put p(out);
    m.fields(p);
}
// True when v holds exactly m's fields; views in m point into v.
template <class M>
bool xdr_decode(const byte_view& v, M& m) {
    xdr_reader r(v);
    m.fields(r);
    return r.done();
}

// Record marking: a record is fragments, each after a 4-byte header whose
// bit 31 marks the last one and whose low 31 bits give its length.
constexpr uint32_t fLastFragment = 0x80000000u;

// Reserves the header of a one-fragment record at the start of an empty
// vector; record_end fills it once the body is written.
void record_begin(std::vector<uint8_t>& out);
void record_end(std::vector<uint8_t>& out);

// Gathers records from a byte stream. feed takes what it can of the input
// and says whether a whole record is ready (take it with record()), more
// bytes are needed, or the stream broke a limit: a fragment or record over
// cMaxRecord bytes is refused from its header, before any room is made.
class record_reader {
public:
    // empty_fragment: a fragment of no bytes that is not the last, which
    // only a client that means to spin the reader sends.
    enum class state { need_more, ready, too_large, empty_fragment };

    explicit record_reader(std::size_t cMaxRecord) : cMax(cMaxRecord) {}

    // Consumes bytes from [p, p + n) and returns how many it took. It stops
    // at the end of a record, so the rest belongs to the next one.
    std::size_t feed(const uint8_t* p, std::size_t n);
    state status() const { return st; }
    // The completed record; valid until the next feed after reset.
    const std::vector<uint8_t>& record() const { return body; }
    // Ready for the next record.
    void reset();
    // Room for a record of n bytes, made now rather than while reading.
    void reserve(std::size_t n) { body.reserve(n < cMax ? n : cMax); }
    // True while a record has started but is not complete (a stream that
    // ends now ends inside a record).
    bool inside() const { return cHdr != 0 || cFragLeft != 0 || !body.empty(); }

private:
    std::size_t cMax;
    state st = state::need_more;
    uint8_t abHdr[4] = {};
    std::size_t cHdr = 0;
    std::size_t cFragLeft = 0;
    bool fInFragment = false;
    bool fLast = false;
    std::vector<uint8_t> body;
};

#endif
