// Benchmarks of controller operations against a minimal hand-written client
// of the same driver, with the time ratio of the two measured in one run; a
// counting mode runs N operations for an instruction counter (bench/count_instr.sh).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "gu_c.h"
#include "min_client.h"
#include "null_driver.h"

namespace {

const time_val ti1{1, 0};
const bus_addr devInstr{9, false, 0};
const term_out toEnd = term_out().set_end(true);
const term_in tinDefault;
const char szCommand[] = "F0R7Z0P0Q0X";
const char szTrailer[] = "\n";
constexpr int32_t c16m = 16 * 1024 * 1024;
uint8_t abBig[c16m];

enum class op { ren, send, cwr, crd };

struct bench_case {
    const char* name;
    op kind;
    int32_t size;  // data bytes; send adds the one-byte trailer
};

// The console's device command, then three sizes of each data operation.
const bench_case kCases[] = {
    {"ren", op::ren, 0},
    {"send_11", op::send, 11},
    {"send_512", op::send, 512},
    {"send_64k", op::send, 64 * 1024},
    {"send_16m", op::send, c16m},
    {"cwr_512", op::cwr, 512},
    {"cwr_64k", op::cwr, 64 * 1024},
    {"cwr_16m", op::cwr, c16m},
    {"crd_512", op::crd, 512},
    {"crd_64k", op::crd, 64 * 1024},
    {"crd_16m", op::crd, c16m},
};

int32_t chunks(int32_t n) { return (n + cChunkMax - 1) / cChunkMax; }

// Driver requests (sends and replies) of one operation of the case.
int32_t requests(const bench_case& k) {
    switch (k.kind) {
        case op::ren: return 1;
        case op::send: return 2 + chunks(k.size) + 1 + 1;
        case op::cwr: return chunks(k.size) + 1;
        case op::crd: return 1 + chunks(k.size);
    }
    return 1;
}

const void* body(const bench_case& k) { return k.size == 11 ? static_cast<const void*>(szCommand) : abBig; }

std::string path_of(const char* side, const bench_case& k) { return std::string(side) + k.name + "\\gco\\0"; }

// A controller on its own null driver, reached as a program reaches it.
struct lib_rig {
    null_driver drv;
    dev_serving serving;
    gu_handle h;
    gu_ctl& c;
    explicit lib_rig(const bench_case& k)
        : serving(path_of("lib_", k).c_str(), &drv), h(("k:lib_" + std::string(k.name)).c_str()), c(*h.ctl()) {
        c.open(true, bus_addr{30, false, 0});
    }
};

// The client on its own null driver, found in the namespace as the device
// layer finds it, so nothing here knows the driver's class.
struct client_rig {
    null_driver drvOwn;
    dev_serving serving;
    min_client m;
    explicit client_rig(const bench_case& k)
        : serving(path_of("cli_", k).c_str(), &drvOwn), m(*dev_served(path_of("cli_", k).c_str())) {}
};

// One operation of the case; true when it did all it should.
inline bool lib_do(gu_ctl& c, const bench_case& k) {
    switch (k.kind) {
        case op::ren: return c.ren(true).good();
        case op::send: {
            int32_t n = k.size;
            c.send(devInstr, body(k), n, szTrailer, toEnd, ti1);
            return c.good() && n == k.size + 1;
        }
        case op::cwr: return c.cwr(abBig, k.size, ti1, &toEnd) == k.size && c.good();
        case op::crd: return c.crd(abBig, k.size, ti1, tinDefault) == k.size && c.good();
    }
    return false;
}

inline bool client_do(min_client& m, const bench_case& k) {
    switch (k.kind) {
        case op::ren: return m.ren(true);
        case op::send: return m.send(devInstr.iPa, body(k), k.size, szTrailer, toEnd, ti1) == k.size + 1;
        case op::cwr: return m.cwr(abBig, k.size, ti1, toEnd) == k.size;
        case op::crd: return m.crd(abBig, k.size, ti1, tinDefault) == k.size && m.kind == 0;
    }
    return false;
}

void bm_lib(benchmark::State& st, const bench_case* k) {
    lib_rig r(*k);
    bool ok = true;
    for (auto _ : st) ok &= lib_do(r.c, *k);
    if (!ok) st.SkipWithError("library operation failed");
}

void bm_client(benchmark::State& st, const bench_case* k) {
    client_rig r(*k);
    bool ok = true;
    for (auto _ : st) ok &= client_do(r.m, *k);
    if (!ok) st.SkipWithError("client operation failed");
}

// One real control request into the kernel, for scale: a driver on
// hardware is reached by a system call like this one, every request.
void syscall_ioctl(benchmark::State& st) {
    int fds[2];
    if (pipe(fds) != 0) {
        st.SkipWithError("no pipe");
        return;
    }
    int n = 0;
    for (auto _ : st) {
        ioctl(fds[0], FIONREAD, &n);
        benchmark::DoNotOptimize(n);
    }
    close(fds[0]);
    close(fds[1]);
}

// Keeps each case's time per iteration, in nanoseconds, beside the usual
// output: the least over its repetitions (--benchmark_repetitions=N), the
// figure that a loaded machine disturbs least.
class keeping_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const double v = run.GetAdjustedRealTime() * (1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit));
            auto it = ns.find(run.run_name.function_name);
            if (it == ns.end() || v < it->second) ns[run.run_name.function_name] = v;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void summary(const std::map<std::string, double>& ns) {
    auto sys = ns.find("syscall_ioctl");
    const double nsSys = sys == ns.end() ? 0 : sys->second;
    std::printf("\n%-9s %14s %14s %8s %9s  %s\n", "case", "library ns", "client ns", "ratio", "requests",
                "ratio with a system call per request");
    for (const bench_case& k : kCases) {
        auto lib = ns.find(std::string("lib/") + k.name);
        auto cli = ns.find(std::string("client/") + k.name);
        if (lib == ns.end() || cli == ns.end()) continue;
        const double nsCalls = requests(k) * nsSys;
        std::printf("%-9s %14.1f %14.1f %7.2fx %9d  %.3fx\n", k.name, lib->second, cli->second,
                    lib->second / cli->second, requests(k), (lib->second + nsCalls) / (cli->second + nsCalls));
    }
    std::printf("(ratio: library time over the minimal client's, same run, each the least of its repetitions;"
                " the last column adds one measured"
                " system call, %.1f ns, per driver request to both sides, as a kernel driver costs)\n",
                nsSys);
    // A byte per handshake: 1 MB/s classic, 8 MB/s HS488.
    const double nsHs488 = 64 * 1024 / 8e6 * 1e9;
    for (const char* c : {"cwr_64k", "crd_64k"}) {
        auto lib = ns.find(std::string("lib/") + c);
        if (lib == ns.end()) continue;
        std::printf("%s: library call %.2f us = %.4f%% of the 8.192 ms that 64 KiB take on an HS488 bus\n", c,
                    lib->second / 1e3, 100 * lib->second / nsHs488);
    }
}

