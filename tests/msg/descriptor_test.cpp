// The gco, gti and gdi descriptors: names, schema strings, decode and encode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "msg_util.h"

namespace {

// What is expected of one descriptor. The tests loop over these rows and treat each code outside
// accepted as one that decode must refuse and encode must hand to the base.
struct desc_row {
    unsigned iface;
    const char* name;
    std::set<int32_t> accepted;
    int32_t decode_check;  // the number of the failure for other codes
};

// Both ends are included: range(0x1d, 0x22) holds six codes. If first is greater than last the set
// is empty.
std::set<int32_t> range(int32_t first, int32_t last) {
    std::set<int32_t> s;
    for (int32_t c = first; c <= last; ++c) s.insert(c);
    return s;
}

const desc_row& desc_rows(std::size_t i) {
    // Built once, on the first call, so the returned references stay valid for the rest of the
    // run. The index is not checked and must be below kDescCount. The gti set has gaps and shares
    // 0xe and 0x11 with gco.
    static const desc_row rows[] = {
        {uc_if_gco, "gco", range(0x7, 0x1c), 1298},
        {uc_if_gti, "gti", {0x4, 0x5, 0x6, 0xe, 0x11}, 1363},
        {uc_if_gdi, "gdi", range(0x1d, 0x22), 1417},
    };
    return rows[i];
}
// Must equal the number of rows in desc_rows; a row added there without raising this would not be
// tested.
constexpr std::size_t kDescCount = 3;

// Distinct non-zero bytes for the fields of a type.
bytes field_bytes(std::size_t n) {
    bytes b(n);
    // Gives 0x11, 0x2e, 0x4b, 0x68 and so on, modulo 256. The step is odd, so no value repeats
    // within 256 bytes, and the first zero would come at index 123, far beyond the 21 bytes of the
    // longest type.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(0x11 + 0x1d * i);
    return b;
}

TEST(descriptor, names_and_schema_pointers) {
    gco a, b;
    EXPECT_STREQ(a.name(), "gco");
    // Two objects must return the same pointer, not merely equal text; EXPECT_EQ on character
    // pointers compares addresses.
    EXPECT_EQ(a.name(), b.name());
    EXPECT_EQ(a.schema(), b.schema());
    EXPECT_EQ(a.schema(), gco_schema);
    EXPECT_STREQ(gti().name(), "gti");
    EXPECT_EQ(gti().schema(), gti_schema);
    EXPECT_STREQ(gdi().name(), "gdi");
    EXPECT_EQ(gdi().schema(), gdi_schema);
}

TEST(descriptor, round_trip_of_every_accepted_type) {
    for (std::size_t d = 0; d < kDescCount; ++d) {
        const desc_row& row = desc_rows(d);
        const iface_desc& desc = desc_of(row.iface);
        for (int32_t code : row.accepted) {
            const uc_type_info* info = uc_info(code);
            ASSERT_NE(info, nullptr);
            SCOPED_TRACE(std::string(row.name) + " " + info->name);
            // The wire size includes the type byte, which decode does not read: it takes the code
            // from the header passed to it.
            const bytes in = field_bytes(info->wire - 1);
            byte_source src(in);
            wire_stream ws(&src);
            uc_buf dest;
            desc.decode(ws, uc(code, 0), dest);
            EXPECT_TRUE(ws.good());
            EXPECT_EQ(src.consumed(), in.size());
            EXPECT_EQ(dest._size, info->size);
            EXPECT_EQ(dest.eType(), code);
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&dest);
            for (std::size_t i = info->size; i < sizeof dest; ++i) ASSERT_EQ(p[i], 0xA5) << "byte " << i;

            // Encoding must give back the type byte and then exactly the bytes decoded. Flags are
            // not reduced to 0 or 1, so a uc_ren read from 11 is written as 13 11.
            bytes want(1 + in.size());
            want[0] = static_cast<uint8_t>(code);
            std::copy(in.begin(), in.end(), want.begin() + 1);
            gu_stat st;
            EXPECT_EQ(hex_of(encoded(desc, dest, &st)), hex_of(want));
            EXPECT_TRUE(st.good());
        }
    }
}

