// A user's program on the installed package: asks "*IDN?" of an instrument
// on a bench of its own (the simulator library) and on the lab bench at
// k:lab (the default benches), and prints both answers.
#include <iostream>
#include <string>

#include "gu_c.h"
#include "sim_bench.h"

namespace {
bool print_idn(const char* iface, int32_t pa) {
    gu_handle h(iface);
    if (h.failed()) {
        std::cerr << "can't open " << iface << ' ' << h.stat() << '\n';
        return false;
    }
    gu_ctl& c = *h.ctl();
    const bus_addr dev{pa, false, 0};
    const time_val sec1{1, 0};
    c.open(true, bus_addr{30, false, 0});
    if (c.good()) c.send(dev, "*IDN?", "\n", term_out().set_end(true), sec1);
    char ab[256];
    int32_t n = sizeof ab;
    if (c.good()) c.receive(ab, n, dev, term_in(), sec1);
    if (c.failed()) {
        std::cerr << iface << ": " << c.stat() << '\n';
        return false;
    }
    std::string s(ab, static_cast<std::size_t>(n));
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    std::cout << iface << ' ' << s << '\n';
    return true;
}
}  // namespace

int main() {
    sim_bench own;
    own.add_generic(sim_addr(7), "CONSUMER,OWN BENCH,0,0.1");
    if (!own.serve("consumer")) {
        std::cerr << "can't serve the bench\n";
        return 1;
    }
    const bool ok = print_idn("k:consumer", 7) && print_idn("k:lab", iLabGenericAddr);
    return ok && std::cout.flush() ? 0 : 1;
}
