// The message catalog: layout, defaults, narrowing, byte form and printers.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "msg_util.h"

namespace {

// Short names for the interface bits, so that a row can join them: uc_stat and uc_stat_info carry
// co | ti because both gco and gti accept them.
constexpr unsigned co = uc_if_gco, ti = uc_if_gti, di = uc_if_gdi;

// The catalog as the driver's record format states it.
struct catalog_row {
    int32_t code;
    const char* name;
    int32_t base;  // -1 for uc
    unsigned ifaces;
    // Bytes of the record in memory: two header words, then one 32-bit word per field whatever its
    // width in the byte form. uc_crd has nine field words, so 8 + 9 * 4 = 44.
    uint32_t size;
    // Bytes of the encoded form, with the leading type byte counted. uc_stat is 1 + 3 * 4 = 13.
    uint32_t wire;
};
// A derived row counts its base's fields in both sizes. uc_cwr adds five words to uc_out, so 24 +
// 20 = 44 in memory, and five one-byte fields, so 14 + 5 = 19 in the byte form.
const catalog_row kCatalog[] = {
    {0x04, "uc_gti_4", -1, ti, 8, 1},          {0x05, "uc_gti_port", -1, ti, 12, 2},
    {0x06, "uc_gti_port_val", 0x5, ti, 16, 3}, {0x07, "uc_stb", -1, co, 20, 5},
    {0x08, "uc_out", -1, co, 24, 14},          {0x09, "uc_open", -1, co, 24, 5},
    {0x0a, "uc_close", -1, co, 8, 1},          {0x0b, "uc_cmd", 0x8, co, 24, 14},
    {0x0c, "uc_cwr", 0x8, co, 44, 19},         {0x0d, "uc_crd", -1, co, 44, 19},
    {0x0e, "uc_stat", -1, co | ti, 20, 13},    {0x0f, "uc_crd_rep", 0xe, co, 28, 15},
    {0x10, "uc_out_rep", 0xe, co, 24, 17},     {0x11, "uc_stat_info", 0xe, co | ti, 32, 22},
    {0x12, "uc_ifc", -1, co, 16, 9},           {0x13, "uc_ren", -1, co, 12, 2},
    {0x14, "uc_wait", -1, co, 24, 17},         {0x15, "uc_lines", -1, co, 8, 1},
    {0x16, "uc_lines_rep", 0xe, co, 24, 17},   {0x17, "uc_ca", -1, co, 16, 3},
    {0x18, "uc_ist", -1, co, 12, 2},           {0x19, "uc_gco_19", -1, co, 8, 1},
    {0x1a, "uc_ppc", -1, co, 16, 3},           {0x1b, "uc_pp", -1, co, 8, 1},
    {0x1c, "uc_pp_rep", 0xe, co, 24, 14},      {0x1d, "uc_gdi_stat", -1, di, 12, 5},
    {0x1e, "uc_gdi_end", -1, di, 12, 2},       {0x1f, "uc_gdi_1f", -1, di, 8, 1},
    {0x20, "uc_gdi_stat_end", 0x1d, di, 16, 6}, {0x21, "uc_gdi_event", 0x1d, di, 16, 9},
    {0x22, "uc_gdi_stb", -1, di, 20, 13},
};

TEST(catalog, table_matches_the_record_format) {
    // The equal count catches a type that exists without a row here; the loop below catches a row
    // without a type.
    ASSERT_EQ(def_types().size(), sizeof kCatalog / sizeof kCatalog[0]);
    for (const catalog_row& s : kCatalog) {
        SCOPED_TRACE(s.name);
        const uc_type_info* p = uc_info(s.code);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->code, s.code);
        EXPECT_STREQ(p->name, s.name);
        EXPECT_EQ(p->base, s.base);
        EXPECT_EQ(p->ifaces, s.ifaces);
        EXPECT_EQ(p->size, s.size);
        EXPECT_EQ(p->wire, s.wire);
        const def_type* t = def_type_of(s.code);
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t->name, s.name);
    }
    // Codes on either side of the catalog's range must find nothing. 0x104 has the low byte of
    // uc_gti_4, so a lookup that cut the code to one byte would wrongly succeed.
    for (int32_t code : {-1, 0, 1, 2, 3, 0x23, 0x104}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(uc_info(code), nullptr);
    }
}

