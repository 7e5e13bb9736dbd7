// gpib-bench-check: loads an instrument file as the simulator would and
// lists what each instrument on the bus answers to.
#ifndef GU_BENCH_CHECK_H
#define GU_BENCH_CHECK_H

#include <ostream>

// The exit codes: 0 the file loads, 2 a usage error or a file that does not.
constexpr int rcCheckGood = 0;
constexpr int rcCheckBad = 2;

// Runs the program on its arguments; the listing goes to out, notices and
// errors to err.
int bench_check_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

#endif
