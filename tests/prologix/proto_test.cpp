// The Prologix protocol's pure parts: escapes, the host line reader, and the
// command-byte model that maps the controller's sequences to `++` lines.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "prologix_proto.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes of(const std::string& s) { return bytes(s.begin(), s.end()); }

// Each of the 256 byte values goes through alone, so every value is checked both for getting an
// escape when it needs one and for getting none otherwise. The neighbouring bytes play no part
// here.
TEST(pl_escape, the_four_bytes_get_an_escape_and_nothing_else_does) {
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const uint8_t in = static_cast<uint8_t>(b);
        // One input byte can grow to two, the escape and the byte itself, so this is the largest
        // output to make room for.
        uint8_t out[2] = {};
        const std::size_t n = pl_escape(&in, 1, out);
        const bool fEsc = b == '\r' || b == '\n' || b == 0x1B || b == '+';
        // This has to be an ASSERT: the next line uses n as an index, and a count of 0 or 3 would
        // reach outside out.
        ASSERT_EQ(n, fEsc ? 2u : 1u);
        EXPECT_EQ(out[n - 1], in);
        if (fEsc) {
            EXPECT_EQ(out[0], 0x1B);
        }
    }
}

// What the reader makes of a host's stream: each event with its bytes.
std::vector<std::string> read_all(const bytes& in, std::size_t step) {
    // One reader serves the whole stream, so a line, an escape pair or a CR LF cut between two
    // feeds depends on the state it carries over.
    pl_line_reader r;
    std::vector<std::string> got;
    std::size_t i = 0;
    while (i < in.size()) {
        pl_line_reader::event ev = pl_line_reader::evNone;
        // The last piece is whatever is left. step must be at least 1, or feed would be offered
        // nothing and i would stay where it is.
        const std::size_t n = step < in.size() - i ? step : in.size() - i;
        // feed may take fewer bytes than it is offered, since it reports at most one event a call.
        // With "++ver\r\n*IDN?\r\n" offered whole, the command comes back first and the rest is
        // offered again from the new i.
        const std::size_t k = r.feed(in.data() + i, n, ev);
        EXPECT_GE(k, 1u);
        i += k;
        const std::string s(reinterpret_cast<const char*>(r.line()), r.size());
        // A part is noted by its length only, which keeps the expected lists short; commands and
        // finished data are compared byte for byte. evNone adds nothing, so a line spread over
        // many feeds still gives one entry.
        switch (ev) {
        case pl_line_reader::evCommand: got.push_back("C:" + s); break;
        case pl_line_reader::evData: got.push_back("D:" + s); break;
        case pl_line_reader::evDataPart: got.push_back("P:" + std::to_string(s.size())); break;
        case pl_line_reader::evTooLong: got.push_back("L"); break;
        case pl_line_reader::evNone: break;
        }
    }
    return got;
}

