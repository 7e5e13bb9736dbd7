// The shell's commands: the table, the parsing of their arguments (all of
// it before anything goes on the bus) and the handlers.
#include "commands.h"

#include <cstdio>
#include <new>
#include <ostream>
#include <vector>

#include "interrupt.h"
#include "text.h"

namespace {

// What a command takes after its name.
enum class arg_kind {
    none,     // nothing
    address,  // PA[,SA]
    poll,     // [PA[,SA] | all]
    text,     // TEXT with escapes, the rest of the line
    count,    // [N]
    seconds,  // [SECONDS]
    on_off,   // on | off
    eos,      // [CHAR | off]
    hex,      // HEX...
    topic,    // [COMMAND]
};

// Which fields parse_args fills depends on the command's arg_kind; the others keep these defaults,
// and a handler should read only those its kind sets.
struct cmd_args {
    bool fGiven = false;  // the optional argument is there
    bus_addr addr{};
    bool fAll = false;
    std::string bytes;  // decoded TEXT, a CHAR, or the HEX bytes
    int32_t count = 0;
    time_val t{};
    bool fOn = false;
    // Both "eos" and "eos off" leave -1 here; fGiven tells do_eos whether to show the setting or
    // turn it off.
    int ch = -1;
    std::string topic;
};

using handler = bool (*)(shell_state&, const cmd_args&);

struct command {
    const char* name;
    const char* args;  // as help shows them
    const char* help;
    arg_kind kind;
    bool fNeedsDev;  // works on the current device (spoll: when no PA is given)
    handler run;
};

// The table names the handlers, while do_help and find_command read the table, so it is declared
// ahead of its definition. The declaration has no array size, which is why the count is a separate
// constant.
extern const command aCommands[];
extern const std::size_t cCommands;

// This is 134217728, the number spelled out in the messages of parse_args; change them together.
const int32_t cReadMax = 128 * 1024 * 1024;   // the largest response kept
const int32_t cReadFirst = 4096;               // a whole-message read's first window
const int32_t cReadSlice = 1024 * 1024;        // the most one request reads: Ctrl-C is seen between
const uint32_t cSecondsMax = 100000;
const uint32_t maskSrq = 0x100;                // the driver's SRQ event
const uint8_t bRqs = 0x40;
const time_val tiSettle{0, 1000000};           // the listener search's pause

// The driver's line bits, in the order lines prints them.
const struct {
    uint32_t bit;
    const char* name;
} aLines[] = {{0x01, "ATN"}, {0x02, "NDAC"}, {0x04, "NRFD"}, {0x08, "DAV"},
              {0x10, "EOI"}, {0x20, "SRQ"},  {0x40, "REN"},  {0x80, "IFC"}};

// ---- reporting

bool bad_input(shell_state& st, const command& cmd, const std::string& what) {
    // Flushing standard output first keeps the error after the output that came before it when
    // both go to one terminal.
    st.out.flush();
    st.err << cmd.name << ": " << what << std::endl;
    return false;
}

// An empty got leaves out the last part of the message. "ren maybe" gives: ren: expected on or
// off, got "maybe".
bool expected(shell_state& st, const command& cmd, const char* what, const std::string& got) {
    std::string s = std::string("expected ") + what;
    if (!got.empty()) s += ", got \"" + escape(got) + "\"";
    return bad_input(st, cmd, s);
}

// The status line of a failed operation; false, so a handler can return it.
bool failed(shell_state& st, const char* name) {
    st.out.flush();
    // A failure that coincides with Ctrl-C gets the extra prefix, so the user can tell an
    // interrupted operation from a bus error.
    st.err << name << ": " << (take_interrupt() ? "stopped by Ctrl-C: " : "") << gu_explain(st.c.stat()) << std::endl;
    return false;
}

// An operation that Ctrl-C ended between its requests.
bool stopped(shell_state& st, const char* name) {
    take_interrupt();
    st.out.flush();
    st.err << name << ": stopped by Ctrl-C" << std::endl;
    return false;
}

// Maps the termination code that crd stores. Anything but 'E' and 'e', including the blank
// read_response starts with, means the read ended on its count.
const char* reason_text(int32_t term) {
    switch (term) {
    case 'E': return "END";
    case 'e': return "EOS character";
    default: return "count reached";
    }
}

// n is passed separately because buf is sized for the window asked for, not for what arrived: a
// 5-byte answer sits in a 4096-byte buffer. The text is escaped, so control characters in a
// response can't disturb the terminal.
void print_response(shell_state& st, const std::vector<char>& buf, int32_t n, const char* reason) {
    st.out << escape(buf.data(), static_cast<std::size_t>(n)) << "  (" << n << (n == 1 ? " byte, " : " bytes, ")
           << reason << ")" << std::endl;
}

// ---- parsing

const command* find_command(const std::string& name) {
    for (std::size_t i = 0; i < cCommands; ++i)
        if (name == aCommands[i].name) return &aCommands[i];
    return nullptr;
}

// Fills a from the rest of the line as cmd.kind directs. On false the error has already been
// printed, and the caller only has to return. Nothing here touches the bus or the shell's
// settings.
bool parse_args(shell_state& st, const command& cmd, const std::string& rest, cmd_args& a) {
    const std::vector<std::string> w = words(rest);
    a.fGiven = !w.empty();
    // Lets through no word or one word, for the kinds whose argument is optional; each case then
    // deals with the empty list itself.
    auto one = [&](const char* what) {
        if (w.size() > 1) return expected(st, cmd, what, rest);
        return true;
    };
    switch (cmd.kind) {
    case arg_kind::none:
        if (!w.empty()) return expected(st, cmd, "no argument", rest);
        return true;
    case arg_kind::address:
        if (w.size() != 1 || !parse_addr(w[0], a.addr))
            return expected(st, cmd, "an address PA[,SA], each 0 to 30", rest);
        return true;
    case arg_kind::poll:
        if (w.empty()) return true;
        if (w.size() == 1 && w[0] == "all") {
            a.fAll = true;
            return true;
        }
        if (w.size() != 1 || !parse_addr(w[0], a.addr))
            return expected(st, cmd, "all or an address PA[,SA], each 0 to 30", rest);
        return true;
    case arg_kind::text: {
        if (rest.empty()) return expected(st, cmd, "TEXT", "");
        std::string why;
        // TEXT is decoded from rest and not from the word list, so the blanks between its words
        // stay as typed. run_line has trimmed the ends, so a blank wanted there has to be written
        // as \x20.
        if (!unescape(rest, a.bytes, why)) return expected(st, cmd, why.c_str(), "");
        return true;
    }
    case arg_kind::count: {
        int64_t n = 0;
        if (!one("a count from 1 to 134217728")) return false;
        if (w.empty()) return true;
        if (!parse_int(w[0], 1, cReadMax, n)) return expected(st, cmd, "a count from 1 to 134217728", rest);
        // parse_int has bounded n by cReadMax, so the narrowing to 32 bits loses nothing. Without
        // an argument count stays 0, and do_r then asks for the whole message.
        a.count = static_cast<int32_t>(n);
        return true;
    }
    case arg_kind::seconds:
        if (!one("seconds from 0 to 100000, such as 2.5")) return false;
        if (!w.empty() && !parse_seconds(w[0], cSecondsMax, a.t))
            return expected(st, cmd, "seconds from 0 to 100000, such as 2.5", rest);
        return true;
    case arg_kind::on_off:
        if (w.size() != 1 || (w[0] != "on" && w[0] != "off")) return expected(st, cmd, "on or off", rest);
        a.fOn = w[0] == "on";
        return true;
    case arg_kind::eos: {
        if (!one("one character (escapes allowed) or off")) return false;
        if (w.empty() || w[0] == "off") return true;
        std::string why;
        if (!unescape(w[0], a.bytes, why)) return expected(st, cmd, why.c_str(), "");
        if (a.bytes.size() != 1) return expected(st, cmd, "one character (escapes allowed) or off", rest);
        // The step through unsigned char matters for characters above 0x7f: where char is signed,
        // \xff would otherwise become -1, which means off.
        a.ch = static_cast<unsigned char>(a.bytes[0]);
        return true;
    }
    case arg_kind::hex:
        if (w.empty()) return expected(st, cmd, "hex bytes 00 to ff", "");
        for (const std::string& x : w) {
            uint8_t b = 0;
            // The message quotes the one bad word, not the whole line. Bytes already gathered in
            // a.bytes are dropped with it, so a list with an error sends nothing.
            if (!parse_hex_byte(x, b)) return expected(st, cmd, "hex bytes 00 to ff", x);
            a.bytes += static_cast<char>(b);
        }
        return true;
    case arg_kind::topic:
        if (!one("a command name")) return false;
        // do_help dereferences the result of find_command without a test and relies on this check.
        if (!w.empty() && !find_command(w[0])) return expected(st, cmd, "a command name", w[0]);
        if (!w.empty()) a.topic = w[0];
        return true;
    }
    return true;
}

// ---- shared pieces of the handlers

// The device a device command works on: the current one, or spoll's own.
bus_addr target(const shell_state& st, const cmd_args& a) { return a.fGiven ? a.addr : st.dev; }

// data is taken by value because the terminator may be added to it. With newline as the
// terminator, *IDN? goes out as 6 bytes, while the same text already ending in \n isn't given a
// second one.
bool write_text(shell_state& st, const char* name, std::string data, bool fQuiet) {
    // The empty test has to come first, as back() on an empty string is undefined.
    if (data.empty() || data.back() != st.terminator()) data += st.terminator();
    int32_t n = static_cast<int32_t>(data.size());
    if (st.c.send(st.dev, data.data(), n, nullptr, st.to(), st.ti).failed()) return failed(st, name);
    if (!fQuiet) st.out << n << (n == 1 ? " byte" : " bytes") << " written" << std::endl;
    return true;
}

// Reads up to max bytes from the current device; max 0 reads the whole
// message, in growing windows, until a delimiter or cReadMax.
bool read_response(shell_state& st, const char* name, int32_t max) {
    // The talker is addressed once, before the loop; the crd calls after it carry on with the same
    // message.
    if (st.c.address_talker(st.dev, st.ti).failed()) return failed(st, name);
    std::vector<char> buf;
    int32_t total = 0;
    int32_t term = ' ';
    const int32_t limit = max ? max : cReadMax;
    do {
        // Without a count the window equals what has been read so far, so full windows go 4096,
        // 4096, 8192, 16384 and on, doubling the total until cReadSlice caps them. With a count,
        // the first request asks for all of it, subject to the same cap: 3 MiB is read as three
        // slices of 1 MiB.
        int32_t want = max ? max : (total ? total : cReadFirst);
        // Keeps the sum within limit, so total never passes cReadMax and fits its 32 bits.
        if (want > limit - total) want = limit - total;
        if (want > cReadSlice) want = cReadSlice;
        // The resize may move the buffer, so the pointer for crd is taken after it.
        buf.resize(static_cast<std::size_t>(total + want));
        // crd's return value is added before the failure test, so bytes that came in ahead of an
        // error are counted and shown.
        total += st.c.crd(buf.data() + total, want, st.ti, st.tin(), &term);
        if (st.c.failed()) {
            // What arrived before the error is shown too, so nothing is lost.
            if (total > 0) print_response(st, buf, total, "then an error");
            return failed(st, name);
        }
        // Ctrl-C is looked at only while more is to be read; a message that has just ended is
        // printed as a normal result.
        if (term == ' ' && total < limit && interrupt_pending()) {
            print_response(st, buf, total, "then stopped");
            return stopped(st, name);
        }
    } while (term == ' ' && total < limit);
    print_response(st, buf, total, reason_text(term));
    return true;
}

// The listeners at every primary address but the controller's own.
bool listeners(shell_state& st, const char* name, addr_list& found) {
    addr_list candidates;
    for (int32_t pa = 0; pa <= 30; ++pa)
        if (pa != st.c.addrOwn.iPa) candidates.push_back(bus_addr{pa, false, 0});
    if (st.c.find_listeners(found, candidates, tiSettle, st.ti).failed()) return failed(st, name);
    return true;
}

std::string byte_text(uint8_t b) {
    // Four characters and the terminating null are needed, so 8 is enough: 65 gives 0x41.
    char ab[8];
    std::snprintf(ab, sizeof ab, "0x%02x", b);
    return ab;
}

// ---- handlers

bool do_dev(shell_state& st, const cmd_args& a) {
    // Only records the choice; nothing goes on the bus, so an address with no device behind it is
    // noticed by a later command.
    st.fDev = true;
    st.dev = a.addr;
    return true;
}

bool do_w(shell_state& st, const cmd_args& a) { return write_text(st, "w", a.bytes, false); }

bool do_r(shell_state& st, const cmd_args& a) { return read_response(st, "r", a.fGiven ? a.count : 0); }

bool do_q(shell_state& st, const cmd_args& a) {
    // The && skips the read when the write failed, and the quiet write leaves the answer as the
    // only output.
    return write_text(st, "q", a.bytes, true) && read_response(st, "q", 0);
}

bool do_spoll(shell_state& st, const cmd_args& a) {
    // "all" also sets fGiven, so it has to be told apart before target() is asked, which would
    // take the unset a.addr.
    if (!a.fAll) {
        uint8_t stb = 0;
        bus_addr dev = target(st, a);
        if (st.c.spoll(stb, dev, st.ti).failed()) return failed(st, "spoll");
        st.out << addr_text(dev) << ": " << byte_text(stb) << std::endl;
        return true;
    }
    addr_list found;
    if (!listeners(st, "spoll", found)) return false;
    stb_list stbs;
    if (st.c.spoll_all(stbs, found, st.ti).failed()) return failed(st, "spoll");
    if (found.empty()) st.out << "no devices" << std::endl;
    // Entry i of stbs belongs to entry i of found; the loop stops at the shorter list, so neither
    // is read past its end.
    for (std::size_t i = 0; i < found.size() && i < stbs.size(); ++i)
        st.out << addr_text(found[i]) << ": " << byte_text(stbs[i]) << std::endl;
    return true;
}

bool do_clear(shell_state& st, const cmd_args&) {
    // On success the || stops at its left side and gives true. On failure failed() prints the
    // status and supplies the false. The other one-line handlers use the same form.
    return !st.c.clear(st.dev, st.ti).failed() || failed(st, "clear");
}

bool do_trigger(shell_state& st, const cmd_args&) {
    return !st.c.trigger_list(addr_list{st.dev}, st.ti).failed() || failed(st, "trigger");
}

bool do_local(shell_state& st, const cmd_args&) {
    return !st.c.local_list(addr_list{st.dev}, st.ti).failed() || failed(st, "local");
}

bool do_remote(shell_state& st, const cmd_args&) {
    return !st.c.remote_list(addr_list{st.dev}, st.ti).failed() || failed(st, "remote");
}

bool do_llo(shell_state& st, const cmd_args&) { return !st.c.lockout_all(st.ti).failed() || failed(st, "llo"); }

bool do_find(shell_state& st, const cmd_args&) {
    addr_list found;
    if (!listeners(st, "find", found)) return false;
    if (found.empty()) {
        st.out << "no listeners" << std::endl;
        return true;
    }
    st.out << "listeners:";
    for (const bus_addr& d : found) st.out << ' ' << addr_text(d);
    st.out << std::endl;
    return true;
}

bool do_srq(shell_state& st, const cmd_args& a) {
    // SECONDS limits only this wait; the listener search and the serial polls after it use the
    // shell's own timeout. "srq 2.5" waits up to 2.5 s for SRQ even when st.ti is 10 s.
    if (st.c.wait(maskSrq, a.fGiven ? a.t : st.ti, false).failed()) return failed(st, "srq");
    addr_list found;
    if (!listeners(st, "srq", found)) return false;
    uint8_t stb = 0;
    std::size_t pos = 0;
    if (st.c.find_rqs(stb, pos, found, st.ti).failed()) return failed(st, "srq");
    // The search stops at the device that answered with RQS.
    if (!(stb & bRqs) || pos >= found.size()) {
        st.out.flush();
        st.err << "srq: SRQ is asserted, but no listener answers a serial poll with RQS" << std::endl;
        return false;
    }
    st.out << "SRQ from " << addr_text(found[pos]) << ": " << byte_text(stb) << std::endl;
    return true;
}

bool do_lines(shell_state& st, const cmd_args&) {
    uint32_t caps = 0, lines = 0;
    st.c.line_caps(caps);
    if (st.c.iblines(lines).failed()) return failed(st, "lines");
    const char* sep = "";
    for (const auto& l : aLines) {
        st.out << sep << l.name << '=' << (!(caps & l.bit) ? "?" : (lines & l.bit) ? "1" : "0");
        sep = " ";
    }
    st.out << std::endl;
    return true;
}

bool do_ifc(shell_state& st, const cmd_args&) { return !st.c.ifc().failed() || failed(st, "ifc"); }

bool do_ren(shell_state& st, const cmd_args& a) { return !st.c.ren(a.fOn).failed() || failed(st, "ren"); }

bool do_cmd(shell_state& st, const cmd_args& a) {
    int32_t n = static_cast<int32_t>(a.bytes.size());
    return !st.c.cmd_ctl(a.bytes.data(), n, st.ti).failed() || failed(st, "cmd");
}

bool do_timeout(shell_state& st, const cmd_args& a) {
    // The value becomes the limit that the handlers pass with later bus operations. Without an
    // argument the current one is shown and stays.
    if (a.fGiven)
        st.ti = a.t;
    else
        st.out << "timeout " << seconds_text(st.ti) << " s" << std::endl;
    return true;
}

bool do_eos(shell_state& st, const cmd_args& a) {
    if (a.fGiven) {
        st.chEos = a.ch;
    } else {
        char ch = static_cast<char>(st.chEos);
        // A negative chEos prints as off, and ch, which is meaningless then, isn't used.
        st.out << "eos " << (st.chEos < 0 ? std::string("off") : escape(&ch, 1)) << std::endl;
    }
    return true;
}

bool do_end(shell_state& st, const cmd_args& a) {
    st.fEnd = a.fOn;
    return true;
}

bool do_trace(shell_state& st, const cmd_args& a) {
    // The trace goes to the shell's error stream, so it doesn't mix with responses on standard
    // output; a null pointer turns it off.
    st.c.set_trace(a.fOn ? &st.err : nullptr);
    return true;
}

void help_row(shell_state& st, const command& cmd) {
    std::string use = cmd.name;
    if (*cmd.args) use += std::string(" ") + cmd.args;
    char ab[32];
    // The name and arguments are padded to 22 columns. The longest use now, spoll with its
    // 15-character argument text, takes 21. Two leading blanks and the null leave room for 29
    // characters in ab; snprintf cuts anything longer.
    std::snprintf(ab, sizeof ab, "  %-22s", use.c_str());
    st.out << ab << ' ' << cmd.help << '\n';
}

bool do_help(shell_state& st, const cmd_args& a) {
    if (!a.topic.empty()) {
        help_row(st, *find_command(a.topic));
    } else {
        st.out << "commands (TEXT takes \\n \\r \\t \\\\ \\xNN; a device command needs dev first):\n";
        for (std::size_t i = 0; i < cCommands; ++i) help_row(st, aCommands[i]);
    }
    st.out.flush();
    return true;
}

bool do_quit(shell_state& st, const cmd_args&) {
    // Only sets the flag; leaving is up to the loop that calls run_line.
    st.fQuit = true;
    return true;
}

// The order here is the order help prints. A new arg_kind needs a case in parse_args as well.
// spoll is marked as needing a device, but run_line waives that when it is given an argument.
const command aCommands[] = {
    {"dev", "PA[,SA]", "choose the current device; the prompt shows it", arg_kind::address, false, do_dev},
    {"w", "TEXT", "write TEXT, with the terminator unless it ends with it", arg_kind::text, true, do_w},
    {"r", "[N]", "read up to N bytes (without N, the whole message)", arg_kind::count, true, do_r},
    {"q", "TEXT", "write TEXT, then read the whole answer", arg_kind::text, true, do_q},
    {"spoll", "[PA[,SA] | all]", "serial-poll the current device, PA, or every listener", arg_kind::poll, true,
     do_spoll},
    {"clear", "", "device clear of the current device", arg_kind::none, true, do_clear},
    {"trigger", "", "trigger the current device", arg_kind::none, true, do_trigger},
    {"local", "", "put the current device in local", arg_kind::none, true, do_local},
    {"remote", "", "put the current device in remote", arg_kind::none, true, do_remote},
    {"llo", "", "local lockout of every device", arg_kind::none, false, do_llo},
    {"find", "", "the listeners at 0 to 30", arg_kind::none, false, do_find},
    {"srq", "[SECONDS]", "wait for SRQ, then find the requester and show its status byte", arg_kind::seconds,
     false, do_srq},
    {"lines", "", "the bus lines, by name (1 asserted, ? not sensed)", arg_kind::none, false, do_lines},
    {"ifc", "", "interface clear", arg_kind::none, false, do_ifc},
    {"ren", "on | off", "assert or release remote enable", arg_kind::on_off, false, do_ren},
    {"cmd", "HEX...", "send command bytes (ATN asserted), e.g. cmd 3f 5f", arg_kind::hex, false, do_cmd},
    {"timeout", "[SECONDS]", "the time limit of later operations (10 s at start)", arg_kind::seconds, false,
     do_timeout},
    {"eos", "[CHAR | off]", "read termination character (writes then end with it, not \\n)", arg_kind::eos, false,
     do_eos},
    {"end", "on | off", "END with the last byte of writes (on at start)", arg_kind::on_off, false, do_end},
    {"trace", "on | off", "the controller's trace, to standard error", arg_kind::on_off, false, do_trace},
    {"help", "[COMMAND]", "the commands and their use", arg_kind::topic, false, do_help},
    {"quit", "", "leave", arg_kind::none, false, do_quit},
};
// This must follow the table, because sizeof needs the array's full type and the extern
// declaration above doesn't give it.
const std::size_t cCommands = sizeof aCommands / sizeof aCommands[0];

}  // namespace

