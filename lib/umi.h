// The message record base: uc header, uc_buf reply storage, time_val and the
// base interface descriptor.
#ifndef GU_UMI_H
#define GU_UMI_H

#include <cstdint>
#include <cstring>
#include <iosfwd>

#include "wire.h"

// One line of diagnostic text, built in a buffer on the stack and handed to
// its stream whole, so that a trace line costs one write. Numbers go in the
// line's current base (8, 10 or 16, taken from the stream at the start) as
// a text stream prints them, without prefix, fill or upper case; a line
// longer than the room reaches the stream in pieces, and nothing is cut.
class text_line {
public:
    static constexpr int kRoom = 1536;

    explicit text_line(std::ostream& os);
    text_line(const text_line&) = delete;
    text_line& operator=(const text_line&) = delete;

    // In line, so that a literal's length and copy are settled when compiling.
    text_line& operator<<(const char* s) { return append(s, std::strlen(s)); }
    text_line& append(const char* p, std::size_t n) {
        if (n > static_cast<std::size_t>(kRoom - cLen)) return append_long(p, n);
        std::memcpy(ab + cLen, p, n);
        cLen += static_cast<int>(n);
        return *this;
    }
    text_line& operator<<(char c) {
        put(c);
        return *this;
    }
    // In base 10 with its sign; in the others as its 32 bits, as a stream does.
    text_line& operator<<(int32_t v);
    text_line& operator<<(uint32_t v);
    text_line& hex() {
        iBase = 16;
        return *this;
    }
    text_line& dec() {
        iBase = 10;
        return *this;
    }
    void put(char c) {
        if (cLen == kRoom) spill();
        ab[cLen++] = c;
    }
    // Hands the text to the stream, no line break, and leaves the stream in
    // the line's base when that changed.
    void write();
    // The line break, the text handed to the stream, and a flush.
    void end();

private:
    text_line& append_long(const char* p, std::size_t n);
    void spill();
    std::ostream& os;
    int iBaseStart;
    int iBase;
    int cLen = 0;
    char ab[kRoom];
};

// A time span or time limit; nanoseconds stay below 1000000000.
struct time_val {
    uint32_t seconds = 0;
    uint32_t nanoseconds = 0;
};

time_val add(const time_val& a, const time_val& b);
bool at_least(const time_val& a, const time_val& b);
bool equal(const time_val& a, const time_val& b);
// "seconds:nanoseconds" in decimal; leaves the stream in decimal.
std::ostream& operator<<(std::ostream& os, const time_val& t);
text_line& operator<<(text_line& l, const time_val& t);
wire_stream& encode(wire_stream& ws, const time_val& t);
wire_stream& decode(wire_stream& ws, time_val& t);

// The header of every message record, in the driver's memory layout.
struct uc {
    uint32_t _size;
    int32_t type;

    uc(int32_t t, uint32_t size) : _size(size), type(t) {}
    int32_t eType() const { return type; }
};

// "type=" and the code in hexadecimal; leaves the stream in hexadecimal.
std::ostream& operator<<(std::ostream& os, const uc& r);
text_line& operator<<(text_line& l, const uc& r);
// The base byte form is the type code's low byte alone.
wire_stream& encode(wire_stream& ws, const uc& r);
wire_stream& decode(wire_stream& ws, uc& r);
// Same _size and the same bytes over that size.
bool operator==(const uc& a, const uc& b);

// Storage for any one record; the reply buffer of every driver exchange.
struct uc_buf : uc {
    static constexpr uint32_t kSize = 136;
    static constexpr uint8_t kFill = 0xA5;
    uint8_t body[kSize - sizeof(uc)];

    // In line: every reply of every operation gets a fresh one.
    uc_buf() : uc(0, kSize) { std::memset(body, kFill, sizeof body); }
    // Copies r._size bytes; a record larger than 136 bytes is an assertion.
    explicit uc_buf(const uc& r);
};
static_assert(sizeof(uc) == 8, "uc header is two words");
static_assert(sizeof(uc_buf) == 136, "uc_buf holds 136 bytes");

// Reports a failed internal assertion and stops the program.
[[noreturn]] void gu_assert_fail(const char* text, const char* module, int line);

// An interface of the driver: its schema string and name, and the decode and
// encode of its messages' byte form.
class iface_desc {
public:
    iface_desc(const char* schema, const char* name) : pSchema(schema), pName(name) {}
    // Builds the record that hdr's type selects in dest and reads its fields.
    virtual wire_stream& decode(wire_stream& ws, const uc& hdr, uc_buf& dest) const;
    virtual wire_stream& encode(wire_stream& ws, const uc& r) const;
    virtual ~iface_desc();

    const char* name() const { return pName; }
    const char* schema() const { return pSchema; }

private:
    const char* pSchema;
    const char* pName;
};

#endif
