// Benchmarks of controller operations against the same driver calls made
// directly, with the overhead factor and the cost of 64 KiB at bus rates.
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "gu_c.h"
#include "null_driver.h"

namespace {

const time_val ti1{1, 0};
constexpr int32_t c64k = 64 * 1024;
uint8_t abBig[c64k];

// A controller on its own null driver.
struct bench_rig {
    null_driver drv;
    dev_serving serving;
    gu_handle h;
    gu_ctl& c;
    explicit bench_rig(const char* name)
        : serving((std::string(name) + "\\gco\\0").c_str(), &drv),
          h((std::string("k:") + name).c_str()),
          c(*h.ctl()) {
        c.addrOwn = bus_addr{30, false, 0};
    }
};

void control(dev_driver& drv, uint32_t code, drv_block& blk) {
    drv.dev_control(code, &blk, sizeof blk, &blk, sizeof blk);
}

// The direct calls reach the driver as the device layer does: the driver
// serving the path, called through its interface.
struct direct_rig {
    null_driver drvOwn;
    dev_serving serving;
    dev_driver& drv;
    explicit direct_rig(const char* name)
        : serving((std::string(name) + "\\gco\\0").c_str(), &drvOwn),
          drv(*dev_served((std::string(name) + "\\gco\\0").c_str())) {}
};

// A reply block over a reply buffer and its data view, as the channel fills it.
struct reply_block {
    uc_buf rep;
    buf_view_own data;
    drv_block blk{};
    reply_block() {
        blk.repRec = buf_view(&rep, rep._size);
        blk.repData = data;
    }
};

// ---- ren: one exchange

void ren_lib(benchmark::State& st) {
    bench_rig r("bren");
    for (auto _ : st) r.c.ren(true);
    if (!r.c.good()) st.SkipWithError("ren failed");
}

void ren_direct(benchmark::State& st) {
    direct_rig d("dren");
    dev_driver& drv = d.drv;
    uc_ren req;
    req.fSet = 1;
    uc_buf rep;
    drv_block blk{};
    blk.reqRec = buf_view(&req, req._size);
    blk.repRec = buf_view(&rep, rep._size);
    for (auto _ : st) {
        control(drv, ioc_exchange, blk);
        benchmark::DoNotOptimize(rep);
    }
}

// ---- send of the console's device command with its trailer

const char szCommand[] = "F0R7Z0P0Q0X";
const char szTrailer[] = "\n";

void send_lib(benchmark::State& st) {
    bench_rig r("bsend");
    const term_out to = term_out().set_end(true);
    const bus_addr dev{9, false, 0};
    for (auto _ : st) {
        int32_t count = 11;
        r.c.send(dev, szCommand, count, szTrailer, to, ti1);
        benchmark::DoNotOptimize(count);
    }
    if (!r.c.good()) st.SkipWithError("send failed");
}

void send_direct(benchmark::State& st) {
    direct_rig d("dsend");
    dev_driver& drv = d.drv;
    const uint8_t abAddr[3] = {0x5E, 0x3F, 0x29};
    uc_cmd cmd;
    cmd.tiTmo = ti1;
    cmd.iTrans = 1;
    cmd.fLast = 1;
    uc_cwr body;
    body.tiTmo = ti1;
    body.iTrans = 2;
    uc_cwr trailer = body;
    trailer.fLast = 1;
    trailer.termOut = term_out().set_end(true);
    drv_block bCmd{}, bBody{}, bTrailer{};
    bCmd.reqRec = buf_view(&cmd, cmd._size);
    bCmd.reqData = buf_view(abAddr, 3);
    bBody.reqRec = buf_view(&body, body._size);
    bBody.reqData = buf_view(szCommand, 11);
    bTrailer.reqRec = buf_view(&trailer, trailer._size);
    bTrailer.reqData = buf_view(szTrailer, 1);
    reply_block rep;
    for (auto _ : st) {
        control(drv, ioc_send_request, bCmd);
        control(drv, ioc_receive_reply, rep.blk);
        control(drv, ioc_send_request, bBody);
        control(drv, ioc_send_request, bTrailer);
        control(drv, ioc_receive_reply, rep.blk);
        benchmark::DoNotOptimize(rep.rep);
    }
}

// ---- 64 KiB written and read

void cwr_lib(benchmark::State& st) {
    bench_rig r("bcwr");
    const term_out to = term_out().set_end(true);
    for (auto _ : st) benchmark::DoNotOptimize(r.c.cwr(abBig, c64k, ti1, &to));
    if (!r.c.good()) st.SkipWithError("cwr failed");
    st.SetBytesProcessed(st.iterations() * c64k);
}

void cwr_direct(benchmark::State& st) {
    direct_rig d("dcwr");
    dev_driver& drv = d.drv;
    uc_cwr req;
    req.tiTmo = ti1;
    req.iTrans = 1;
    drv_block blk{};
    blk.reqRec = buf_view(&req, req._size);
    reply_block rep;
    const term_out to = term_out().set_end(true);
    for (auto _ : st) {
        req.fLast = 0;
        req.termOut = term_out();
        for (int32_t i = 0; i < c64k; i += cChunkMax) {
            if (i + cChunkMax >= c64k) {
                req.fLast = 1;
                req.termOut = to;
            }
            blk.reqData = buf_view(abBig + i, cChunkMax);
            control(drv, ioc_send_request, blk);
        }
        control(drv, ioc_receive_reply, rep.blk);
        benchmark::DoNotOptimize(rep.rep);
    }
    st.SetBytesProcessed(st.iterations() * c64k);
}

void crd_lib(benchmark::State& st) {
    bench_rig r("bcrd");
    const term_in tin;
    for (auto _ : st) benchmark::DoNotOptimize(r.c.crd(abBig, c64k, ti1, tin));
    if (!r.c.good()) st.SkipWithError("crd failed");
    st.SetBytesProcessed(st.iterations() * c64k);
}

void crd_direct(benchmark::State& st) {
    direct_rig d("dcrd");
    dev_driver& drv = d.drv;
    uc_crd req;
    req.tiTmo = ti1;
    req.cMax = c64k;
    drv_block blk{};
    blk.reqRec = buf_view(&req, req._size);
    uc_buf rep;
    drv_block rb{};
    rb.repRec = buf_view(&rep, rep._size);
    for (auto _ : st) {
        control(drv, ioc_send_request, blk);
        for (int32_t i = 0; i < c64k; i += cChunkMax) {
            rb.repData = buf_view(abBig + i, cChunkMax);
            control(drv, ioc_receive_reply, rb);
        }
        benchmark::DoNotOptimize(rep);
    }
    st.SetBytesProcessed(st.iterations() * c64k);
}

// ---- one real control request into the kernel, for scale: a driver on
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

BENCHMARK(ren_lib);
BENCHMARK(ren_direct);
BENCHMARK(send_lib);
BENCHMARK(send_direct);
BENCHMARK(cwr_lib);
BENCHMARK(cwr_direct);
BENCHMARK(crd_lib);
BENCHMARK(crd_direct);
BENCHMARK(syscall_ioctl);

// Keeps each run's time per iteration, in nanoseconds, beside the usual output.
class keeping_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                ns[run.benchmark_name()] = run.GetAdjustedRealTime() *
                                           (1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit));
        ConsoleReporter::ReportRuns(runs);
    }
};