TEST(catalog, construction_sets_size_type_and_defaults) {
    for (const catalog_row& s : kCatalog) {
        SCOPED_TRACE(s.name);
        uc_buf b;
        // Size 0 asks the constructor for the type's own size, so 0xd yields 44.
        uc& r = def_type_of(s.code)->make(b, s.code, 0);
        // The record must start at the buffer's first byte, since other tests reach it by casting
        // the buffer itself.
        EXPECT_EQ(static_cast<void*>(&r), static_cast<void*>(&b));
        EXPECT_EQ(r._size, s.size);
        EXPECT_EQ(r.eType(), s.code);
        // Words 0 and 1 are the header, _size and type, so fields start at word 2. A 12-byte
        // uc_ren has only word 2 to check, and an 8-byte uc_close has none.
        for (std::size_t i = 2; i < s.size / 4; ++i) {
            // Only the read options of 0xd start non-zero: fDelEnd, word 3.
            const uint32_t want = s.code == 0xd && i == 3 ? 1 : 0;
            EXPECT_EQ(word(r, i), want) << "word " << i;
        }
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&b);
        // The buffer is expected to start out filled with 0xA5, so a changed byte past s.size
        // means that the constructor wrote beyond its own record. ASSERT ends the test at the
        // first such byte instead of reporting each one.
        for (std::size_t i = s.size; i < sizeof b; ++i) ASSERT_EQ(p[i], 0xA5) << "byte " << i;

        uc_buf c;
        // 0x33 and 100 match no row, so a base constructor that put in its own code or size would
        // show, for example uc_out beneath uc_cwr.
        uc& sized = def_type_of(s.code)->make(c, 0x33, 100);
        EXPECT_EQ(sized._size, 100u) << "an explicit size passes through every base";
        EXPECT_EQ(sized.eType(), 0x33) << "the type code passes unchanged";
    }
}

TEST(catalog, typed_defaults) {
    EXPECT_EQ(uc_cmd()._size, 24u);
    // uc_cmd is as large as its base uc_out, 24 bytes, so only the type code tells the two apart.
    EXPECT_EQ(uc_cmd().eType(), 0xb);
    EXPECT_EQ(uc_cwr()._size, 44u);
    EXPECT_EQ(uc_stat_info()._size, 32u);
    EXPECT_EQ(uc_crd().termIn.fDelEnd, 1u);
    term_in t;
    EXPECT_EQ(t.cEos, 0u);
    EXPECT_EQ(t.fDelEnd, 1u);
    EXPECT_EQ(t.fEos7, 0u);
    term_out o;
    EXPECT_EQ(o.set_end(true).fEnd, 1u);
    // The second call on the same object shows that set_end also clears the flag, not just sets
    // it.
    EXPECT_EQ(o.set_end(false).fEnd, 0u);
}

// Accepted codes of each narrowing: the type's own and its derived types'.
std::set<int32_t> accepted_by(int32_t target) {
    // The four cases are the codes that appear as a base in kCatalog. A new derived type needs its
    // code added here too, or accept_sets fails for its base.
    switch (target) {
        case 0x5: return {0x5, 0x6};
        case 0x8: return {0x8, 0xb, 0xc};
        case 0xe: return {0xe, 0xf, 0x10, 0x11, 0x16, 0x1c};
        case 0x1d: return {0x1d, 0x20, 0x21};
        default: return {target};
    }
}

std::string narrow_text_of(const std::set<int32_t>& codes) {
    std::ostringstream os;
    os << std::hex;
    // The set iterates in ascending order, which fixes the order of the conditions. tellp() is 0
    // before the first write, so the separator appears only between codes: {0x5, 0x6} gives
    // "puc->eType() == 0x5 || puc->eType() == 0x6".
    for (int32_t c : codes) os << (os.tellp() > 0 ? " || " : "") << "puc->eType() == 0x" << c;
    return os.str();
}

TEST(narrowing, accept_sets) {
    for (const catalog_row& s : kCatalog) {
        SCOPED_TRACE(s.name);
        const std::set<int32_t> want = accepted_by(s.code);
        // The range runs past both ends of the catalog, 0x4 to 0x22, so codes without a type are
        // tried against each target as well.
        for (int32_t code = -1; code <= 0x24; ++code)
            EXPECT_EQ(uc_accepts(s.code, code), want.count(code) == 1) << "code " << code;
        EXPECT_EQ(uc_narrow_text(s.code), narrow_text_of(want));
    }
    // Spelled out in full, these strings check the format independently of narrow_text_of, whose
    // own mistakes the loop could not show.
    EXPECT_STREQ(uc_narrow_text(0x4), "puc->eType() == 0x4");
    EXPECT_STREQ(uc_narrow_text(0x8), "puc->eType() == 0x8 || puc->eType() == 0xb || puc->eType() == 0xc");
    EXPECT_STREQ(uc_narrow_text(0x1d),
                 "puc->eType() == 0x1d || puc->eType() == 0x20 || puc->eType() == 0x21");
    EXPECT_EQ(uc_narrow_text(0x3), nullptr);
}

