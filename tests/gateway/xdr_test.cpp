// XDR items and record marking: encodings, bounds, and records fed in pieces.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "xdr.h"

namespace {
using bytes = std::vector<uint8_t>;

// Each row writes into an empty vector and compares all of it, so a missing or surplus pad byte
// fails just as a wrong value does. Data is filled with zeros to a multiple of four: "gpib0" takes
// 4 bytes of length, 5 of text and 3 of padding, 12 in all.
TEST(Xdr, WriterEncodesBigEndianPaddedItems) {
    struct row {
        const char* name;
        std::function<void(xdr_writer&)> put;
        bytes want;
    };
    const row rows[] = {
        {"u32", [](xdr_writer& w) { w.u32(0x01020304); }, {1, 2, 3, 4}},
        {"negative int", [](xdr_writer& w) { w.i32(-2); }, {0xFF, 0xFF, 0xFF, 0xFE}},
        {"bool", [](xdr_writer& w) { w.boolean(true); }, {0, 0, 0, 1}},
        {"empty opaque", [](xdr_writer& w) { w.opaque("", 0); }, {0, 0, 0, 0}},
        {"opaque of 1 pads 3", [](xdr_writer& w) { w.opaque("a", 1); }, {0, 0, 0, 1, 'a', 0, 0, 0}},
        {"opaque of 4 no pad", [](xdr_writer& w) { w.opaque("abcd", 4); }, {0, 0, 0, 4, 'a', 'b', 'c', 'd'}},
        {"string of 5 pads 3", [](xdr_writer& w) { w.string("gpib0"); },
         {0, 0, 0, 5, 'g', 'p', 'i', 'b', '0', 0, 0, 0}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bytes out;
        xdr_writer w(out);
        r.put(w);
        EXPECT_EQ(out, r.want);
    }
}

TEST(Xdr, ReaderRefusesWhatDoesNotFit) {
    struct row {
        const char* name;
        bytes in;
        std::size_t cMax;
        bool ok;
        std::string want;
    };
    // In the huge length row the caller's bound admits anything, so the refusal has to come from
    // the bytes that are left. Rounding 0xFFFFFFFF up to a multiple of four in 32 bits would give
    // 0, which would seem to fit.
    const row rows[] = {
        {"opaque with padding", {0, 0, 0, 2, 'h', 'i', 0, 0}, 40, true, "hi"},
        {"opaque at its bound", {0, 0, 0, 4, 'a', 'b', 'c', 'd'}, 4, true, "abcd"},
        {"opaque over its bound", {0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}, 4, false, ""},
        {"padding missing", {0, 0, 0, 2, 'h', 'i'}, 40, false, ""},
        {"length past the end", {0, 0, 0, 9, 'a', 'b', 'c', 'd'}, 40, false, ""},
        {"huge length cannot wrap", {0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c', 'd'}, ~std::size_t{0}, false, ""},
        {"length cut short", {0, 0, 1}, 40, false, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        xdr_reader rd(r.in.data(), r.in.size());
        byte_view v;
        rd.opaque(v, r.cMax);
        EXPECT_EQ(rd.ok(), r.ok);
        // A refused item leaves nothing to compare, so the view is looked at on success alone.
        // done() then shows that the padding was consumed too: "hi" uses up all 8 bytes.
        if (r.ok) {
            EXPECT_EQ(v.str(), r.want);
            EXPECT_TRUE(rd.done());
        }
    }
}

TEST(Xdr, BadReaderStaysBadAndBoolIsZeroOrOne) {
    const bytes in = {0, 0, 0, 2, 0, 0, 0, 7};
    xdr_reader rd(in.data(), in.size());
    bool f = false;
    uint32_t v = 99;
    // The first word is 2, which is no boolean. The 7 behind it could be read without trouble, so
    // v staying at 99 shows that the failure carries down the chain.
    rd.boolean(f).u32(v);
    EXPECT_FALSE(rd.ok());
    EXPECT_EQ(v, 99u) << "a bad reader reads nothing more";
    const bytes one = {0, 0, 0, 1};
    xdr_reader ok(one.data(), one.size());
    ok.boolean(f);
    EXPECT_TRUE(ok.done());
    EXPECT_TRUE(f);
}

// Builds one fragment: a four-byte header holding the last-fragment flag and the body's length,
// then the body without padding. frag(true, "abcd") is therefore 8 bytes long.
bytes frag(bool last, const std::string& body) {
    const uint32_t h = (last ? fLastFragment : 0) | static_cast<uint32_t>(body.size());
    bytes b;
    xdr_writer(b).u32(h);
    for (char c : body) b.push_back(static_cast<uint8_t>(c));
    return b;
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(RecordReader, GathersFragmentsWithinTheLimit) {
    using st = record_reader::state;
    struct row {
        const char* name;
        bytes in;
        std::size_t cMax;
        st want;
        std::string record;
        // Counts headers as well as bodies, and shows where the reader stopped. In "fragments that
        // add up past the limit" the first fragment takes 4 + 3 bytes and the second header 4
        // more, 11, and 3 + 2 is over 4 before any of "de" is taken.
        std::size_t used;  // bytes taken
    };
    const row rows[] = {
        {"one fragment", frag(true, "abcd"), 64, st::ready, "abcd", 8},
        {"two fragments", cat({frag(false, "ab"), frag(true, "cd")}), 64, st::ready, "abcd", 12},
        {"empty last fragment ends it", cat({frag(false, "ab"), frag(true, "")}), 64, st::ready, "ab", 10},
        {"header alone", bytes{0x80, 0, 0}, 64, st::need_more, "", 3},
        {"body cut short", bytes{0x80, 0, 0, 8, 'a'}, 64, st::need_more, "", 5},
        {"fragment at the limit", frag(true, "abcd"), 4, st::ready, "abcd", 8},
        {"fragment over the limit, refused at its header", frag(true, "abcde"), 4, st::too_large, "", 4},
        {"fragments that add up past the limit", cat({frag(false, "abc"), frag(true, "de")}), 4, st::too_large, "",
         11},
        {"a huge header", bytes{0xFF, 0xFF, 0xFF, 0xFF}, 1u << 20, st::too_large, "", 4},
        {"stops at the end of a record", cat({frag(true, "ab"), frag(true, "cd")}), 64, st::ready, "ab", 6},
        {"an empty fragment that is not the last", cat({frag(false, ""), frag(false, ""), frag(true, "a")}), 64,
         st::empty_fragment, "", 4},
        {"an empty fragment after data", cat({frag(false, "ab"), frag(false, ""), frag(true, "c")}), 64,
         st::empty_fragment, "", 10},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Whole, and one byte at a time: splits must not change the outcome.
        for (int split = 0; split < 2; ++split) {
            record_reader rr(r.cMax);
            std::size_t used = 0;
            // Feeding single bytes ends as soon as the state leaves need_more, so both ways must
            // stop at the same offset. Rows that expect need_more end because the input runs out.
            if (split == 0) {
                used = rr.feed(r.in.data(), r.in.size());
            } else {
                while (used < r.in.size() && rr.status() == st::need_more) used += rr.feed(r.in.data() + used, 1);
            }
            EXPECT_EQ(rr.status(), r.want);
            EXPECT_EQ(used, r.used);
            if (r.want == st::ready) {
                EXPECT_EQ(std::string(rr.record().begin(), rr.record().end()), r.record);
            }
        }
    }
}

TEST(RecordReader, ResetTakesTheNextRecordAndFramingRoundTrips) {
    bytes out;
    record_begin(out);
    xdr_writer(out).u32(7).string("x");
    record_end(out);
    // Each copy has a 4-byte header, 4 bytes for the 7 and 8 for the padded string, so two is 32
    // bytes long and the first feed should stop at 16.
    bytes two = cat({out, out});
    record_reader rr(64);
    std::size_t used = rr.feed(two.data(), two.size());
    ASSERT_EQ(rr.status(), record_reader::state::ready);
    // A copy, so that it outlives the reset and can be compared with the second record.
    const bytes first = rr.record();
    rr.reset();
    // The first feed left the second record untouched, so feeding goes on at the offset it
    // returned.
    used += rr.feed(two.data() + used, two.size() - used);
    ASSERT_EQ(rr.status(), record_reader::state::ready);
    EXPECT_EQ(rr.record(), first);
    EXPECT_EQ(used, two.size());
    // The reader hands out the body alone, so the header is skipped in the comparison.
    EXPECT_EQ(first, bytes(out.begin() + 4, out.end()));
}
}  // namespace
