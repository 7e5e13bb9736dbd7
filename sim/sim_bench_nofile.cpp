// The bench's instrument files in a build without yaml-cpp: refused, saying why.
#include "sim_bench.h"

bool sim_bench::files_supported() { return false; }

bool sim_bench::load_file(const char* path, std::string& err, std::vector<std::string>*) {
    err = std::string(path) + ": instrument files are not supported by this build (it has no yaml-cpp)";
    return false;
}
