// The entry of gpib-bench-check.
#include <iostream>

#include "bench_check.h"

int main(int argc, char** argv) { return bench_check_main(argc, argv, std::cout, std::cerr); }