const bench_case* find_case(const char* name) {
    for (const bench_case& k : kCases)
        if (std::strcmp(k.name, name) == 0) return &k;
    return nullptr;
}

}  // namespace

// The counted runs: an instruction counter collects inside these alone
// (valgrind --tool=callgrind --toggle-collect='count_*_ops*'), so set-up and
// the first call's symbol binding stay outside the figure.
__attribute__((noinline)) int count_lib_ops(gu_ctl& c, const bench_case& k, int n) {
    int cOk = 0;
    for (int i = 0; i < n; ++i) cOk += lib_do(c, k) ? 1 : 0;
    return cOk;
}

__attribute__((noinline)) int count_client_ops(min_client& m, const bench_case& k, int n) {
    int cOk = 0;
    for (int i = 0; i < n; ++i) cOk += client_do(m, k) ? 1 : 0;
    return cOk;
}

namespace {
// --count=<lib|client>:<case>:<n>: one warm-up operation, then n counted.
int count_mode(const char* arg) {
    char side[16] = {}, name[32] = {};
    int n = 0;
    if (std::sscanf(arg, "%15[a-z]:%31[a-z0-9_]:%d", side, name, &n) != 3 || n <= 0) {
        std::fprintf(stderr, "bench_ctl: --count=<lib|client>:<case>:<n>\n");
        return 2;
    }
    const bench_case* k = find_case(name);
    if (!k) {
        std::fprintf(stderr, "bench_ctl: no case %s\n", name);
        return 2;
    }
    int cOk = 0;
    if (std::strcmp(side, "lib") == 0) {
        lib_rig r(*k);
        lib_do(r.c, *k);
        cOk = count_lib_ops(r.c, *k, n);
    } else if (std::strcmp(side, "client") == 0) {
        client_rig r(*k);
        client_do(r.m, *k);
        cOk = count_client_ops(r.m, *k, n);
    } else {
        std::fprintf(stderr, "bench_ctl: side %s is neither lib nor client\n", side);
        return 2;
    }
    std::printf("%s %s ops=%d requests=%d chunks=%d ok=%d\n", side, k->name, n, requests(*k), chunks(k->size),
                cOk);
    return cOk == n ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--count=", 8) == 0) return count_mode(argv[i] + 8);
    for (const bench_case& k : kCases) {
        benchmark::RegisterBenchmark((std::string("lib/") + k.name).c_str(), bm_lib, &k);
        benchmark::RegisterBenchmark((std::string("client/") + k.name).c_str(), bm_client, &k);
    }
    benchmark::RegisterBenchmark("syscall_ioctl", syscall_ioctl);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    keeping_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    summary(rep.ns);
    benchmark::Shutdown();
    return 0;
}
