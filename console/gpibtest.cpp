// The console program's entry, its error report and the test sequence.
#include "gpibtest.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "gu_c.h"

int report_error(const gu_ctl& ctl) {
    std::cerr << ctl.stat() << std::endl;
    return 2;
}

int run_test(gu_ctl& ctl) {
    const bus_addr dev{9, false, 0};
    const bus_addr own{30, false, 0};
    const term_out to = term_out().set_end(true);
    const term_in tin;
    const time_val sec1{1, 0};
    const time_val sec10{10, 0};
    const time_val now{0, 0};
    const uint32_t maskSrq = 0x100;
    // Zeroed, so the fixed 24-byte echo of a short reading prints no stale memory.
    static char abRead[2048];
    std::memset(abRead, 0, sizeof abRead);

    if (ctl.open(true, own).failed()) return report_error(ctl);
    if (ctl.ifc(sec1).failed()) return report_error(ctl);
    if (ctl.ren(true).failed()) return report_error(ctl);
    ctl.set_trace(&std::cerr);
    if (ctl.clear(dev, sec1).failed()) return report_error(ctl);

    int cycle = 0;
    for (; cycle < 10; ++cycle) {
        if (ctl.send(dev, "F0R7Z0P0Q0X", "\n", to, sec10).failed()) return report_error(ctl);
        int32_t count = sizeof abRead;
        if (ctl.receive(abRead, count, dev, tin, sec10).failed()) return report_error(ctl);
        std::cout.write(abRead, count);
        std::cout.flush();
        // Only here to pick up a request left pending; its outcome does not matter.
        ctl.wait(maskSrq, now, false);
        static const char* const aszSetup[] = {"D  RUNX", "S0M4X", "R0X", "Q0X", "Q01X"};
        for (const char* psz : aszSetup)
            if (ctl.send(dev, psz, "\n", to, sec10).failed()) return report_error(ctl);
        std::cout << "wait..." << std::endl;
        if (ctl.wait(maskSrq, sec10, false).failed()) return report_error(ctl);
        std::cout << "done" << std::endl;
        uint8_t stb = 0;
        if (ctl.spoll(stb, dev, sec10).failed()) return report_error(ctl);
        std::cout << std::hex << static_cast<unsigned>(stb) << std::endl;
        if (ctl.send(dev, "B1X", "\n", to, sec10).failed()) return report_error(ctl);
        count = sizeof abRead;
        if (ctl.receive(abRead, count, dev, tin, sec10).failed()) return report_error(ctl);
        std::cout.write(abRead, 24);
        std::cout << std::endl;
        std::cout << std::dec << static_cast<uint32_t>(count) << std::endl;
    }

    ctl.cmd("?_", 2, sec1);
    if (ctl.failed()) return report_error(ctl);
    std::cout << std::dec << cycle << " done " << std::endl;
    if (ctl.close().failed()) return report_error(ctl);
    return 0;
}

namespace {
// The interface string as one printable line: a string with a line break in
// it must not add a line a log reader would take for the program's own.
void write_escaped(std::ostream& os, const char* psz) {
    static const char szHex[] = "0123456789abcdef";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(psz); *p; ++p) {
        if (*p >= 0x20 && *p <= 0x7e) os.put(static_cast<char>(*p));
        else if (*p == '\n') os << "\\n";
        else if (*p == '\r') os << "\\r";
        else if (*p == '\t') os << "\\t";
        else os << "\\x" << szHex[*p >> 4] << szHex[*p & 0xF];
    }
}

// Readings that never arrived are no complete run: every write to standard
// output goes through cout or stdout, and either keeps the failure.
bool output_written() {
    std::cout.flush();
    return std::cout.good() && std::fflush(stdout) == 0 && !std::ferror(stdout);
}
}  // namespace

int gpibtest_main(int argc, char* argv[]) {
    const char* prog = argc > 0 && argv[0] ? argv[0] : "gpibtest";
    if (argc < 2) {
        std::cerr << "usage: " << prog << " <interface>" << std::endl;
        return 2;
    }
    gu_handle h(argv[1]);
    if (h.failed()) {
        std::cerr << prog << ": can't open ";
        write_escaped(std::cerr, argv[1]);
        std::cerr << ' ' << h.stat() << std::endl;
        return 2;
    }
    int rc = run_test(*h.ctl());
    if (!output_written()) {
        std::cerr << prog << ": standard output could not be written" << std::endl;
        rc = 2;
    }
    return rc;
}
