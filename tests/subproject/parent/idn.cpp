// The parent project's program: asks the generic instrument on k:lab for
// its identity and prints the answer.
#include <iostream>
#include <string>

#include "gu_c.h"

int main() {
    gu_handle h("k:lab");
    if (h.failed()) {
        std::cerr << "can't open k:lab " << gu_explain(h.stat(), "k:lab") << '\n';
        return 2;
    }
    gu_ctl& c = *h.ctl();
    const bus_addr dev{12, false, 0};
    c.open(true, bus_addr{30, false, 0});
    if (c.good()) c.send(dev, "*IDN?", "\n", term_out().set_end(true), time_val{1, 0});
    char ab[256];
    int32_t n = sizeof ab;
    if (c.good()) c.receive(ab, n, dev, term_in(), time_val{1, 0});
    if (c.failed()) {
        std::cerr << gu_explain(c.stat()) << '\n';
        return 2;
    }
    std::cout << std::string(ab, static_cast<std::size_t>(n));
    return 0;
}
