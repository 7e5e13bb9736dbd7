// The prologix: transport's cost: send + receive of *IDN? through the
// library beside the adapter's own round trip, a raw client writing the
// same `++` lines on a connection to the same adapter (gpib-gateway's
// Prologix port on loopback). Prints the ratio; the target is at most 1.2.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "gu_c.h"

// Starts a gateway process, times one *IDN? query against it in two ways, and prints how the two
// times compare. main spawns the gateway and leaves the port parsed from its ready line in
// portAdapter; both benchmark functions read it there, so start() has to succeed before they run.
// The reporter subclass keeps the time per iteration as well as printing it, and main divides the
// two times once the gateway is stopped. Missing the target changes the printed verdict but not
// the exit code.
extern char** environ;

namespace {

// Both benchmarks compare all 31 bytes of the answer, LF included; sizeof also counts the NUL,
// hence the - 1 where it is used.
const char szIdn[] = "GUSIM,MESSAGE INSTRUMENT,0,1.0\n";
constexpr double kTarget = 1.2;
uint16_t portAdapter = 0;

// gpib-gateway serving the lab bench with the Prologix protocol.
struct gateway_proc {
    pid_t pid = -1;
    std::string err;

    bool start() {
        const char* path = std::getenv("GPIB_GATEWAY");
        if (!path) path = GPIB_GATEWAY_PATH;
        int fds[2];
        if (pipe(fds) != 0) return fail("no pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        const char* argv[] = {path, "--portmap-port", "any", "--board", "0=k:lab", "--prologix-port", "any", nullptr};
        const int rc = posix_spawn(&pid, path, &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        // The parent's copy of the write end has to go, or read() would not report end of file
        // when the child exits before printing its line.
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            pid = -1;
            return fail(std::string("cannot run ") + path + ": " + std::strerror(rc));
        }
        std::string out;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The ready line may arrive in pieces, so chunks are gathered until an LF. poll waits at
        // most 200 ms a turn, which lets the 10 s limit take effect while the child stays silent.
        while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char ab[512];
            const ssize_t k = read(fds[0], ab, sizeof ab);
            if (k <= 0) break;
            out.append(ab, static_cast<std::size_t>(k));
        }
        close(fds[0]);
        const std::size_t at = out.find(" prologix=");
        if (out.find("gpib-gateway ready") != 0 || at == std::string::npos)
            return fail("no ready line with prologix= from " + std::string(path) + ": \"" + out + "\"");
        // 10 is the length of " prologix=", so atoi starts on the first digit: " prologix=1234"
        // gives 1234. Text without digits gives 0, which the next line refuses.
        portAdapter = static_cast<uint16_t>(std::atoi(out.c_str() + at + 10));
        return portAdapter != 0 || fail("no Prologix port in \"" + out + "\"");
    }
    bool fail(const std::string& why) {
        err = why;
        return false;
    }
    void stop() {
        // kill() with -1 would signal every process this user may signal, so having no child must
        // end here.
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int st = 0;
        // 100 turns of 50 ms give the child about 5 s to exit after SIGTERM. If the loop reaps it,
        // the waitpid below returns -1 and SIGKILL is skipped; 0 there means it still runs.
        for (int i = 0; i < 100 && waitpid(pid, &st, WNOHANG) == 0; ++i) usleep(50000);
        if (waitpid(pid, &st, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
        pid = -1;
    }
};

// The adapter's own round trip: the data line and `++read eoi`, then the
// answer up to its LF, on a plain blocking socket.
void idn_raw(benchmark::State& st) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(portAdapter);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return st.SkipWithError("no connection to the adapter");
    }
    const int one = 1;
    // The setup lines get no reply, so with Nagle's algorithm the first small query could be held
    // back until they were acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    static const char szSetup[] = "++mode 1\n++auto 0\n++eos 3\n++eoi 1\n++eot_enable 0\n++addr 12\n";
    // ESC makes the adapter take the LF after it as data, so the instrument gets "*IDN?\n"; the
    // second, bare LF ends the adapter's line.
    static const char szQuery[] = "*IDN?\x1b\n\n++read eoi\n";
    bool fOk = send(fd, szSetup, sizeof szSetup - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof szSetup - 1);
    char ab[256];
    for (auto _ : st) {
        // fOk carries a failure, that of the setup included, out of the loop, so that the socket
        // is closed before the error is reported.
        if (!fOk) break;
        fOk = send(fd, szQuery, sizeof szQuery - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof szQuery - 1);
        std::size_t n = 0;
        // If 256 bytes come without an LF at the end, recv is left a length of 0, returns 0 and
        // ends the loop as a failure.
        while (fOk && (n == 0 || ab[n - 1] != '\n')) {
            const ssize_t k = recv(fd, ab + n, sizeof ab - n, 0);
            fOk = k > 0;
            if (fOk) n += static_cast<std::size_t>(k);
        }
        fOk = fOk && n == sizeof szIdn - 1 && std::memcmp(ab, szIdn, n) == 0;
    }
    close(fd);
    if (!fOk) st.SkipWithError("a wrong answer from the adapter");
}

// The same query through the library: send with END, then receive.
void idn_library(benchmark::State& st) {
    const std::string iface = "prologix:tcp://127.0.0.1:" + std::to_string(portAdapter);
    gu_handle h(iface.c_str());
    if (h.failed()) return st.SkipWithError("the transport does not open");
    gu_ctl& c = *h.ctl();
    if (c.open(true, bus_addr{30, false, 0}).failed()) return st.SkipWithError("the controller does not open");
    const bus_addr dev{12, false, 0};
    const time_val ti{5, 0};
    char ab[256];
    for (auto _ : st) {
        c.send(dev, "*IDN?", "\n", term_out().set_end(true), ti);
        // n goes in as the buffer's size and is compared below as the length received.
        int32_t n = sizeof ab;
        c.receive(ab, n, dev, term_in(), ti);
        if (c.failed() || n != static_cast<int32_t>(sizeof szIdn - 1) || std::memcmp(ab, szIdn, sizeof szIdn - 1) != 0)
            return st.SkipWithError("a wrong answer through the library");
    }
}

// Real time, because the client spends much of a query waiting for another process, which CPU time
// would leave out.
BENCHMARK(idn_raw)->UseRealTime();
BENCHMARK(idn_library)->UseRealTime();

class keeping_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run>& runs) override {
        // Aggregate rows and failed runs are not kept, so main sees a failed benchmark as a
        // missing entry. With repetitions the last one stays.
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                ns[run.run_name.function_name] =
                    run.GetAdjustedRealTime() * (1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit));
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    gateway_proc gw;
    if (!gw.start()) {
        std::fprintf(stderr, "bench_prologix: %s\n", gw.err.c_str());
        return 1;
    }
    keeping_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    // Stopped before the results are looked at, so that the early return below leaves no child
    // running.
    gw.stop();
    const auto raw = rep.ns.find("idn_raw");
    const auto lib = rep.ns.find("idn_library");
    if (raw == rep.ns.end() || lib == rep.ns.end() || raw->second <= 0) {
        std::fprintf(stderr, "bench_prologix: a benchmark did not run\n");
        return 1;
    }
    const double ratio = lib->second / raw->second;
    // The verdict uses the unrounded ratio: 1.204 prints as 1.20x and still counts as not met.
    std::printf("prologix *IDN? send+receive: library %.1f us, adapter's own round trip %.1f us, %.2fx "
                "(target <= %.1fx): %s\n",
                lib->second / 1000, raw->second / 1000, ratio, kTarget, ratio <= kTarget ? "met" : "NOT met");
    return 0;
}