TEST(narrowing, views_the_same_record) {
    uc_stat_info info;
    info.eErr = 6;
    info.info.cIntr = 9;
    uc& r = info;
    // The object is a uc_stat_info, code 0x11, which the uc_stat narrowing accepts as a derived
    // type. Reading 6 back shows that the base fields are seen in place.
    EXPECT_EQ(narrow<uc_stat>(r).eErr, 6u);
    EXPECT_EQ(&narrow<uc_stat_info>(r).info, &info.info);
    uc_cwr w;
    const uc& cr = w;
    // Comparing addresses proves that the const form also returns a view of w and not a copy.
    EXPECT_EQ(&narrow<uc_out>(cr), &w);
}

TEST(narrowing, a_foreign_type_asserts_with_the_accepted_codes) {
    uc_stat st;
    uc_stat_info info;
    uc_gdi_stb stb;
    uc_gti_port port;
    // EXPECT_DEATH runs the statement in a child process and matches its error output against a
    // regular expression. The condition contains parentheses and bars, which are operators there,
    // so it goes through literal().
    EXPECT_DEATH(narrow<uc_out>(static_cast<uc&>(st)),
                 literal("puc->eType() == 0x8 || puc->eType() == 0xb || puc->eType() == 0xc") + ".*umigen");
    // Narrowing to a derived type must reject a plain base record. The comma after 0x11 pins the
    // end of the condition, so a longer list of accepted codes would not match.
    EXPECT_DEATH(narrow<uc_stat_info>(static_cast<uc&>(st)), literal("puc->eType() == 0x11,") + ".*umigen");
    EXPECT_DEATH(narrow<uc_gdi_stat>(static_cast<uc&>(stb)),
                 literal("puc->eType() == 0x1d || puc->eType() == 0x20 || puc->eType() == 0x21") + ".*umigen");
    EXPECT_DEATH(narrow<uc_gti_4>(static_cast<const uc&>(port)), literal("puc->eType() == 0x4,") + ".*umigen");
    EXPECT_DEATH(narrow<uc_ren>(static_cast<uc&>(info)), literal("puc->eType() == 0x13,"));
}

