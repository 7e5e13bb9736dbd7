// The library's vxi11 transport against the gateway's own round trip: send
// + receive of *IDN? through the transport, beside a raw client that makes
// the same four calls on the same interface link over a blocking socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "gu_c.h"
#include "rpc.h"
#include "vxi11.h"
#include "xdr.h"

// Runs a gateway child and times the same *IDN? exchange through the library's transport and
// through a hand-written RPC client. gateway_proc reads two ports from the child's ready line: the
// raw client connects straight to core, while the transport gets portmap in its interface name.
// raw_link is built in layers, from whole-buffer socket loops through record reassembly and a
// single RPC call up to the bus commands of a query. Links are opened and the controller's address
// is set before the timed loops, so only the query is measured. main needs the ports before it
// runs the benchmarks, and prints the ratio only when both gave a time.
extern char** environ;

namespace {

const char* const szIdn = "GUSIM,MESSAGE INSTRUMENT,0,1.0\n";
constexpr int32_t iOwn = 30;
constexpr int32_t iGen = 12;  // the generic instrument of k:lab

struct gateway_proc {
    pid_t pid = -1;
    uint16_t portmap = 0, core = 0;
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
        const char* argv[] = {path, "--portmap-port", "any", "--board", "0=k:lab", nullptr};
        const int rc = posix_spawn(&pid, path, &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            // posix_spawn leaves pid unspecified when it fails, and main calls stop() after a
            // failed start, which would signal whatever number it held.
            pid = -1;
            return fail(std::string("cannot run ") + path + ": " + std::strerror(rc));
        }
        std::string out;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char ab[512];
            const ssize_t k = read(fds[0], ab, sizeof ab);
            // End of file means the child closed its output or exited, so waiting out the 10 s
            // would gain nothing; the text so far goes into the error message.
            if (k <= 0) break;
            out.append(ab, static_cast<std::size_t>(k));
        }
        close(fds[0]);
        const std::size_t atPm = out.find(" portmap="), atCore = out.find(" core=");
        if (out.find("gpib-gateway ready") != 0 || atPm == std::string::npos || atCore == std::string::npos)
            return fail("no ready line from " + std::string(path) + ": \"" + out + "\"");
        // 9 and 6 are the lengths of " portmap=" and " core=", so atoi starts at the digits and
        // stops at the space or LF after them.
        portmap = static_cast<uint16_t>(std::atoi(out.c_str() + atPm + 9));
        core = static_cast<uint16_t>(std::atoi(out.c_str() + atCore + 6));
        return (portmap && core) || fail("no ports in \"" + out + "\"");
    }
    bool fail(const std::string& why) {
        err = why;
        return false;
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int st = 0;
        for (int i = 0; i < 100 && waitpid(pid, &st, WNOHANG) == 0; ++i) usleep(50000);
        if (waitpid(pid, &st, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            // This wait may block, since SIGKILL cannot be ignored; without it the killed child
            // would stay a zombie while this process runs.
            waitpid(pid, &st, 0);
        }
        pid = -1;
    }
};

// Global because a benchmark function receives nothing but its State; the ports reach both
// benchmarks through it. It has no destructor that ends the child, so main has to call stop().
gateway_proc gw;

