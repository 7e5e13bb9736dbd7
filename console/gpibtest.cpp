// The console program's entry, its error report and the test sequence.
#include "gpibtest.h"

#include <iostream>

#include "gu_c.h"

int report_error(const gu_ctl& ctl) {
    std::cerr << ctl.stat() << std::endl;
    return 2;
}

// The measurement script comes with the controller's data operations.
int run_test(gu_ctl&) { return 0; }

int gpibtest_main(int argc, char* argv[]) {
    const char* prog = argc > 0 && argv[0] ? argv[0] : "gpibtest";
    if (argc < 2) {
        std::cerr << "usage: " << prog << " <interface>" << std::endl;
        return 2;
    }
    gu_handle h(argv[1]);
    if (h.failed()) {
        std::cerr << prog << ": can't open " << argv[1] << ' ' << h.stat() << std::endl;
        return 2;
    }
    return run_test(*h.ctl());
}