void summary(const std::map<std::string, double>& ns) {
    // Control requests per case: ren one exchange; send an addressing
    // transfer and a two-piece write; 64 KiB 128 chunks and one reply.
    const struct {
        const char* name;
        int cRequests;
    } cases[] = {{"ren", 1}, {"send", 5}, {"cwr", 129}, {"crd", 129}};
    auto sys = ns.find("syscall_ioctl");
    const double nsSys = sys == ns.end() ? 0 : sys->second;
    std::printf("\n%-6s %12s %12s %9s %22s\n", "case", "library ns", "direct ns", "factor",
                "with a system call each");
    for (const auto& c : cases) {
        auto lib = ns.find(std::string(c.name) + "_lib");
        auto dir = ns.find(std::string(c.name) + "_direct");
        if (lib == ns.end() || dir == ns.end()) continue;
        const double nsCalls = c.cRequests * nsSys;
        std::printf("%-6s %12.1f %12.1f %8.2fx %21.3fx  (target <= 1.50x)\n", c.name, lib->second,
                    dir->second, lib->second / dir->second,
                    (lib->second + nsCalls) / (dir->second + nsCalls));
    }
    std::printf("(the last column adds one measured system call, %.1f ns, per control request to both"
                " sides, as a kernel driver costs)\n",
                nsSys);
    // A byte per handshake: 1 MB/s classic, 8 MB/s HS488.
    const double nsClassic = c64k / 1e6 * 1e9;
    const double nsHs488 = c64k / 8e6 * 1e9;
    std::printf("\n64 KiB on the bus: %.3f ms at 1 MB/s, %.3f ms at 8 MB/s (HS488)\n", nsClassic / 1e6,
                nsHs488 / 1e6);
    for (const char* c : {"cwr", "crd"}) {
        auto lib = ns.find(std::string(c) + "_lib");
        auto dir = ns.find(std::string(c) + "_direct");
        if (lib == ns.end() || dir == ns.end()) continue;
        std::printf("%s 64 KiB: library call %.2f us = %.4f%% of HS488 time (target < 0.1%%); "
                    "over the direct calls %.2f us = %.4f%%\n",
                    c, lib->second / 1e3, 100 * lib->second / nsHs488, (lib->second - dir->second) / 1e3,
                    100 * (lib->second - dir->second) / nsHs488);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    keeping_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    summary(rep.ns);
    benchmark::Shutdown();
    return 0;
}
