// The option table and the command-line reader.
#include "options.h"

#include <asio/ip/address.hpp>
#include <cstring>
#include <ostream>

namespace {
// Digits only: strtoull alone would take blanks and a sign, and wrap a
// negative number to a large one.
bool to_u32(const std::string& s, uint32_t lo, uint32_t hi, uint32_t& v) {
    // Ten digits are enough for the largest uint32_t, 4294967295, and keep n below 10^10, so the
    // 64-bit sum cannot overflow. The count includes leading zeros: 00000000001 is refused for its
    // eleven characters.
    if (s.empty() || s.size() > 10) return false;
    uint64_t n = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        n = n * 10 + static_cast<uint64_t>(ch - '0');
    }
    // The range is tested on the 64-bit value, before the cast: 4294967296 has ten digits and gets
    // this far, but exceeds any hi and is refused instead of wrapping to 0. On failure v keeps its
    // old value.
    if (n < lo || n > hi) return false;
    v = static_cast<uint32_t>(n);
    return true;
}

// Port 0 passes here. An option for which 0 is not a valid answer has to refuse it itself.
bool to_port(const std::string& s, uint16_t& port) {
    uint32_t v = 0;
    if (!to_u32(s, 0, 65535, v)) return false;
    port = static_cast<uint16_t>(v);
    return true;
}

// N=IFACE or N=FILE: a board number not given before, and a non-empty rest.
bool add_board(gateway_config& c, const std::string& v, bool fBench) {
    // The first '=' ends the board number, so the rest may hold more of them: 0=a=b gives board 0
    // and the text a=b.
    const std::size_t eq = v.find('=');
    board_cfg b;
    uint32_t n = 0;
    // The test for npos comes first, because substr would otherwise take the whole string as the
    // number. The last test refuses an empty rest, as in "0=".
    if (eq == std::string::npos || !to_u32(v.substr(0, eq), 0, iBoardMax, n) || eq + 1 == v.size()) return false;
    b.board = static_cast<int32_t>(n);
    (fBench ? b.bench : b.iface) = v.substr(eq + 1);
    // Both --board and --bench fill this one list, so a number used by one cannot be used again by
    // the other.
    for (const board_cfg& o : c.boards)
        if (o.board == b.board) return false;
    c.boards.push_back(b);
    return true;
}

using setter = bool (*)(gateway_config&, const std::string&);

// One row per option, used by both the parser and the usage text. The setter is a plain function
// pointer, which the table's lambdas convert to only as long as they capture nothing. It returns
// false for a bad value, and parse_options then words the error.
struct option_row {
    const char* name;
    const char* arg;  // null: a flag, which takes no value
    const char* help;
    setter set;
};

// The bounds are inclusive, and a refused value leaves the field as it was.
bool set_limit(uint32_t& field, const std::string& v, uint32_t lo, uint32_t hi) { return to_u32(v, lo, hi, field); }

