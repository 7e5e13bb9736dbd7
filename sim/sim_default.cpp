// The default bench, served at the prefix "sim" during static
// initialisation, so that k:sim reaches it in any program that links this.
#include "sim_bench.h"

namespace {
// The device namespace is a constant-initialised table, so serving from a
// static constructor is safe whatever order the objects are built in.
struct default_bench {
    sim_bench b;
    default_bench() {
        sim_default_bench(b);
        b.log().fOn = false;  // nobody reads it, and a program may run long
        b.serve(szDefaultPrefix);
    }
};
default_bench theDefaultBench;
}  // namespace
