// gpib-bench-check: the file loaded, then each instrument listed with its
// address, its dialogues and its properties, as a user checks a file while
// writing it.
#include "bench_check.h"

#include <string>

#include "sim_bench.h"
#include "sim_file.h"

namespace {
// Loads an instrument file twice, once into plain definitions and once into a simulated bench, and
// lists the definitions. The second load matters for its errors and notices, since the listing
// reads nothing from the bench. The listing starts only after both loads succeed, so a bad file
// gives an error on err, the bad exit code and nothing on out. The helpers escape texts and print
// one property or dialogue per line, for devices and their channels alike.
const char* const szUsage = "usage: gpib-bench-check FILE";

// Texts as a user would type them in the file: control bytes escaped.
std::string shown(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        // char may be signed, and a byte such as 0xE9 would then be negative, failing the range
        // test's intent and indexing hex out of bounds.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (u < 0x20 || u >= 0x7F) {
            // Always two digits, high half first: 0x1B becomes \x1b and a tab \x09. Bytes from
            // 0x7F up come here too, so a UTF-8 letter shows as several escapes.
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Strings are quoted and other values are not, so the text "1" and the number 1 look different in
// the listing.
std::string value_text(const fmt_value& v) { return v.eKind == fmt_value::kStr ? shown(v.s) : sf_text_of(v); }

std::string address_of(const sim_addr& a) {
    // fSa decides, not the number, so a secondary address of 0 is still shown.
    return std::to_string(a.iPa) + (a.fSa ? " secondary " + std::to_string(a.iSa) : std::string());
}

void list_properties(const std::vector<sf_property>& v, const std::string& indent, std::ostream& out) {
    for (const sf_property& p : v) {
        out << indent << p.sName << " = " << value_text(p.def);
        if (p.fGetter) out << "  get " << shown(p.getQ);
        if (p.fSetter) out << "  set";
        // The flags tell whether a limit was given, so a limit of 0 is printed too.
        if (p.specs.fMin) out << "  min " << p.specs.min;
        if (p.specs.fMax) out << "  max " << p.specs.max;
        if (!p.specs.aValid.empty()) {
            out << "  valid";
            for (const fmt_value& x : p.specs.aValid) out << ' ' << value_text(x);
        }
        out << '\n';
    }
}

void list_dialogues(const std::vector<sf_dialogue>& v, const std::string& indent, std::ostream& out) {
    // The answer's text is left out; only a dialogue without one is marked.
    for (const sf_dialogue& d : v) out << indent << shown(d.q) << (d.fAnswer ? "" : "  (no response)") << '\n';
}
}  // namespace

int bench_check_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        out << szUsage << '\n'
            << "Loads an instrument file (YAML) as the simulator would and lists each instrument\n"
            << "with its address, dialogues and properties; exit code 2 with the error on a bad file.\n"
            << "  --help, --version  this text, or the program's version\n";
        return rcCheckGood;
    }
    if (argc == 2 && std::string(argv[1]) == "--version") {
        out << "gpib-bench-check " << GU_VERSION << '\n';
        return rcCheckGood;
    }
    // Anything else that starts with a dash is refused as a mistyped option, so a file named -x
    // has to be given as ./-x. The argc test comes first because argv[1] may not exist.
    if (argc != 2 || std::string(argv[1]).empty() || argv[1][0] == '-') {
        err << szUsage << '\n';
        return rcCheckBad;
    }
    sf_bench def;
    std::string why;
    if (!sf_load_file(argv[1], def, why)) {
        err << why << '\n';
        return rcCheckBad;
    }
    // Build the bench too, as a program that loads the file would.
    sim_bench b;
    std::vector<std::string> notices;
    if (!b.load_file(argv[1], why, &notices)) {
        err << why << '\n';
        return rcCheckBad;
    }
    // Notices go to err, apart from the listing, and leave the exit code good.
    for (const std::string& n : notices) err << "notice: " << n << '\n';
    out << argv[1] << ": " << def.aRes.size() << (def.aRes.size() == 1 ? " instrument" : " instruments") << '\n';
    for (const sf_resource& r : def.aRes) {
        // Relies on a successful load having given every resource its device.
        const sf_device& d = *r.pDev;
        out << r.sName << "  address " << address_of(r.addr) << "  device " << shown(d.sName) << '\n';
        out << "  dialogues: " << d.aDialogue.size() << '\n';
        list_dialogues(d.aDialogue, "    ", out);
        out << "  properties: " << d.aProp.size() << '\n';
        list_properties(d.aProp, "    ", out);
        for (const sf_channels& c : d.aChannels) {
            out << "  channels " << shown(c.sName) << ":";
            for (const std::string& id : c.aId) out << ' ' << id;
            out << (c.fCanSelect ? "  (selected by {ch_id})" : "  (selected by selected_channel)") << '\n';
            list_dialogues(c.aDialogue, "    ", out);
            list_properties(c.aProp, "    ", out);
        }
        const sf_gpib& g = r.gpib;
        out << "  gpib: eos in " << shown(g.sEosIn) << (g.fEndIn ? " or END" : "") << ", out "
            << shown(g.sEosOut) << (g.fEndOut ? " with END" : " without END");
        // A delay of 0 prints nothing. The casts keep the fraction: half of tiSecond prints as 0.5
        // s.
        if (g.tiDelay) out << ", delay " << static_cast<double>(g.tiDelay) / static_cast<double>(tiSecond) << " s";
        // The cast makes the stream print a number even if the field's type is character-sized; 0
        // is left out.
        if (g.sre) out << ", sre " << static_cast<int>(g.sre);
        if (g.fTrigger) out << ", trigger " << shown(g.sTrigger);
        if (g.fBareRead) out << ", bare reads answered";
        if (!g.fStatusCommands) out << ", no status commands";
        out << '\n';
    }
    return rcCheckGood;
}
