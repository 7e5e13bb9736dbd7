// The lab bench, served at the prefix "lab" during static initialisation, so
// that k:lab reaches it in any program that links this.
#include "sim_bench.h"

namespace {
struct lab_bench {
    sim_bench b;
    lab_bench() {
        sim_lab_bench(b);
        b.log().fOn = false;  // nobody reads it, and a program may run long
        b.serve(szLabPrefix);
    }
};
lab_bench theLabBench;
}  // namespace