TEST(pl_line_reader, lines_split_into_commands_and_unescaped_data) {
    struct row {
        const char* name;
        std::string in;
        std::vector<std::string> expected;
    };
    // The command is 302 bytes long and a good one follows it, which shows that the reader drops
    // just the long line and picks up again at the next.
    const std::string longCmd = "++" + std::string(300, 'a') + "\n++ver\n";
    const row rows[] = {
        {"command, LF", "++addr 9\n", {"C:addr 9"}},
        {"command, CR LF, and data", "++ver\r\n*IDN?\r\n", {"C:ver", "D:*IDN?"}},
        {"empty lines are nothing", "\r\n\n\r", {}},
        {"escaped line ends are data", "a\x1b\r\x1b\nb\n", {"D:a\r\nb"}},
        {"escaped plus and escape", "\x1b+\x1b+x\x1b\x1b\n", {"D:++x\x1b"}},
        {"one plus is data", "+\n+1.5\n", {"D:+", "D:+1.5"}},
        {"plus then an escape", "+\x1b\n\n", {"D:+\n"}},
        {"escaped first plus is no command", "\x1b++ver\n", {"D:++ver"}},
        {"a command inside data is data", "x++ver\n", {"D:x++ver"}},
        {"too long a command is dropped whole", longCmd, {"L", "C:ver"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Whole, and one byte at a time: the reader keeps its state between.
        EXPECT_EQ(read_all(of(r.in), r.in.size()), r.expected);
        // In steps of one, every pair is split: the two plus signs of a command, an escape and its
        // byte, CR and LF.
        EXPECT_EQ(read_all(of(r.in), 1), r.expected);
    }
}

TEST(pl_line_reader, long_data_comes_in_parts_of_the_room_and_ends_as_data) {
    // The line's end goes with its last piece, so a line that fills the
    // room exactly must not end as a part.
    const std::size_t room = pl_line_reader::cDataMax;
    // A part is due only once a further data byte arrives. A full room and "y\n" give the part and
    // then "D:y", while a full room and "\n" give a single "D:". The room counts unescaped bytes:
    // an escaped LF after a full room is one byte over.
    const std::string part = "P:" + std::to_string(room);
    const std::string full(room, 'x');
    struct row {
        const char* name;
        std::string in;
        std::vector<std::string> expected;
    };
    const row rows[] = {
        {"one short of the room", std::string(room - 1, 'x') + "\n", {"D:" + std::string(room - 1, 'x')}},
        {"the room exactly", full + "\n", {"D:" + full}},
        {"the room exactly, CR LF, then more", full + "\r\nab\n", {"D:" + full, "D:ab"}},
        {"one over", full + "y\n", {part, "D:y"}},
        {"an escaped byte over", full + "\x1b\n\n", {part, "D:\n"}},
        {"twice the room", full + full + "\n", {part, "D:" + full}},
        {"twice the room and ten", full + full + std::string(10, 'z') + "\n", {part, part, "D:" + std::string(10, 'z')}},
        {"the room exactly, then a command", full + "\n++ver\n", {"D:" + full, "C:ver"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(read_all(of(r.in), r.in.size()), r.expected);
        // Pieces of 1000 bytes put the feed boundaries inside the long runs, at places that do not
        // follow from the room's size.
        EXPECT_EQ(read_all(of(r.in), 1000), r.expected);
        EXPECT_EQ(read_all(of(r.in), 1), r.expected);
    }
}

// ---- the command-byte model ----------------------------------------------------

enum class op { none, write, read_eoi, read_lf, read_two_eos, read_no_end };

// An empty expected string and a null differ: "" means the bytes were accepted and need no line,
// null means they were refused.
struct model_row {
    const char* name;
    bool fAr488;
    bytes cmd;
    op then;
    const char* expected;  // the `++` lines, or null for a refusal
};

// MTA and MLA are the talk and listen addresses of a controller at 30, so they fit only a model
// whose own address is set to 30. UNL and UNT are what L(31) and T(31) would give.
constexpr uint8_t MTA = 0x40 + 30, MLA = 0x20 + 30, UNL = 0x3F, UNT = 0x5F;
constexpr uint8_t L(int n) { return static_cast<uint8_t>(0x20 + n); }
constexpr uint8_t T(int n) { return static_cast<uint8_t>(0x40 + n); }
// Secondaries reach the adapter as this whole byte, not as the number n: S(2) is 0x62, hence the
// 98 in "++addr 9 98".
constexpr uint8_t S(int n) { return static_cast<uint8_t>(0x60 + n); }

// Runs the bytes and the operation; returns the lines or "refused", and
// checks that a refusal leaves the bus idle.
std::string run(const model_row& r) {
    // A fresh model for each row knows no adapter address yet, so the first use of a device always
    // shows its address in the lines.
    pl_model m;
    m.set_own(pl_addr{30, false, 0});
    m.set_ar488(r.fAr488);
    pl_text t;
    bool fOk = true;
    // The first refused byte ends the row; later bytes, the end of the command and the operation
    // are then left out.
    for (uint8_t b : r.cmd) {
        fOk = m.command(b, t);
        if (!fOk) break;
    }
    // Marks the end of the command bytes. An AR488 given UNL and then UNT is expected to get one
    // line, for the last of them.
    if (fOk) m.command_end(t);
    bool fPoll = false;
    if (fOk) {
        // The first arguments of read_begin are the number of end characters, the character, and
        // whether END ends the read. One LF gives "++read 10"; two end characters, or a read that
        // ignores END, are refused.
        switch (r.then) {
        case op::none: break;
        case op::write: fOk = m.write_begin(t); break;
        case op::read_eoi: fOk = m.read_begin(0, 0, true, false, t, fPoll); break;
        case op::read_lf: fOk = m.read_begin(1, '\n', true, false, t, fPoll); break;
        case op::read_two_eos: fOk = m.read_begin(2, '\n', true, false, t, fPoll); break;
        case op::read_no_end: fOk = m.read_begin(0, 0, false, false, t, fPoll); break;
        }
    }
    if (!fOk) {
        // The same idle state is required whichever call refused. Text already in t is not looked
        // at, since a row may have produced lines before the refused byte.
        EXPECT_EQ(m.listeners(), 0);
        EXPECT_FALSE(m.polling());
        EXPECT_FALSE(m.talker_is_own());
        return "refused";
    }
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

TEST(pl_model, sequences_map_to_lines_or_are_refused) {
    // Two listeners are treated differently by each operation: a clear repeats address and "++clr"
    // for each, a trigger names them in one "++trg" line, and a write is refused.
    const model_row rows[] = {
        // The controller's own sequences (send, receive, clear, poll, ...).
        {"send: MTA UNL LAG", false, {MTA, UNL, L(9)}, op::write, "++addr 9\n"},
        {"send with a secondary", false, {MTA, UNL, L(9), S(2)}, op::write, "++addr 9 98\n"},
        {"receive: UNL MLA TAG", false, {UNL, MLA, T(9)}, op::read_eoi, "++addr 9\n++read eoi\n"},
        {"receive up to LF", false, {UNL, MLA, T(9)}, op::read_lf, "++addr 9\n++read 10\n"},
        {"receive from a secondary", false, {UNL, MLA, T(7), S(30)}, op::read_eoi, "++addr 7 126\n++read eoi\n"},
        {"clear: SDC", false, {MTA, UNL, L(9), 0x04}, op::none, "++addr 9\n++clr\n"},
        {"clear of two", false, {MTA, UNL, L(9), L(4), 0x04}, op::none, "++addr 9\n++clr\n++addr 4\n++clr\n"},
        {"trigger of a list: GET", false, {MTA, UNL, L(9), L(4), S(1), 0x08}, op::none, "++trg 9 4 97\n"},
        {"local: GTL", false, {MTA, UNL, L(3), 0x01}, op::none, "++addr 3\n++loc\n"},
        {"lockout: LLO", false, {0x11}, op::none, "++llo\n"},
        {"serial poll: SPE and the talker", false, {UNL, MLA, 0x18, T(9)}, op::read_eoi, "++spoll 9\n"},
        {"poll with a secondary", false, {UNL, MLA, 0x18, T(9), S(3)}, op::read_eoi, "++spoll 9 99\n"},
        {"SPD UNT alone need no line", false, {0x19, UNT}, op::none, ""},
        {"UNL UNT alone need no line", false, {UNL, UNT}, op::none, ""},
        {"AR488 unaddresses at the end", true, {UNL, UNT}, op::none, "++unt\n"},
        {"AR488 UNL at the end", true, {UNT, UNL}, op::none, "++unl\n"},
        {"AR488 device clear: DCL", true, {0x14}, op::none, "++dcl\n"},
        {"AR488 pass control: TCT", true, {UNL, MLA, T(9), 0x09}, op::none, "++tct 9\n"},
        // Sequences without a form.
        {"two listeners of one write", false, {MTA, UNL, L(9), L(4)}, op::write, nullptr},
        {"no listener of a write", false, {MTA, UNL}, op::write, nullptr},
        {"a device talks to a device", false, {UNL, L(4), T(9)}, op::read_eoi, nullptr},
        {"a write with nobody talking", false, {UNL, L(9)}, op::write, nullptr},
        {"a read with no talker", false, {UNL, MLA}, op::read_eoi, nullptr},
        {"a raw secondary", false, {0x62}, op::none, nullptr},
        {"secondary after a command", false, {MTA, UNL, L(9), 0x04, 0x62}, op::none, nullptr},
        {"secondary 31", false, {MTA, UNL, L(9), 0x7F}, op::none, nullptr},
        {"parallel poll configure", false, {MTA, UNL, L(9), 0x05}, op::none, nullptr},
        {"parallel poll unconfigure", false, {0x15}, op::none, nullptr},
        {"an undefined command byte", false, {0x02}, op::none, nullptr},
        {"plain Prologix has no DCL", false, {0x14}, op::none, nullptr},
        {"plain Prologix has no TCT", false, {UNL, MLA, T(9), 0x09}, op::none, nullptr},
        {"TCT with no device talking", true, {MTA, 0x09}, op::none, nullptr},
        {"two end characters", false, {UNL, MLA, T(9)}, op::read_two_eos, nullptr},
        {"a read that ignores END", false, {UNL, MLA, T(9)}, op::read_no_end, nullptr},
    };
    for (const model_row& r : rows) {
        SCOPED_TRACE(r.name);
        // The null is replaced before comparing, because a std::string must not be compared with a
        // null pointer.
        EXPECT_EQ(run(r), r.expected ? r.expected : "refused");
    }
}

TEST(pl_model, the_adapter_address_is_sent_only_when_it_changes) {
    pl_model m;
    m.set_own(pl_addr{30, false, 0});
    pl_text t;
    bool fPoll = false;
    // The braced list needs one element type, which is why L, T and S return uint8_t; a plain int
    // among them would not compile.
    for (uint8_t b : {MTA, UNL, L(9)}) ASSERT_TRUE(m.command(b, t));
    ASSERT_TRUE(m.write_begin(t));
    for (uint8_t b : {UNL, MLA, T(9)}) ASSERT_TRUE(m.command(b, t));
    ASSERT_TRUE(m.read_begin(0, 0, true, false, t, fPoll));
    for (uint8_t b : {MTA, UNL, L(9), S(1)}) ASSERT_TRUE(m.command(b, t));
    ASSERT_TRUE(m.write_begin(t));
    // t collects all three operations. The read from 9 repeats no address after the write to 9,
    // but the secondary counts as part of the address, so 9 with 0x61 is sent as "++addr 9 97".
    EXPECT_EQ(std::string(t.data(), static_cast<std::size_t>(t.size())), "++addr 9\n++read eoi\n++addr 9 97\n");
    EXPECT_FALSE(fPoll);
}

TEST(pl_model, sixteen_listeners_are_refused) {
    pl_model m;
    m.set_own(pl_addr{30, false, 0});
    pl_text t;
    // The addresses are 0 up to the limit, all different. This works while the limit is below 30,
    // as L(30) is the model's own address and L(31) is UNL.
    for (int i = 0; i < pl_model::cListenersMax; ++i) ASSERT_TRUE(m.command(L(i), t)) << i;
    EXPECT_FALSE(m.command(L(pl_model::cListenersMax), t));
    // The refusal drops the listeners already accepted too, not just the one too many. No text is
    // due either: listen addresses alone produce no line until an operation needs them.
    EXPECT_EQ(m.listeners(), 0);
    EXPECT_EQ(t.size(), 0);
}

}  // namespace