TEST(descriptor, decode_rejects_other_codes_and_leaves_the_destination) {
    for (std::size_t d = 0; d < kDescCount; ++d) {
        const desc_row& row = desc_rows(d);
        const iface_desc& desc = desc_of(row.iface);
        for (int32_t code = -1; code <= 0x24; ++code) {
            if (row.accepted.count(code)) continue;
            SCOPED_TRACE(std::string(row.name) + " code " + std::to_string(code));
            // Eight bytes are on offer, so a count of zero consumed shows that the code is refused
            // before any read, not that the source ran out.
            byte_source src(field_bytes(8));
            wire_stream ws(&src);
            uc_buf dest;
            // A valid code in the destination must not matter, because the choice of type rests on
            // the header argument. It also has to survive the refusal, as the comparison with
            // before checks.
            dest.type = 0x13;
            uc_buf before = dest;
            desc.decode(ws, uc(code, 0), dest);
            EXPECT_EQ(ws.kind, gu_stat::kFail);
            EXPECT_STREQ(ws.text, "umigen");
            EXPECT_EQ(ws.number, row.decode_check);
            EXPECT_EQ(src.consumed(), 0u);
            EXPECT_TRUE(same_bytes(dest, before));
        }
    }
}

TEST(descriptor, encode_of_other_codes_falls_back_to_the_base) {
    for (std::size_t d = 0; d < kDescCount; ++d) {
        const desc_row& row = desc_rows(d);
        const iface_desc& desc = desc_of(row.iface);
        for (int32_t code = -1; code <= 0x24; ++code) {
            if (row.accepted.count(code)) continue;
            SCOPED_TRACE(std::string(row.name) + " code " + std::to_string(code));
            // A full-sized record of the type, so a wrong dispatch would write it.
            uc_buf b;
            if (const def_type* t = def_type_of(code)) t->make(b, code, 0);
            // Codes without a catalog type, such as -1 or 0x23, skip make, so the type has to be
            // set here.
            b.type = code;
            gu_stat st;
            const bytes out = encoded(desc, b, &st);
            // The base writes 0, 1 and 2 as a lone type byte. Everything else fails without
            // output, including types of another interface, such as 0x1d given to gco.
            if (code >= 0 && code <= 2) {
                EXPECT_EQ(out, bytes{static_cast<uint8_t>(code)});
                EXPECT_TRUE(st.good());
            } else {
                EXPECT_TRUE(out.empty());
                EXPECT_EQ(st.kind, gu_stat::kFail);
                EXPECT_STREQ(st.text, "umi");
                EXPECT_EQ(st.number, 139);
            }
        }
    }
}

TEST(descriptor, gco_decodes_an_open_request_from_four_bytes) {
    byte_source src({1, 0x15, 0, 0, 0x77});
    wire_stream ws(&src);
    uc_buf dest;
    gco().decode(ws, uc(0x9, 0), dest);
    EXPECT_TRUE(ws.good());
    // The four fields take one byte each, so 0x77 stays in the source for the next reader.
    EXPECT_EQ(src.consumed(), 4u);
    const uc_open& o = narrow<uc_open>(dest);
    EXPECT_EQ(o._size, 24u);
    EXPECT_EQ(o.ifConfig.fSc, 1u);
    EXPECT_EQ(o.ifConfig.iPa, 0x15u);
}