// send may take only part of the buffer, so the loop moves on by what was taken. MSG_NOSIGNAL
// turns a closed peer into a false return instead of a SIGPIPE that would end the process.
bool send_all(int fd, const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n) {
        const ssize_t k = send(fd, c, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        c += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// Returns true only with all n bytes in place; a peer that closes midway gives 0 and so false.
// With n of 0 it succeeds without a call, which an empty fragment relies on.
bool recv_all(int fd, void* p, std::size_t n) {
    char* c = static_cast<char*>(p);
    while (n) {
        const ssize_t k = recv(fd, c, n, 0);
        if (k <= 0) return false;
        c += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// The raw client: blocking calls on the interface link, buffers kept.
struct raw_link {
    int fd = -1;
    uint32_t xid = 1;
    int32_t lid = 0;
    std::vector<uint8_t> out, rec;

    bool open() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(gw.core);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        // Each call is a small request that waits for its reply, so a delay in sending one would
        // go straight into the measured time.
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Capacity is set aside here and clear() keeps it, so receiving a short reply in the timed
        // loop needs no allocation for rec.
        out.reserve(4096);
        rec.reserve(4096);
        create_link_parms p;
        p.device = byte_view{reinterpret_cast<const uint8_t*>("gpib0"), 5};
        create_link_resp r;
        if (!call(proc_create_link, p, r) || r.error != 0) return false;
        lid = r.lid;
        return true;
    }
    ~raw_link() {
        if (fd >= 0) ::close(fd);
    }
    // Reassembles one RPC record: each fragment has a 4-byte big-endian header whose top bit marks
    // the last one and whose other 31 bits give its length. Headers 00 00 00 10 and 80 00 00 08
    // bring 16 and then 8 bytes, so rec ends up with 24.
    bool receive() {
        rec.clear();
        for (;;) {
            uint8_t h[4];
            if (!recv_all(fd, h, 4)) return false;
            // The bytes are widened before the shift, because a set top bit in h[0] shifted by 24
            // would not fit in an int.
            const uint32_t v = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
            const std::size_t n = v & 0x7FFFFFFFu, at = rec.size();
            rec.resize(at + n);
            if (!recv_all(fd, rec.data() + at, n)) return false;
            if (v & 0x80000000u) return true;
        }
    }
    // One blocking round trip: the request goes out whole, then the reply record is read whole, so
    // there is one call in flight at a time. False covers a broken socket, a refused call and
    // results that do not decode; the device's own error code is in r, and callers test it
    // separately. The next call clears rec, so use the results before it.
    template <class P, class R>
    bool call(uint32_t proc, P& p, R& r) {
        call_begin(out, xid++, progCore, versVxi11, proc);
        xdr_encode(out, p);
        record_end(out);
        if (!send_all(fd, out.data(), out.size()) || !receive()) return false;
        rpc_reply rep;
        return decode_reply(rec.data(), rec.size(), rep) && rep.accept == acSuccess && xdr_decode(rep.results, r);
    }
    // Puts n command bytes on the bus through the interface link. datasize is 1 because they are
    // single bytes, unlike the four-byte address sent in idn_raw_link.
    bool command(const uint8_t* ab, std::size_t n) {
        device_docmd_parms p;
        p.lid = lid;
        p.io_timeout = 5000;
        p.cmd = cmdSendCommand;
        p.network_order = true;
        p.datasize = 1;
        p.data_in = byte_view{ab, n};
        device_docmd_resp r;
        return call(proc_device_docmd, p, r) && r.error == 0;
    }
    // What send + receive put on the link: MTA UNL LAD, the data with END,
    // UNL MLA TAD, one read.
    bool query_idn() {
        // With addresses 30 and 12 these are 5E 3F 2C. The unlisten in the middle drops this
        // client, left as listener by the previous query, before the instrument is made the
        // listener.
        const uint8_t abListen[] = {0x40 + iOwn, 0x3F, 0x20 + iGen};
        // 3F 3E 4C: the instrument stops listening, this client listens and the instrument talks.
        // It must follow the write, which needs the roles the other way round.
        const uint8_t abTalk[] = {0x3F, 0x20 + iOwn, 0x40 + iGen};
        if (!command(abListen, sizeof abListen)) return false;
        device_write_parms w;
        w.lid = lid;
        w.io_timeout = 5000;
        w.flags = flagEnd;
        w.data = byte_view{reinterpret_cast<const uint8_t*>("*IDN?\n"), 6};
        device_write_resp wr;
        if (!call(proc_device_write, w, wr) || wr.error != 0) return false;
        if (!command(abTalk, sizeof abTalk)) return false;
        device_read_parms p;
        p.lid = lid;
        // Far more than the 31 bytes expected, so the size does not cut the answer short. One read
        // has to bring all of it, as the length test below allows no second part.
        p.requestSize = 1024;
        p.io_timeout = 5000;
        device_read_resp r;
        return call(proc_device_read, p, r) && r.error == 0 && r.data.n == std::strlen(szIdn);
    }
};

void idn_raw_link(benchmark::State& st) {
    raw_link c;
    // The address 30 as a four-byte big-endian number, matching the network_order and datasize of
    // 4 set below.
    const uint8_t abOwn[4] = {0, 0, 0, iOwn};
    device_docmd_parms p;
    device_docmd_resp r;
    if (c.open()) {
        p.lid = c.lid;
        p.io_timeout = 5000;
        p.cmd = cmdBusAddress;
        p.network_order = true;
        p.datasize = 4;
        p.data_in = byte_view{abOwn, 4};
    }
    if (c.fd < 0 || !c.call(proc_device_docmd, p, r) || r.error != 0) return st.SkipWithError("no interface link");
    for (auto _ : st)
        if (!c.query_idn()) return st.SkipWithError("a wrong or missing answer");
}

void idn_transport(benchmark::State& st) {
    const std::string iface = "vxi11:127.0.0.1:" + std::to_string(gw.portmap) + "/gpib0";
    gu_handle h(iface.c_str());
    if (h.failed()) return st.SkipWithError("the transport does not open");
    gu_ctl& c = *h.ctl();
    const bus_addr dev{iGen, false, 0};
    if (c.open(true, bus_addr{iOwn, false, 0}).failed()) return st.SkipWithError("open failed");
    // Built once outside the loop, so that the timed part holds just the two library calls and the
    // check.
    const term_out to = term_out().set_end(true);
    char ab[1024];
    for (auto _ : st) {
        c.send(dev, "*IDN?", "\n", to, time_val{5, 0});
        int32_t n = sizeof ab;
        c.receive(ab, n, dev, term_in(), time_val{5, 0});
        // failed() is tested once for both calls, and the answer is checked by length alone, the
        // same test the raw client makes.
        if (c.failed() || n != static_cast<int32_t>(std::strlen(szIdn))) return st.SkipWithError("a wrong answer");
    }
}

// Both benchmarks run for at least a second, which steadies the averages whose ratio is printed.
BENCHMARK(idn_raw_link)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(idn_transport)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

class keeping_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run>& runs) override {
        // The time comes in the benchmark's own unit and is brought to nanoseconds: 85 in
        // microseconds is multiplied by 1e9 / 1e6 and stored as 85000.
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
    // Checked before the gateway starts, so a mistyped option returns without leaving a child.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!gw.start()) {
        std::fprintf(stderr, "bench_vxi11: %s\n", gw.err.c_str());
        // A child that ran but gave no usable ready line is still alive here and has to be ended;
        // after a failed spawn this does nothing.
        gw.stop();
        return 2;
    }
    keeping_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    // operator[] gives 0 for a benchmark that was filtered out or failed, and the test below then
    // skips the ratio and its division.
    const double raw = rep.ns["idn_raw_link"], lib = rep.ns["idn_transport"];
    if (raw > 0 && lib > 0)
        std::printf("\n*IDN? send + receive on the interface link: transport %.1f us, raw client %.1f us:"
                    " %.2fx (target <= 1.20x)\n",
                    lib / 1e3, raw / 1e3, lib / raw);
    gw.stop();
    benchmark::Shutdown();
    return 0;
}
