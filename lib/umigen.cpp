// The message catalog's code, generated from umigen.def: printers, codecs,
// the type table, narrowing, the schema strings and the three descriptors.
#include "umigen.h"

#include <new>
#include <ostream>

namespace {
// Expands the table in umigen.def once per job, each time with its own set of UC_ macros, so that
// printers, codecs, type rows and dispatch switches all follow from the same rows. Types are
// related through the base column: printing and coding recurse through it, while accepts walks it
// to answer whether a code may be viewed as a target. The descriptors at the end pass an interface
// bit to decode_in and encode_in, which pick the concrete type by its code. The tables and
// assertion texts are compile-time constants, and static assertions stop the build when they
// disagree.
const char* const kModule = "umigen";
}  // namespace

// ---- printers ------------------------------------------------------------
// A message prints its base first, so inherited fields lead; uc's printer
// switches to hexadecimal and a time value to decimal, each for the rest.
// The text is built in a line and reaches a stream in one write.
#define UC_OPT(name) text_line& operator<<(text_line& os, const name& r) {
// The row opens a function body that UC_END closes, and the field rows between them become its
// statements. The cast selects the base's printer; without it the call would pick this same
// function and never end.
#define UC_MSG(code, name, base, ifaces)                    \
    text_line& operator<<(text_line& os, const name& r) { \
        os << static_cast<const base&>(r);
#define UC_FIELD(kind, width, name) os << " " #name "=" << r.name;
#define UC_ARRAY(kind, width, name, n) \
    os << " " #name "=";               \
    for (uint32_t v : r.name) os << ' ' << v;
#define UC_SUB(type, name) os << " " #name "=" << r.name;
#define UC_END(name) \
    return os;       \
    }
#include "umigen.def"

namespace {
// The text_line overload for T does the formatting; this only gives it a line to fill and sends
// that line on.
template <class T>
std::ostream& print_line(std::ostream& os, const T& r) {
    text_line l(os);
    l << r;
    l.write();
    return os;
}
}  // namespace

// A second pass adds the ostream form. The function is complete in the opening row, so the field
// and end rows expand to nothing.
#define UC_OPT(name) \
    std::ostream& operator<<(std::ostream& os, const name& r) { return print_line(os, r); }
#define UC_MSG(code, name, base, ifaces) UC_OPT(name)
#define UC_FIELD(kind, width, name)
#define UC_ARRAY(kind, width, name, n)
#define UC_SUB(type, name)
#define UC_END(name)
#include "umigen.def"

// ---- codecs --------------------------------------------------------------
// put_fields and get_fields move a message's fields, inherited ones first.
// The type byte belongs to encode alone: decode is entered after it.
static wire_stream& put_fields(wire_stream& ws, const uc&) { return ws; }
// Ends the recursion through the bases. A message directly under uc reads nothing here, so its
// first own field is the first thing taken from the stream.
static wire_stream& get_fields(wire_stream& ws, uc&) { return ws; }

#define UC_OPT(name) wire_stream& encode(wire_stream& ws, const name& r) {
#define UC_MSG(code, name, base, ifaces)                           \
    static wire_stream& put_fields(wire_stream& ws, const name& r) { \
        put_fields(ws, static_cast<const base&>(r));
#define UC_FIELD(kind, width, name) ws.put_uint(r.name, width);
// No element count is written. The reader takes n from the same row, so changing n changes the
// byte form.
#define UC_ARRAY(kind, width, name, n) \
    for (uint32_t v : r.name) ws.put_uint(v, width);
// An option record inside a message adds its fields only, without a type byte.
#define UC_SUB(type, name) encode(ws, r.name);
#define UC_END(name) \
    return ws;       \
    }
#include "umigen.def"

// The reading pass must take fields in the order and widths of the writing pass; both get them
// from the same rows.
#define UC_OPT(name) wire_stream& decode(wire_stream& ws, name& r) {
#define UC_MSG(code, name, base, ifaces)                     \
    static wire_stream& get_fields(wire_stream& ws, name& r) { \
        get_fields(ws, static_cast<base&>(r));
#define UC_FIELD(kind, width, name) ws.get_uint(r.name, width);
#define UC_ARRAY(kind, width, name, n) \
    for (uint32_t& v : r.name) ws.get_uint(v, width);
#define UC_SUB(type, name) decode(ws, r.name);
#define UC_END(name) \
    return ws;       \
    }
#include "umigen.def"

#define UC_OPT(name)
// The cast to uc selects the encoder that writes the type byte; without it encode would call
// itself. The fields follow through put_fields. Decode leaves the type code alone, so the record
// must already have been constructed with it.
#define UC_MSG(code, name, base, ifaces)                                     \
    wire_stream& encode(wire_stream& ws, const name& r) {                    \
        return put_fields(encode(ws, static_cast<const uc&>(r)), r);         \
    }                                                                        \
    wire_stream& decode(wire_stream& ws, name& r) { return get_fields(ws, r); }