TEST(byte_form, representative_types) {
    struct row {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing. Each one
        // constructs its record in the buffer first, so fields it does not set hold their
        // defaults.
        void (*fill)(uc_buf&);
        const char* hex;
    } rows[] = {
        {"uc_ren set", [](uc_buf& b) { new (&b) uc_ren(); reinterpret_cast<uc_ren&>(b).fSet = 1; }, "13 01"},
        {"uc_ifc 1 s",
         [](uc_buf& b) { new (&b) uc_ifc(); reinterpret_cast<uc_ifc&>(b).ti = time_val{1, 0}; },
         "12 00 00 00 01 00 00 00 00"},
        {"uc_gti_4", [](uc_buf& b) { new (&b) uc_gti_4(); }, "04"},
        {"uc_close", [](uc_buf& b) { new (&b) uc_close(); }, "0a"},
        {"uc_lines", [](uc_buf& b) { new (&b) uc_lines(); }, "15"},
        {"uc_gco_19", [](uc_buf& b) { new (&b) uc_gco_19(); }, "19"},
        {"uc_pp", [](uc_buf& b) { new (&b) uc_pp(); }, "1b"},
        {"uc_gdi_1f", [](uc_buf& b) { new (&b) uc_gdi_1f(); }, "1f"},
        {"uc_pp_rep fPpr 0x1ff",
         [](uc_buf& b) {
             uc_pp_rep& r = *new (&b) uc_pp_rep();
             r.eErr = 6;
             // The field takes one byte in the byte form, so 0x1ff is written as ff.
             r.fPpr = 0x1ff;
         },
         "1c 00 00 00 06 00 00 00 00 00 00 00 00 ff"},
        {"uc_stb two-byte iStb",
         [](uc_buf& b) {
             uc_stb& r = *new (&b) uc_stb();
             // iStb takes two bytes, high byte first: 0x12345 loses its top digit and becomes 23
             // 45.
             r.iStb = 0x12345;
             r.fMss = 1;
         },
         "07 23 45 01 00"},
        {"uc_cwr inherited fields first",
         [](uc_buf& b) {
             // The inherited tiTmo, iTrans and fLast come before the five bytes of termOut. chEos
             // 0x10a keeps only its low byte, 0a.
             uc_cwr& r = *new (&b) uc_cwr();
             r.tiTmo = time_val{2, 0x100};
             r.iTrans = 0x0a0b0c0d;
             r.fLast = 1;
             r.termOut.chEos = 0x10a;
             r.termOut.fEnd = 1;
             r.termOut.fHighSpeed = 1;
         },
         "0c 00 00 00 02 00 00 01 00 0a 0b 0c 0d 01 0a 01 00 00 01"},
        {"uc_crd read options",
         [](uc_buf& b) {
             uc_crd& r = *new (&b) uc_crd();
             // fDelEnd is not set here, so the 01 after cEos is its default. All three chEos bytes
             // are written although cEos is 2.
             r.termIn.cEos = 2;
             r.termIn.chEos[0] = 10;
             r.termIn.chEos[1] = 13;
             r.termIn.chEos[2] = 0;
             r.tiTmo = time_val{3, 4};
             r.cMax = 512;
         },
         "0d 02 01 00 0a 0d 00 00 00 00 03 00 00 00 04 00 00 02 00"},
        {"uc_open",
         [](uc_buf& b) {
             uc_open& r = *new (&b) uc_open();
             r.ifConfig.fSc = 1;
             r.ifConfig.iPa = 21;
             r.ifConfig.fSa = 1;
             r.ifConfig.iSa = 0x60;
         },
         "09 01 15 01 60"},
        {"uc_stat_info",
         [](uc_buf& b) {
             uc_stat_info& r = *new (&b) uc_stat_info();
             r.eErr = 1;
             r.iErr = 2;
             r.fStat = 3;
             // eArch is a single byte, so 0x104 becomes 04, while cIntr and fLinec take four bytes
             // each.
             r.info.eArch = 0x104;
             r.info.cIntr = 5;
             r.info.fLinec = 6;
         },
         "11 00 00 00 01 00 00 00 02 00 00 00 03 04 00 00 00 05 00 00 00 06"},
        {"uc_gti_port_val",
         [](uc_buf& b) {
             uc_gti_port_val& r = *new (&b) uc_gti_port_val();
             r.iPort = 3;
             r.iVal = 4;
         },
         "06 03 04"},
        {"uc_gdi_stat_end",
         [](uc_buf& b) {
             uc_gdi_stat_end& r = *new (&b) uc_gdi_stat_end();
             r.fStat = 0x11223344;
             r.fEND = 1;
         },
         "20 11 22 33 44 01"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        uc_buf b;
        r.fill(b);
        // A type on two interfaces is encoded through the first match, gco before gti. This
        // matters for uc_stat_info, which both accept.
        const iface_desc& d = desc_of(uc_info(b.eType())->ifaces & uc_if_gco   ? uc_if_gco
                                      : uc_info(b.eType())->ifaces & uc_if_gti ? uc_if_gti
                                                                               : uc_if_gdi);
        gu_stat st;
        EXPECT_EQ(hex_of(encoded(d, b, &st)), r.hex);
        // Cutting a value to its field width is not an error, so the status stays good for the
        // rows with oversized values too.
        EXPECT_TRUE(st.good());
    }
}

TEST(byte_form, oversized_values_keep_their_low_bytes) {
    uc_pp_rep r;
    r.fPpr = 0x1ff;
    std::stringbuf sb;
    wire_stream out(&sb);
    encode(out, r);
    wire_stream in(&sb);
    uint32_t type = 0;
    // encode writes the type byte ahead of the fields, but decode reads fields only. The type must
    // be taken off first, or 0x1c would be read as the start of eErr.
    in.get1(type);
    uc_pp_rep back;
    decode(in, back);
    EXPECT_TRUE(in.good());
    EXPECT_EQ(type, 0x1cu);
    EXPECT_EQ(back.fPpr, 0xffu);
}

TEST(byte_form, term_in_reads_six_bytes) {
    // Three single bytes and the three chEos entries make six, so 0x99 must stay unread. The count
    // of 7 exceeds the array's three entries, yet it neither changes how much is read nor gets
    // clamped.
    byte_source src({7, 1, 0, 'a', 'b', 'c', 0x99});
    wire_stream ws(&src);
    term_in t;
    decode(ws, t);
    EXPECT_TRUE(ws.good());
    EXPECT_EQ(src.consumed(), 6u);
    EXPECT_EQ(t.cEos, 7u);
    EXPECT_EQ(t.chEos[0], uint32_t('a'));
    EXPECT_EQ(t.chEos[2], uint32_t('c'));
}

// Printed form of every type, with word i after the header holding 10 + i,
// so hexadecimal and decimal parts show; then 255 shows the base left over.
struct print_row {
    int32_t code;
    const char* text;
};
// The header is printed in hexadecimal and a time_val switches the stream to decimal for whatever
// follows. Rows that contain a time therefore end in 255 and the others in ff. In 0xd, termIn
// comes before the time and shows a to f, while cMax comes after it and shows 18.
const print_row kPrinted[] = {
    {0x04, "type=4 ff"},
    {0x05, "type=5 iPort=a ff"},
    {0x06, "type=6 iPort=a iVal=b ff"},
    {0x07, "type=7 iStb=a fMss=b fNew=c ff"},
    {0x08, "type=8 tiTmo=10:11 iTrans=12 fLast=13 255"},
    {0x09, "type=9 ifConfig= fSc=a iPa=b fSa=c iSa=d ff"},
    {0x0a, "type=a ff"},
    {0x0b, "type=b tiTmo=10:11 iTrans=12 fLast=13 255"},
    {0x0c, "type=c tiTmo=10:11 iTrans=12 fLast=13 termOut= chEos=14 fEnd=15 fEoiEos=16 fEos7=17 fHighSpeed=18 255"},
    {0x0d, "type=d termIn= cEos=a fDelEnd=b fEos7=c chEos= d e f tiTmo=16:17 cMax=18 255"},
    {0x0e, "type=e eErr=a iErr=b fStat=c ff"},
    {0x0f, "type=f eErr=a iErr=b fStat=c fDel=d fDelEnd=e ff"},
    {0x10, "type=10 eErr=a iErr=b fStat=c cTrans=d ff"},
    {0x11, "type=11 eErr=a iErr=b fStat=c info= eArch=d cIntr=e fLinec=f ff"},
    {0x12, "type=12 ti=10:11 255"},
    {0x13, "type=13 fSet=a ff"},
    {0x14, "type=14 ti=10:11 fWait=12 fClear=13 255"},
    {0x15, "type=15 ff"},
    {0x16, "type=16 eErr=a iErr=b fStat=c fStat=d ff"},
    {0x17, "type=17 fCa=a fTcs=b ff"},
    {0x18, "type=18 fIst=a ff"},
    {0x19, "type=19 ff"},
    {0x1a, "type=1a fEnable=a fSPPP=b ff"},
    {0x1b, "type=1b ff"},
    {0x1c, "type=1c eErr=a iErr=b fStat=c fPpr=d ff"},
    {0x1d, "type=1d fStat=a ff"},
    {0x1e, "type=1e fEND=a ff"},
    {0x1f, "type=1f ff"},
    {0x20, "type=20 fStat=a fEND=b ff"},
    {0x21, "type=21 fStat=a eEvent=b ff"},
    {0x22, "type=22 fStb=a fSre=b fForce=c ff"},
};

TEST(printing, every_type) {
    ASSERT_EQ(sizeof kPrinted / sizeof kPrinted[0], def_types().size());
    for (const print_row& p : kPrinted) {
        const def_type* t = def_type_of(p.code);
        ASSERT_NE(t, nullptr);
        SCOPED_TRACE(t->name);
        uc_buf b;
        uc& r = t->make(b, p.code, 0);
        // Word 2, the first field, gets 8 + 2 = 10, printed as a in hexadecimal. The bound uses
        // the _size that make has just set.
        for (std::size_t i = 2; i < r._size / 4; ++i) set_word(r, i, static_cast<uint32_t>(8 + i));
        std::ostringstream typed, any;
        // One stream starts in octal and the other in the default decimal. Equal text from both
        // shows that a message printer sets its own base and does not depend on the caller's.
        typed << std::oct;
        t->print(typed, r) << ' ' << 255;
        EXPECT_EQ(typed.str(), p.text);
        // uc_print has to find the printer from the type code in the record, whereas t->print was
        // called directly.
        uc_print(any, r) << ' ' << 255;
        EXPECT_EQ(any.str(), p.text);
    }
}

TEST(printing, uc_print_falls_back_to_the_base_printer) {
    std::ostringstream os;
    uc_print(os, uc(0x3, 8)) << ' ';
    // The code is that of uc_ren, which needs 12 bytes, but _size says 8. Printing fSet would read
    // past the object, so the size has to be checked along with the code.
    uc_print(os, uc(0x13, 8));  // too small to hold a uc_ren
    EXPECT_EQ(os.str(), "type=3 type=13");
}

TEST(printing, all_bits_set_prints_unsigned_in_either_base) {
    uc_crd r;
    // The same bit pattern is used in a hexadecimal and a decimal position: ffffffff before the
    // time, 4294967295 after it, and never -1.
    r.termIn.cEos = 0xffffffff;
    r.cMax = 0xffffffff;
    r.tiTmo = time_val{1, 0};
    EXPECT_EQ(printed(r),
              "type=d termIn= cEos=ffffffff fDelEnd=1 fEos7=0 chEos= 0 0 0 tiTmo=1:0 cMax=4294967295");
    uc_cwr w;
    w.iTrans = 0xffffffff;
    w.termOut.chEos = 10;
    w.termOut.fEnd = 1;
    EXPECT_EQ(printed(w),
              "type=c tiTmo=0:0 iTrans=4294967295 fLast=0 termOut= chEos=10 fEnd=1 fEoiEos=0 fEos7=0 "
              "fHighSpeed=0");
    uc_stat s;
    s.eErr = 0xffffffff;
    EXPECT_EQ(printed(s), "type=e eErr=ffffffff iErr=0 fStat=0");
}

TEST(printing, trace_examples) {
    uc_open o;
    o.ifConfig.fSc = 1;
    o.ifConfig.iPa = 21;
    // iPa 21 appears as 15 because uc_open holds no time, so the hexadecimal base of the header
    // lasts to the end.
    EXPECT_EQ("open " + printed(o), "open type=9 ifConfig= fSc=1 iPa=15 fSa=0 iSa=0");
    uc_out_rep rep;
    rep.cTrans = 5;
    EXPECT_EQ("cwr " + printed(rep), "cwr type=10 eErr=0 iErr=0 fStat=0 cTrans=5");
}

TEST(printing, option_records_keep_the_stream_base) {
    term_in t;
    t.chEos[0] = 10;
    t.chEos[1] = 13;
    t.chEos[2] = 0;
    dev_addr a;
    a.iPa = 30;
    term_out o;
    o.chEos = 10;
    ifc_arch arch;
    arch.cIntr = 17;
    struct row {
        // Holds a base manipulator such as std::hex, which takes effect when inserted into the
        // stream.
        std::ios_base& (*base)(std::ios_base&);
        const char* text;
    } rows[] = {
        {std::hex,
         " cEos=0 fDelEnd=1 fEos7=0 chEos= a d 0| fSc=0 iPa=1e fSa=0 iSa=0| chEos=a fEnd=0 fEoiEos=0 fEos7=0 "
         "fHighSpeed=0| eArch=0 cIntr=11 fLinec=0|ff"},
        {std::dec,
         " cEos=0 fDelEnd=1 fEos7=0 chEos= 10 13 0| fSc=0 iPa=30 fSa=0 iSa=0| chEos=10 fEnd=0 fEoiEos=0 fEos7=0 "
         "fHighSpeed=0| eArch=0 cIntr=17 fLinec=0|255"},
        {std::oct,
         " cEos=0 fDelEnd=1 fEos7=0 chEos= 12 15 0| fSc=0 iPa=36 fSa=0 iSa=0| chEos=12 fEnd=0 fEoiEos=0 fEos7=0 "
         "fHighSpeed=0| eArch=0 cIntr=21 fLinec=0|377"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        std::ostringstream os;
        // Unlike messages, option records print in whatever base the stream has and leave it
        // unchanged. iPa 30 gives 1e, 30 or 36, and the closing 255 gives ff, 255 or 377. That is
        // why termOut inside uc_cwr comes out in decimal, after the time.
        os << r.base << t << '|' << a << '|' << o << '|' << arch << '|' << 255;
        EXPECT_EQ(os.str(), r.text);
    }
}

}  // namespace