const option_row aOptions[] = {
    {"--listen", "ADDR", "address to listen on (default 127.0.0.1)",
     [](gateway_config& c, const std::string& v) {
         asio::error_code ec;
         asio::ip::make_address(v, ec);
         // The text is stored even when it does not parse; the false returned below ends the
         // parsing with an error.
         c.listen = v;
         return !ec;
     }},
    {"--portmap-port", "N", "portmapper port (default 111); 0: register with the system's portmapper; "
                            "any: a free port",
     [](gateway_config& c, const std::string& v) {
         // Both "any" and 0 leave portmapPort at 0, so fPortmapSystem tells them apart: false asks
         // for a free port, true for registration with the system's portmapper. Each branch sets
         // both fields, so a repeated option leaves nothing of the earlier one.
         if (v == "any") {
             c.fPortmapSystem = false;
             c.portmapPort = 0;
             return true;
         }
         if (!to_port(v, c.portmapPort)) return false;
         c.fPortmapSystem = c.portmapPort == 0;
         return true;
     }},
    {"--core-port", "N", "core channel port (default 0: a free port)",
     [](gateway_config& c, const std::string& v) { return to_port(v, c.corePort); }},
    {"--abort-port", "N", "abort channel port (default 0: a free port)",
     [](gateway_config& c, const std::string& v) { return to_port(v, c.abortPort); }},
    {"--board", "N=IFACE", "serve board gpibN on interface IFACE; repeatable (default 0=k:sim)",
     [](gateway_config& c, const std::string& v) { return add_board(c, v, false); }},
    {"--bench", "N=FILE", "serve board gpibN on a simulated bench read from an instrument file; repeatable",
     [](gateway_config& c, const std::string& v) { return add_board(c, v, true); }},
    {"--vcd", "N=FILE", "record board gpibN's simulated bus as a VCD file (a logic analyzer's view)",
     [](gateway_config& c, const std::string& v) {
         const std::size_t eq = v.find('=');
         uint32_t n = 0;
         if (eq == std::string::npos || !to_u32(v.substr(0, eq), 0, iBoardMax, n) || eq + 1 == v.size()) return false;
         // Only the form is checked here. Whether the board is served is decided after the last
         // argument, since its --board or --bench may come later.
         c.vcds.emplace_back(static_cast<int32_t>(n), v.substr(eq + 1));
         return true;
     }},
    {"--inst0", "gpibN,PA[,SA]", "the device that the name inst0 reaches (default none)",
     [](gateway_config& c, const std::string& v) {
         dev_name d;
         // A name that parses but is of another kind is refused too, so inst0 can only stand for a
         // device.
         if (!parse_dev_name(v, d) || d.kind != dev_name::device) return false;
         c.inst0 = d;
         c.fInst0 = true;
         return true;
     }},
    {"--allow", "CIDR", "admit clients in this range only; repeatable (default every client)",
     [](gateway_config& c, const std::string& v) {
         cidr r;
         if (!parse_cidr(v, r)) return false;
         c.allow.push_back(r);
         return true;
     }},
    {"--prologix-port", "N", "serve board 0 with the Prologix ++ protocol on TCP port N; any: a free port",
     [](gateway_config& c, const std::string& v) {
         c.fPrologixPort = true;
         if (v == "any") {
             c.prologixPort = 0;
             return true;
         }
         // A typed 0 is refused, which leaves "any" as the one way to ask for a free port. In the
         // configuration that request is port 0 with fPrologixPort set.
         return to_port(v, c.prologixPort) && c.prologixPort != 0;
     }},
    {"--prologix-pty", "PATH", "serve board 0 with the Prologix ++ protocol on a pseudo-terminal linked at PATH",
     [](gateway_config& c, const std::string& v) {
         c.prologixPty = v;
         return !v.empty();
     }},
    {"--max-connections", "N", "connections in all (default 128)",
     [](gateway_config& c, const std::string& v) { return set_limit(c.cConnMax, v, 1, 65536); }},
    {"--max-client-connections", "N", "connections from one client address (default: --max-connections)",
     [](gateway_config& c, const std::string& v) { return set_limit(c.cConnPerClientMax, v, 1, 65536); }},
    {"--max-links", "N", "links per connection (default 32)",
     [](gateway_config& c, const std::string& v) { return set_limit(c.cLinksPerConnMax, v, 1, 65536); }},
    {"--max-recv-size", "BYTES", "maxRecvSize advertised, and the cap of every read (default 1048576)",
     [](gateway_config& c, const std::string& v) { return set_limit(c.cMaxRecvSize, v, 64, 1u << 30); }},
    {"--max-record", "BYTES", "largest record accepted (default maxRecvSize + 4096)",
     [](gateway_config& c, const std::string& v) { return set_limit(c.cRecordMax, v, 512, 1u << 30); }},
    {"--idle-timeout", "SECONDS", "close a connection silent this long (default 3600)",
     [](gateway_config& c, const std::string& v) { return set_limit(c.sIdleTimeout, v, 1, 30u * 86400); }},
    {"--srq-pace", "MS", "real-time pace of SRQ checks while a board is idle (default 10)",
     [](gateway_config& c, const std::string& v) { return set_limit(c.msSrqPace, v, 1, 10000); }},
    {"--http-port", "N", "serve the LXI identification document and a status page on port N (default off; "
                         "LXI uses 80); any: a free port",
     [](gateway_config& c, const std::string& v) {
         c.fHttp = true;
         if (v == "any") {
             c.httpPort = 0;
             return true;
         }
         // As with the Prologix port, 0 must be asked for as "any"; fHttp tells a free port from
         // an option not given.
         return to_port(v, c.httpPort) && c.httpPort != 0;
     }},
    {"--no-discovery", nullptr, "answer no broadcast and announce nothing by mDNS",
     [](gateway_config& c, const std::string&) {
         c.fNoDiscovery = true;
         return true;
     }},
};
}  // namespace

// The caller's array must hold 4 bytes for family 4 and 16 for family 6. The family is compared
// first, so an IPv4 range never matches an IPv6 address, not even with a prefix of 0.
bool cidr::contains(int fam, const uint8_t* a) const {
    if (fam != family) return false;
    for (int i = 0; i < bits / 8; ++i)
        if (a[i] != ab[i]) return false;
    const int rest = bits % 8;
    // A prefix of whole bytes is settled by now. Going on with /32 or /128 would read the byte
    // after the address.
    if (rest == 0) return true;
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (a[bits / 8] & mask) == (ab[bits / 8] & mask);
}