#define UC_FIELD(kind, width, name)
#define UC_ARRAY(kind, width, name, n)
#define UC_SUB(type, name)
#define UC_END(name)
#include "umigen.def"

// ---- the type table ------------------------------------------------------
namespace {
// Byte-form lengths: a message's is its base's plus its own fields' widths;
// uc's is the type byte.
constexpr uint32_t kWire_uc = 1;
// Written by hand because time_val has no row in umigen.def, yet UC_SUB rows refer to its length
// by this name.
constexpr uint32_t kWire_time_val = 8;
#define UC_OPT(name) constexpr uint32_t kWire_##name = 0
// The rows of one type join into a single sum that UC_END closes. A message under uc with three
// 4-byte fields gives 1 + 4 + 4 + 4 = 13, and a type derived from it with two 1-byte fields gives
// 15. A base must therefore be listed before the types derived from it.
#define UC_MSG(code, name, base, ifaces) constexpr uint32_t kWire_##name = kWire_##base
#define UC_FIELD(kind, width, name) +(width)
#define UC_ARRAY(kind, width, name, n) +(width) * (n)
#define UC_SUB(type, name) +kWire_##type
#define UC_END(name) ;
#include "umigen.def"

// uc has no row and no kCode, so its overload gives -1, which find turns into null to end a walk.
// The pointer argument only selects the overload and is never read.
constexpr int32_t base_code(const uc*) { return -1; }
template <class T>
constexpr int32_t base_code(const T*) { return T::kCode; }

constexpr int32_t kFirstCode = 0x4;
// The size column equals the _size that a record's constructor sets by default, and uc_print
// relies on that.
constexpr uc_type_info kTypes[] = {
#define UC_OPT(name)
#define UC_MSG(code, name, base, ifaces)                                               \
    {code, #name, base_code(static_cast<const base*>(nullptr)), ifaces, sizeof(name), \
     kWire_##name},
#define UC_FIELD(kind, width, name)
#define UC_ARRAY(kind, width, name, n)
#define UC_SUB(type, name)
#define UC_END(name)
#include "umigen.def"
};
constexpr int32_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

// uc_info indexes the table by code, so the rows must run without a gap.
constexpr bool codes_contiguous() {
    for (int32_t i = 0; i < kTypeCount; ++i)
        if (kTypes[i].code != kFirstCode + i) return false;
    return true;
}
static_assert(codes_contiguous(), "umigen.def lists the codes in order without a gap");

// The range is tested before the subtraction, so -1 and other codes outside the table give null.
// Code 0x5 gives row 0x5 - 0x4 = 1.
constexpr const uc_type_info* find(int32_t code) {
    return code >= kFirstCode && code < kFirstCode + kTypeCount ? &kTypes[code - kFirstCode] : nullptr;
}

// Climbs from code towards uc and stops at the first match, so a type accepts itself and its
// descendants but not its own base. An unknown code gives false at once.
constexpr bool accepts(int32_t target, int32_t code) {
    for (const uc_type_info* p = find(code); p; p = find(p->base))
        if (p->code == target) return true;
    return false;
}

// ---- narrowing texts -----------------------------------------------------
// Built at compile time from the base relations, so they are constants like
// every other assertion text.
constexpr int kNarrowTextMax = 160;
// A struct, because a function can't return a bare array. One term takes at most 20 characters and
// a separator 4, so six two-digit codes need 6 * 20 + 5 * 4 = 140 plus the terminator. A text that
// outgrew its row would be rejected while compiling.
struct narrow_texts {
    char text[kTypeCount][kNarrowTextMax];
};

// Moves len past the added characters and writes no terminator; the caller does that once its text
// is complete.
constexpr void append(char* out, int& len, const char* s) {
    while (*s) out[len++] = *s++;
}

constexpr narrow_texts build_narrow_texts() {
    narrow_texts t{};
    for (int32_t i = 0; i < kTypeCount; ++i) {
        char* out = t.text[i];
        int len = 0;
        // Codes are tried in ascending order, which fixes the order of the terms in the text.
        for (int32_t code = kFirstCode; code < kFirstCode + kTypeCount; ++code) {
            if (!accepts(kFirstCode + i, code)) continue;
            if (len) append(out, len, " || ");
            append(out, len, "puc->eType() == 0x");
            const char digits[] = "0123456789abcdef";
            // The high digit is left out when zero: 0x5 prints as 5 and 0x1f as 1f. Two digits are
            // enough for codes up to 0xff.
            if (code >= 0x10) out[len++] = digits[code >> 4];
            out[len++] = digits[code & 0xf];
        }
        out[len] = '\0';
    }
    return t;
}
constexpr narrow_texts kNarrowTexts = build_narrow_texts();
}  // namespace

const uc_type_info* uc_info(int32_t code) { return find(code); }

bool uc_accepts(int32_t target, int32_t code) { return accepts(target, code); }

// The lookup guards the index below it. The text is static, so the caller must not free it.
const char* uc_narrow_text(int32_t target) {
    return find(target) ? kNarrowTexts.text[target - kFirstCode] : nullptr;
}

void uc_narrow_fail(int32_t target) {
    // The text names the accepted codes; the number only marks the check.
    constexpr int kCheckNarrow = 0;
    const char* text = uc_narrow_text(target);
    // uc_narrow_text gives null for an unknown target, so a fixed text stands in.
    gu_assert_fail(text ? text : "narrowing to a type outside the catalog", kModule, kCheckNarrow);
}

void uc_narrow_check(int32_t target, const uc& r) {
    if (!accepts(target, r.eType())) uc_narrow_fail(target);
}

// The masks that the inline tests use say what the table's base column says.
namespace {
// Computes by walking the table what uc_accept_mask gets from the C++ inheritance, so uc_is and
// uc_accepts can't drift apart. Code 0x5 sets bit 0x20. The one must be 64 bits wide because codes
// reach 0x22, which is 34.
constexpr uint64_t table_mask(int32_t target) {
    uint64_t m = 0;
    for (int32_t code = kFirstCode; code < kFirstCode + kTypeCount; ++code)
        if (accepts(target, code)) m |= uint64_t{1} << code;
    return m;
}
}  // namespace
#define UC_OPT(name)
#define UC_MSG(code, name, base, ifaces) \
    static_assert(uc_accept_mask<name>() == table_mask(code), "accept mask of " #name);
#define UC_FIELD(kind, width, name)
#define UC_ARRAY(kind, width, name, n)
#define UC_SUB(type, name)
#define UC_END(name)
#include "umigen.def"


std::ostream& uc_print(std::ostream& os, const uc& r) {
    const uc_type_info* p = find(r.eType());
    // A record whose _size is below its type's may end before the last field, so it must not be
    // cast to that type. A uc_stat needs 20 bytes; one that says 8 gets the base printer.
    if (!p || r._size < p->size) return os << r;
    switch (r.eType()) {
#define UC_OPT(name)
#define UC_MSG(code, name, base, ifaces) \
    case code:                           \
        return os << static_cast<const name&>(r);
#define UC_FIELD(kind, width, name)
#define UC_ARRAY(kind, width, name, n)
#define UC_SUB(type, name)
#define UC_END(name)
#include "umigen.def"
    }
    // Reached only if no case matched, which the lookup above already rules out; it gives that
    // path a result.
    return os << r;
}

// ---- schema strings ------------------------------------------------------
// One group per line; the test rebuilds every group from umigen.def.
const char gco_schema[] =
    "(/Int1:bool,Int1:u_int,Int1:bool,Int1:u_int/)"
    "(/Int1:char,Int1:bool,Int1:bool,Int1:bool,Int1:bool/)"
    "(/Int1:u_int,Int1:bool,Int1:bool,Int1:char/)"
    "(/Int4:u_int,Int1:bool/(/Int4:u_int,Int4:u_int/))"
    "((/Int4:u_int,Int1:bool/(/Int4:u_int,Int4:u_int/))//)"
    "((/Int4:u_int,Int1:bool/(/Int4:u_int,Int4:u_int/))//(/Int1:char,Int1:bool,Int1:bool,Int1:bool,Int1:bool/))"
    "(/Int4:u_int/(/Int1:u_int,Int1:bool,Int1:bool,Int1:char/),(/Int4:u_int,Int4:u_int/))"
    "(//(/Int1:bool,Int1:u_int,Int1:bool,Int1:u_int/))"
    "(//)"
    "(/Int4:u_int,Int4:u_int,Int4:u_int/)"
    "((/Int4:u_int,Int4:u_int,Int4:u_int/)/Int1:bool,Int1:bool/)"
    "((/Int4:u_int,Int4:u_int,Int4:u_int/)/Int4:u_int/)"
    "(/Int1:u_int,Int4:u_int,Int4:u_int/)"
    "((/Int4:u_int,Int4:u_int,Int4:u_int/)//(/Int1:u_int,Int4:u_int,Int4:u_int/))"
    "(//(/Int4:u_int,Int4:u_int/))"
    "(/Int4:u_int,Int4:u_int/(/Int4:u_int,Int4:u_int/))"
    "(/Int1:bool/)"
    "(/Int2:u_int,Int1:bool,Int1:bool/)"
    "(//)"
    "((/Int4:u_int,Int4:u_int,Int4:u_int/)/Int4:u_int/)"
    "(/Int1:bool,Int1:bool/)"
    "(/Int1:bool/)"
    "(//)"
    "(/Int1:bool,Int1:u_int/)"
    "(//)"
    "((/Int4:u_int,Int4:u_int,Int4:u_int/)/Int1:u_int/)";

// A derived type's group opens with its base's whole group, then its own scalars between slashes,
// then its nested records. The second line is thus a one-byte base plus one byte of its own.
const char gti_schema[] =
    "(/Int1:u_int/)"
    "((/Int1:u_int/)/Int1:u_int/)"
    "(//)"
    "(/Int4:u_int,Int4:u_int,Int4:u_int/)"
    "((/Int4:u_int,Int4:u_int,Int4:u_int/)//(/Int1:u_int,Int4:u_int,Int4:u_int/))";

const char gdi_schema[] =
    "(/Int4:u_int/)"
    "((/Int4:u_int/)/Int1:bool/)"
    "((/Int4:u_int/)/Int4:u_int/)"
    "(/Int1:bool/)"
    "(//)"
    "(/Int4:u_int,Int4:u_int,Int4:u_int/)";

// Adjacent literals join silently, so a lost or doubled character would still compile and change a
// signature. The lengths catch that, though not one character exchanged for another.
static_assert(sizeof gco_schema - 1 == 1042 && sizeof gti_schema - 1 == 158 && sizeof gdi_schema - 1 == 122,
              "schema string lengths");

// ---- descriptors ---------------------------------------------------------
namespace {
// Builds the record of type code in dest, with its defaults, and reads its
// fields, when a type of the interfaces in mask has that code.
bool decode_in(unsigned mask, wire_stream& ws, int32_t code, uc_buf& dest) {
    switch (code) {
#define UC_OPT(name)
// The interface test comes first, so a refusal leaves dest untouched and the stream unread. The
// constructor then sets the code and default size, which decode doesn't read.
#define UC_MSG(code_, name, base, ifaces)                          \
    case code_:                                                    \
        if (!((ifaces) & mask)) return false;                      \
        decode(ws, *new (static_cast<void*>(&dest)) name(code_)); \
        return true;
#define UC_FIELD(kind, width, name)
#define UC_ARRAY(kind, width, name, n)
#define UC_SUB(type, name)
#define UC_END(name)
#include "umigen.def"
    }
    return false;
}

// Writes r's byte form when a type of the interfaces in mask has its code.
bool encode_in(unsigned mask, wire_stream& ws, const uc& r) {
    // Nothing is written before a refusal, so the caller can still hand the same stream to another
    // encoder. The cast relies on r really being the type that its code names.
    switch (r.eType()) {
#define UC_OPT(name)
#define UC_MSG(code, name, base, ifaces)         \
    case code:                                   \
        if (!((ifaces) & mask)) return false;    \
        encode(ws, static_cast<const name&>(r)); \
        return true;
#define UC_FIELD(kind, width, name)
#define UC_ARRAY(kind, width, name, n)
#define UC_SUB(type, name)
#define UC_END(name)
#include "umigen.def"
    }
    return false;
}
}  // namespace

// hdr supplies only the type code, its byte having been read already. A refused code is reported
// through the stream's failure, under a check number that differs in each descriptor.
wire_stream& gco::decode(wire_stream& ws, const uc& hdr, uc_buf& dest) const {
    constexpr int32_t kCheckDecodeCode = 1298;
    if (!decode_in(uc_if_gco, ws, hdr.eType(), dest)) ws.fail(kModule, kCheckDecodeCode);
    return ws;
}

wire_stream& gco::encode(wire_stream& ws, const uc& r) const {
    // A type that this interface doesn't carry goes to the base descriptor's encode.
    return encode_in(uc_if_gco, ws, r) ? ws : iface_desc::encode(ws, r);
}

// A type in the catalog without the gti bit is refused just like an unknown code.
wire_stream& gti::decode(wire_stream& ws, const uc& hdr, uc_buf& dest) const {
    constexpr int32_t kCheckDecodeCode = 1363;
    if (!decode_in(uc_if_gti, ws, hdr.eType(), dest)) ws.fail(kModule, kCheckDecodeCode);
    return ws;
}

wire_stream& gti::encode(wire_stream& ws, const uc& r) const {
    return encode_in(uc_if_gti, ws, r) ? ws : iface_desc::encode(ws, r);
}

// Follows the same path with the gdi bit.
wire_stream& gdi::decode(wire_stream& ws, const uc& hdr, uc_buf& dest) const {
    constexpr int32_t kCheckDecodeCode = 1417;
    if (!decode_in(uc_if_gdi, ws, hdr.eType(), dest)) ws.fail(kModule, kCheckDecodeCode);
    return ws;
}

wire_stream& gdi::encode(wire_stream& ws, const uc& r) const {
    return encode_in(uc_if_gdi, ws, r) ? ws : iface_desc::encode(ws, r);
}