TEST(descriptor, a_short_read_keeps_the_defaults_of_the_fields_not_read) {
    byte_source src({0x01, 0x02, 0x00});  // cEos, fDelEnd, fEos7; the rest missing
    wire_stream ws(&src);
    uc_buf dest;
    gco().decode(ws, uc(0xd, 0), dest);
    // The fourth byte, chEos[0], is the first one missing, and that failed read sets the status.
    EXPECT_STREQ(ws.text, "wire");
    EXPECT_EQ(ws.number, 55);
    const uc_crd& r = narrow<uc_crd>(dest);
    EXPECT_EQ(r._size, 44u);
    EXPECT_EQ(r.termIn.cEos, 1u);
    // The 2 has replaced the default of 1, while cMax was not reached and keeps its 0. This needs
    // the record to be constructed before its fields are read.
    EXPECT_EQ(r.termIn.fDelEnd, 2u);
    EXPECT_EQ(r.cMax, 0u);
}

TEST(descriptor, decode_on_a_failed_stream_still_builds_the_defaults) {
    byte_source src({0x09, 0x09, 0x09, 0x09});
    wire_stream ws(&src);
    // The stream has failed before decode starts, so nothing may be read, yet the destination must
    // still become a valid uc_wait. Otherwise the narrowing below would assert on its type.
    ws.fail("wire", 55);
    uc_buf dest;
    gco().decode(ws, uc(0x14, 0), dest);
    EXPECT_EQ(src.consumed(), 0u);
    const uc_wait& w = narrow<uc_wait>(dest);
    EXPECT_EQ(w._size, 24u);
    EXPECT_EQ(w.fWait, 0u);

    // A rejected code replaces the earlier status.
    gdi().decode(ws, uc(0x14, 0), dest);
    EXPECT_STREQ(ws.text, "umigen");
    EXPECT_EQ(ws.number, 1417);
}

TEST(descriptor, shared_status_types_decode_on_gco_and_gti) {
    for (unsigned iface : {uc_if_gco, uc_if_gti}) {
        for (int32_t code : {0xe, 0x11}) {
            SCOPED_TRACE(std::string(iface_name(iface)) + " " + std::to_string(code));
            byte_source src(field_bytes(uc_info(code)->wire - 1));
            wire_stream ws(&src);
            uc_buf dest;
            desc_of(iface).decode(ws, uc(code, 0), dest);
            EXPECT_TRUE(ws.good());
            // eErr is the first field, four bytes with the high byte first, so it is made of the
            // first four values of field_bytes: 11 2e 4b 68. Narrowing to uc_stat also accepts
            // 0x11, which derives from it.
            EXPECT_EQ(narrow<uc_stat>(dest).eErr, 0x112e4b68u);
        }
    }
}

TEST(descriptor, gdi_encodes_a_stat_end_in_six_bytes) {
    uc_gdi_stat_end r;
    r.fStat = 0x01020304;
    r.fEND = 1;
    EXPECT_EQ(hex_of(encoded(gdi(), r)), "20 01 02 03 04 01");
}

// ---- schema strings, rebuilt from the catalog table ----------------------
struct shape {
    std::string name;
    std::string base;  // empty for option records and for types based on uc
    // Comma-separated entries such as "Int4:u_int,Int1:bool", for the type's own fields only.
    std::string scalars;
    std::vector<std::string> subs;
};

void add_scalar(shape& s, const char* kind, int width) {
    if (!s.scalars.empty()) s.scalars += ',';
    s.scalars += "Int" + std::to_string(width) + ":" + kind;
}

std::vector<shape> shapes_from_def() {
    std::vector<shape> v;
    // time_val is added by hand so that group can find it when a message names it as a sub-record.
    v.push_back({"time_val", "", "Int4:u_int,Int4:u_int", {}});
// Each entry of umigen.def expands to a statement in this function. UC_OPT and UC_MSG start a new
// shape, and the entries after them add to v.back(), so fields must follow the record they belong
// to.
#define UC_OPT(name) v.push_back({#name, "", "", {}});
#define UC_MSG(code, name, base, ifaces) v.push_back({#name, std::string(#base) == "uc" ? "" : #base, "", {}});
#define UC_FIELD(kind, width, name) add_scalar(v.back(), #kind, width);
#define UC_ARRAY(kind, width, name, n) add_scalar(v.back(), #kind, width);  // an array is listed once
#define UC_SUB(type, name) v.back().subs.push_back(#type);
#define UC_END(name)
#include "umigen.def"
    return v;
}

