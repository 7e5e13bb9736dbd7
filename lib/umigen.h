// The message catalog: option records, the 31 message types, their printers
// and byte-form codecs, narrowing, and the gco, gti and gdi descriptors.
#ifndef GU_UMIGEN_H
#define GU_UMIGEN_H

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <type_traits>

#include "umi.h"

// The interfaces whose descriptors carry a type.
enum : unsigned { uc_if_gco = 1, uc_if_gti = 2, uc_if_gdi = 4 };

// Per-record extras that the table has no column for.
#define UC_MEMBERS_dev_addr
#define UC_MEMBERS_term_in
#define UC_MEMBERS_ifc_arch
#define UC_MEMBERS_term_out                   \
    term_out& set_end(bool f) {               \
        fEnd = f ? 1 : 0;                     \
        return *this;                         \
    }

// Every scalar is one 32-bit word; inherited fields come first.
#define UC_OPT(name) struct name { UC_MEMBERS_##name
#define UC_MSG(code, name, base, ifaces)                                   \
    struct name : base {                                                   \
        static constexpr int32_t kCode = code;                             \
        static constexpr unsigned kIfaces = ifaces;                        \
        explicit name(int32_t t = code, uint32_t size = 0)                 \
            : base(t, size ? size : static_cast<uint32_t>(sizeof(name))) {}
#define UC_FIELD(kind, width, name) uint32_t name = 0;
#define UC_FIELD_INIT(kind, width, name, value) uint32_t name = value;
#define UC_ARRAY(kind, width, name, n) uint32_t name[n] = {};
#define UC_SUB(type, name) type name{};
#define UC_END(name) };
#include "umigen.def"

// Printers (diagnostic one-line form), encode (messages: type byte, then the
// fields) and decode (the fields only; the caller has built the record).
#define UC_OPT(name)                                           \
    std::ostream& operator<<(std::ostream& os, const name& r); \
    text_line& operator<<(text_line& l, const name& r);        \
    wire_stream& encode(wire_stream& ws, const name& r);       \
    wire_stream& decode(wire_stream& ws, name& r);
#define UC_MSG(code, name, base, ifaces) UC_OPT(name)
#define UC_FIELD(kind, width, name)
#define UC_ARRAY(kind, width, name, n)
#define UC_SUB(type, name)
#define UC_END(name)
#include "umigen.def"

// Prints any record by its type code with the catalog's printer; a code
// outside the catalog, or a _size below the type's, gets the base printer.
std::ostream& uc_print(std::ostream& os, const uc& r);

// What the catalog knows of one message type.
struct uc_type_info {
    int32_t code;
    const char* name;
    int32_t base;       // the base type's code, or -1 for uc
    unsigned ifaces;    // uc_if_* bits
    uint32_t size;      // default _size
    uint32_t wire;      // byte-form length, type byte included
};
// The row of a catalog type, or null for a code outside 0x4..0x22.
const uc_type_info* uc_info(int32_t code);

// True when a record of type code may be viewed as the type target: its own
// code or that of a type derived from it.
bool uc_accepts(int32_t target, int32_t code);
// The narrowing assertion's text for target, e.g. "puc->eType() == 0x5 || ...".
const char* uc_narrow_text(int32_t target);
// Stops the program with the narrowing assertion when r is not a target.
void uc_narrow_check(int32_t target, const uc& r);
// Stops the program with the narrowing assertion of target.
[[noreturn]] void uc_narrow_fail(int32_t target);

// The codes that a T may view, one bit each, known when compiling: T's own
// and those of the types derived from it (codes stay below 64).
template <class T>
constexpr uint64_t uc_accept_mask() {
    return 0
#define UC_OPT(name)
#define UC_MSG(code, name, base, ifaces) | (std::is_base_of<T, name>::value ? uint64_t{1} << (code) : 0)
#define UC_FIELD(kind, width, name)
#define UC_ARRAY(kind, width, name, n)
#define UC_SUB(type, name)
#define UC_END(name)
#include "umigen.def"
        ;
}

// uc_accepts for a type known when compiling: a test of one bit, in line.
template <class T>
bool uc_is(const uc& r) {
    const uint32_t code = static_cast<uint32_t>(r.eType());
    return code < 64 && ((uc_accept_mask<T>() >> code) & 1) != 0;
}

template <class T>
T& narrow(uc& r) {
    if (!uc_is<T>(r)) uc_narrow_fail(T::kCode);
    return static_cast<T&>(r);
}
template <class T>
const T& narrow(const uc& r) {
    if (!uc_is<T>(r)) uc_narrow_fail(T::kCode);
    return static_cast<const T&>(r);
}

// The schema strings: the signatures of the three interfaces.
extern const char gco_schema[];
extern const char gti_schema[];
extern const char gdi_schema[];

class gco : public iface_desc {
public:
    gco() : iface_desc(gco_schema, "gco") {}
    wire_stream& decode(wire_stream& ws, const uc& hdr, uc_buf& dest) const override;
    wire_stream& encode(wire_stream& ws, const uc& r) const override;
};

class gti : public iface_desc {
public:
    gti() : iface_desc(gti_schema, "gti") {}
    wire_stream& decode(wire_stream& ws, const uc& hdr, uc_buf& dest) const override;
    wire_stream& encode(wire_stream& ws, const uc& r) const override;
};

class gdi : public iface_desc {
public:
    gdi() : iface_desc(gdi_schema, "gdi") {}
    wire_stream& decode(wire_stream& ws, const uc& hdr, uc_buf& dest) const override;
    wire_stream& encode(wire_stream& ws, const uc& r) const override;
};

// The layout is the driver's record format: pin it.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif
static_assert(sizeof(time_val) == 8 && sizeof(dev_addr) == 16 && sizeof(term_out) == 20 &&
                  sizeof(term_in) == 24 && sizeof(ifc_arch) == 12,
              "option record sizes");
static_assert(sizeof(uc_gti_4) == 8 && sizeof(uc_gti_port) == 12 && sizeof(uc_gti_port_val) == 16 &&
                  sizeof(uc_stb) == 20 && sizeof(uc_out) == 24 && sizeof(uc_open) == 24 &&
                  sizeof(uc_close) == 8 && sizeof(uc_cmd) == 24 && sizeof(uc_cwr) == 44 &&
                  sizeof(uc_crd) == 44 && sizeof(uc_stat) == 20 && sizeof(uc_crd_rep) == 28 &&
                  sizeof(uc_out_rep) == 24 && sizeof(uc_stat_info) == 32 && sizeof(uc_ifc) == 16 &&
                  sizeof(uc_ren) == 12 && sizeof(uc_wait) == 24 && sizeof(uc_lines) == 8 &&
                  sizeof(uc_lines_rep) == 24 && sizeof(uc_ca) == 16 && sizeof(uc_ist) == 12 &&
                  sizeof(uc_gco_19) == 8 && sizeof(uc_ppc) == 16 && sizeof(uc_pp) == 8 &&
                  sizeof(uc_pp_rep) == 24 && sizeof(uc_gdi_stat) == 12 && sizeof(uc_gdi_end) == 12 &&
                  sizeof(uc_gdi_1f) == 8 && sizeof(uc_gdi_stat_end) == 16 &&
                  sizeof(uc_gdi_event) == 16 && sizeof(uc_gdi_stb) == 20,
              "message record sizes");
static_assert(offsetof(uc_out, tiTmo) == 8 && offsetof(uc_out, iTrans) == 16 &&
                  offsetof(uc_out, fLast) == 20,
              "uc_out layout");
static_assert(offsetof(uc_cwr, termOut) == 24, "uc_cwr layout");
static_assert(offsetof(uc_crd, termIn) == 8 && offsetof(uc_crd, tiTmo) == 32 &&
                  offsetof(uc_crd, cMax) == 40,
              "uc_crd layout");
static_assert(offsetof(uc_stat, eErr) == 8 && offsetof(uc_stat, iErr) == 12 &&
                  offsetof(uc_stat, fStat) == 16,
              "uc_stat layout");
static_assert(offsetof(uc_crd_rep, fDel) == 20 && offsetof(uc_crd_rep, fDelEnd) == 24, "uc_crd_rep layout");
static_assert(offsetof(uc_out_rep, cTrans) == 20, "uc_out_rep layout");
static_assert(offsetof(uc_stat_info, info) == 20, "uc_stat_info layout");
static_assert(offsetof(uc_lines_rep, fStat) == 20, "uc_lines_rep layout");
static_assert(offsetof(uc_pp_rep, fPpr) == 20, "uc_pp_rep layout");
static_assert(offsetof(uc_open, ifConfig) == 8 && offsetof(uc_ifc, ti) == 8 &&
                  offsetof(uc_wait, fWait) == 16 && offsetof(uc_wait, fClear) == 20 &&
                  offsetof(uc_ppc, fSPPP) == 12 && offsetof(uc_ca, fTcs) == 12,
              "request layouts");
static_assert(offsetof(term_in, chEos) == 12 && offsetof(ifc_arch, fLinec) == 8 &&
                  offsetof(term_out, fHighSpeed) == 16 && offsetof(dev_addr, iSa) == 12,
              "option record layouts");
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#endif