bool parse_cidr(const std::string& s, cidr& out) {
    const std::size_t slash = s.find('/');
    asio::error_code ec;
    const asio::ip::address a = asio::ip::make_address(s.substr(0, slash), ec);
    if (ec) return false;
    cidr r;
    if (a.is_v4()) {
        r.family = 4;
        const auto b = a.to_v4().to_bytes();
        std::memcpy(r.ab, b.data(), b.size());
    } else {
        r.family = 6;
        const auto b = a.to_v6().to_bytes();
        std::memcpy(r.ab, b.data(), b.size());
    }
    const uint32_t cMax = r.family == 4 ? 32 : 128;
    // Without a slash the range is the single address, /32 or /128. A slash with nothing after it
    // is an error, as to_u32 refuses an empty string.
    uint32_t bits = cMax;
    if (slash != std::string::npos && !to_u32(s.substr(slash + 1), 0, cMax, bits)) return false;
    r.bits = static_cast<int>(bits);
    out = r;
    return true;
}

// Applies the arguments from left to right, then makes the checks that need several options
// together. On error, cfg may already hold the values of earlier arguments. Help and version
// return at once, so nothing after them is looked at.
parse_result parse_options(int argc, char* const argv[], gateway_config& cfg, std::string& err) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") return parse_result::help;
        if (a == "--version") return parse_result::version;
        std::string value;
        bool fInline = false;
        const std::size_t eq = a.find('=');
        // Only the first '=' separates name from value: --board=0=k:sim becomes --board with the
        // value 0=k:sim.
        if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            fInline = true;
        }
        const option_row* row = nullptr;
        for (const option_row& r : aOptions)
            if (a == r.name) row = &r;
        if (!row) {
            err = "unknown option " + a;
            return parse_result::error;
        }
        if (!row->arg) {
            if (fInline) {
                err = a + " takes no value";
                return parse_result::error;
            }
        } else if (!fInline) {
            if (i + 1 >= argc) {
                err = a + " needs " + row->arg;
                return parse_result::error;
            }
            // The next argument is taken as the value whatever it looks like, even if it begins
            // with dashes, and the increment keeps the loop from reading it as an option.
            value = argv[++i];
        }
        if (!row->set(cfg, value)) {
            err = "bad value for " + a + " " + (row->arg ? row->arg : "") + ": " + value;
            return parse_result::error;
        }
    }
    // Done after the loop, so the simulated board appears only when neither --board nor --bench
    // was given, and before the --vcd check, so that --vcd 0=FILE works with it.
    if (cfg.boards.empty()) cfg.boards.push_back(board_cfg{0, "k:sim", ""});
    // Each --vcd names a board that is served, once.
    for (std::size_t i = 0; i < cfg.vcds.size(); ++i) {
        const auto& v = cfg.vcds[i];
        bool fServed = false, fTwice = false;
        for (const board_cfg& b : cfg.boards) fServed = fServed || b.board == v.first;
        // Only earlier entries are compared, so the error names the second --vcd for a board, not
        // the first.
        for (std::size_t j = 0; j < i; ++j) fTwice = fTwice || cfg.vcds[j].first == v.first;
        if (!fServed || fTwice) {
            err = "--vcd " + std::to_string(v.first) + "=" + v.second + ": " +
                  (fTwice ? "the board is recorded already" : "no board gpib" + std::to_string(v.first));
            return parse_result::error;
        }
    }
    // Checked last because the two sizes may come in either order. No setter stores 0 in
    // cRecordMax, so 0 means the option was not given. With maxRecvSize at 1048576 the smallest
    // record limit allowed is 1048640; the sum cannot wrap, as maxRecvSize is at most 2^30.
    if (cfg.cRecordMax && cfg.cRecordMax < cfg.cMaxRecvSize + 64) {
        err = "--max-record must leave room for a write of maxRecvSize bytes (at least maxRecvSize + 64)";
        return parse_result::error;
    }
    return parse_result::run;
}

void print_usage(std::ostream& os, const char* prog) {
    os << "usage: " << prog << " [options]\n";
    for (const option_row& r : aOptions) {
        std::string left = std::string("  ") + r.name + (r.arg ? std::string(" ") + r.arg : std::string());
        // Pads the left column to 34 characters. Without the test, a longer entry would make the
        // unsigned subtraction wrap to a huge count.
        if (left.size() < 34) left.append(34 - left.size(), ' ');
        os << left << ' ' << r.help << '\n';
    }
    // These two are handled in parse_options and have no table row. Their text is 19 characters
    // long, so 15 blanks bring it to the same 34.
    os << std::string("  --help, --version").append(15, ' ') << " this text, or the program's version\n";
}