std::string group(const std::string& name) {
    static const std::vector<shape> shapes = shapes_from_def();
    for (const shape& s : shapes) {
        if (s.name != name) continue;
        // A group is base, scalars and sub-records between slashes, with the base and the
        // sub-records expanded recursively. Scalars come before sub-records whatever their order
        // in the record: uc_out lists iTrans and fLast ahead of its time.
        std::string g = "(" + (s.base.empty() ? "" : group(s.base)) + "/" + s.scalars + "/";
        for (std::size_t i = 0; i < s.subs.size(); ++i) g += (i ? "," : "") + group(s.subs[i]);
        return g + ")";
    }
    // An unknown name marks the test as failed but lets it go on, so the remaining groups are
    // still compared.
    ADD_FAILURE() << "no record " << name;
    return "";
}

struct schema_row {
    const char* name;
    unsigned iface;
    const char* schema;
    std::size_t length;
    // Order counts, because the groups are joined in this order and compared with the whole
    // schema. Option records such as dev_addr have entries of their own besides being nested in
    // messages.
    std::vector<std::string> groups;
};

TEST(schema, strings_are_the_groups_of_the_catalog) {
    const schema_row rows[] = {
        {"gco", uc_if_gco, gco_schema, 1042,
         {"dev_addr", "term_out", "term_in", "uc_out", "uc_cmd", "uc_cwr", "uc_crd", "uc_open", "uc_close",
          "uc_stat", "uc_crd_rep", "uc_out_rep", "ifc_arch", "uc_stat_info", "uc_ifc", "uc_wait", "uc_ren",
          "uc_stb", "uc_lines", "uc_lines_rep", "uc_ca", "uc_ist", "uc_gco_19", "uc_ppc", "uc_pp",
          "uc_pp_rep"}},
        {"gti", uc_if_gti, gti_schema, 158,
         {"uc_gti_port", "uc_gti_port_val", "uc_gti_4", "uc_stat", "uc_stat_info"}},
        {"gdi", uc_if_gdi, gdi_schema, 122,
         {"uc_gdi_stat", "uc_gdi_stat_end", "uc_gdi_event", "uc_gdi_end", "uc_gdi_1f", "uc_gdi_stb"}},
    };
    for (const schema_row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string want;
        std::set<std::string> listed;
        for (const std::string& g : r.groups) {
            want += group(g);
            listed.insert(g);
        }
        EXPECT_EQ(std::string(r.schema), want);
        // A fixed number, so the test fails even if the schema and the rebuilt string change
        // together.
        EXPECT_EQ(std::strlen(r.schema), r.length);
        // Every message type of the interface has its group, and no other does.
        for (const def_type& t : def_types())
            EXPECT_EQ(listed.count(t.name) == 1, (uc_info(t.code)->ifaces & r.iface) != 0) << t.name;
    }
}

TEST(schema, group_rules) {
    EXPECT_EQ(group("uc_close"), "(//)");
    // chEos holds three characters but appears as one Int1:char, so the schema does not show the
    // array's length.
    EXPECT_EQ(group("term_in"), "(/Int1:u_int,Int1:bool,Int1:bool,Int1:char/)");
    EXPECT_EQ(group("uc_out"), "(/Int4:u_int,Int1:bool/(/Int4:u_int,Int4:u_int/))");
    // The last occurrence starts exactly one group length before the end, which means that the gco
    // schema ends with uc_pp_rep.
    EXPECT_EQ(std::string(gco_schema).rfind(group("uc_pp_rep")), std::strlen(gco_schema) - group("uc_pp_rep").size());
}

}  // namespace
