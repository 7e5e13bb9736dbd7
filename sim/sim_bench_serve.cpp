// Serving an instrument file's bench, kept apart from the bench itself so
// that a program that never loads a file never links the file loader.
#include "sim_bench.h"

bool sim_bench::serve_file(const char* path, const char* prefix, std::string& err,
                           std::vector<std::string>* pNotice) {
    if (fServing || !prefix || !*prefix) {
        err = fServing ? "the bench is served already" : "no prefix to serve at";
        return false;
    }
    // A bench that cannot be served gets nothing from the file.
    sim_bench probe;
    if (!probe.serve(prefix)) {
        err = std::string("cannot serve at the prefix ") + prefix + " (taken, or too long)";
        return false;
    }
    probe.withdraw();
    if (!load_file(path, err, pNotice)) return false;
    if (!serve(prefix)) {
        err = std::string("cannot serve at the prefix ") + prefix;
        return false;
    }
    return true;
}