// A negative chEos leaves the default term_in untouched. Otherwise one termination character is
// set: newline gives cEos 1 and chEos[0] 10.
term_in shell_state::tin() const {
    term_in t;
    if (chEos >= 0) {
        t.cEos = 1;
        t.chEos[0] = static_cast<uint32_t>(chEos);
    }
    return t;
}

term_out shell_state::to() const { return term_out().set_end(fEnd); }

// Runs one input line: cuts the comment, splits off the name, parses the arguments, checks for a
// device and calls the handler. It returns true for success and for a blank line, and false once
// an error has been printed.
bool run_line(shell_state& st, const std::string& raw) {
    const std::string line = trim(strip_comment(raw));
    if (line.empty()) return true;
    std::size_t blank = line.find_first_of(" \t");
    const std::string name = line.substr(0, blank);
    // The npos test is needed because substr(npos) would throw, whereas substr(0, npos) above
    // simply takes the whole line. "r  100" splits into r and 100.
    const std::string rest = blank == std::string::npos ? "" : trim(line.substr(blank));
    const command* cmd = find_command(name);
    if (!cmd) {
        st.out.flush();
        st.err << escape(name) << ": unknown command (help lists the commands)" << std::endl;
        return false;
    }
    cmd_args a;
    if (!parse_args(st, *cmd, rest, a)) return false;
    // This comes after the parsing because the exemption for spoll depends on fGiven. As a result,
    // a malformed argument is reported before a missing device.
    if (cmd->fNeedsDev && !st.fDev && !(cmd->kind == arg_kind::poll && a.fGiven))
        return bad_input(st, *cmd, "no device chosen (dev PA[,SA] chooses one)");
    try {
        return cmd->run(st, a);
    } catch (const std::bad_alloc&) {
        // A long read can grow its buffer to 128 MiB. Running out of memory then fails the one
        // command and the shell goes on; other exceptions pass through to the caller.
        return bad_input(st, *cmd, "out of memory");
    }
}

std::string prompt(const shell_state& st) { return st.fDev ? "gpib " + addr_text(st.dev) + "> " : "gpib> "; }
