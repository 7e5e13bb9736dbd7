// Benchmarks of gpib-gateway on loopback beside a plain TCP server: a NULL
// call, a query's two round trips, a 16 MiB block read, many clients at once.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "bus_ops.h"
#include "gu_c.h"
#include "reply_buffers.h"
#include "rpc.h"
#include "sim_driver.h"
#include "vxi11.h"
#include "xdr.h"

extern char** environ;

namespace {

constexpr uint32_t cBlock = 16u << 20;
const char* const szIdn = "GUSIM,MESSAGE INSTRUMENT,0,1.0\n";

// ---- plain blocking sockets, the same on both sides of the comparison

int connect_loopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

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

// ---- the gateway, started once for the whole run

struct gateway_proc {
    pid_t pid = -1;
    uint16_t core = 0;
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
        // 64 clients of the run come from one address.
        const char* argv[] = {path,          "--portmap-port", "any", "--board", "0=k:lab", "--max-client-connections",
                              "128",         nullptr};
        const int rc = posix_spawn(&pid, path, &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            pid = -1;
            return fail(std::string("cannot run ") + path + ": " + std::strerror(rc));
        }
        // The ready line, within 10 s.
        std::string out;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char ab[512];
            const ssize_t k = read(fds[0], ab, sizeof ab);
            if (k <= 0) break;
            out.append(ab, static_cast<std::size_t>(k));
        }
        close(fds[0]);
        const std::size_t at = out.find(" core=");
        if (out.find("gpib-gateway ready") != 0 || at == std::string::npos)
            return fail("no ready line from " + std::string(path) + ": \"" + out + "\"");
        core = static_cast<uint16_t>(std::atoi(out.c_str() + at + 6));
        return core != 0 || fail("no core port in \"" + out + "\"");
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
            waitpid(pid, &st, 0);
        }
        pid = -1;
    }
};

gateway_proc gw;

// ---- a lean VXI-11 client on a blocking socket, so that both sides of the
// comparison do the same socket work per round trip

struct vxi_conn {
    int fd = -1;
    uint32_t xid = 1;
    int32_t lid = 0;
    std::vector<uint8_t> out, rec;

    bool open(const char* device) {
        fd = connect_loopback(gw.core);
        if (fd < 0) return false;
        create_link_parms p;
        p.device = byte_view{reinterpret_cast<const uint8_t*>(device), std::strlen(device)};
        create_link_resp r;
        if (!call(proc_create_link, p, r) || r.error != 0) return false;
        lid = r.lid;
        return true;
    }
    void close_link() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    template <class P>
    void encode(uint32_t proc, P& p) {
        call_begin(out, xid++, progCore, versVxi11, proc);
        xdr_encode(out, p);
        record_end(out);
    }
    bool receive() {
        rec.clear();
        for (;;) {
            uint8_t h[4];
            if (!recv_all(fd, h, 4)) return false;
            const uint32_t v = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
            const std::size_t n = v & 0x7FFFFFFFu, at = rec.size();
            rec.resize(at + n);
            if (!recv_all(fd, rec.data() + at, n)) return false;
            if (v & 0x80000000u) return true;
        }
    }
    template <class P, class R>
    bool call(uint32_t proc, P& p, R& r) {
        encode(proc, p);
        if (!send_all(fd, out.data(), out.size()) || !receive()) return false;
        rpc_reply rep;
        return decode_reply(rec.data(), rec.size(), rep) && rep.accept == acSuccess && xdr_decode(rep.results, r);
    }
    bool write(const char* sz) {
        device_write_parms p;
        p.lid = lid;
        p.io_timeout = 5000;
        p.flags = flagEnd;
        p.data = byte_view{reinterpret_cast<const uint8_t*>(sz), std::strlen(sz)};
        device_write_resp r;
        return call(proc_device_write, p, r) && r.error == 0;
    }
    // One device_read; the data stay in rec, at r.data.
    bool read(uint32_t cMax, device_read_resp& r) {
        device_read_parms p;
        p.lid = lid;
        p.requestSize = cMax;
        p.io_timeout = 5000;
        return call(proc_device_read, p, r) && r.error == 0;
    }
    bool lock(bool fLock) {
        device_error r;
        if (fLock) {
            device_lock_parms p;
            p.lid = lid;
            p.flags = flagWaitLock;
            p.lock_timeout = 30000;
            return call(proc_device_lock, p, r) && r.error == 0;
        }
        device_link p;
        p.lid = lid;
        return call(proc_device_unlock, p, r) && r.error == 0;
    }
    bool query_idn() {
        device_read_resp r;
        return write("*IDN?\n") && read(1024, r) && r.data.n == std::strlen(szIdn) &&
               std::memcmp(r.data.p, szIdn, r.data.n) == 0;
    }
};

// ---- the baseline: a plain blocking thread-per-connection echo server with
// TCP_NODELAY. A connection first says the sizes of its exchanges (a count,
// then request and reply bytes for each); the server then answers each
// request, in turn, with a reply of that size. A reply that is a record gets
// a record mark, so the client reads it with the code it reads the gateway
// with; one with fStream set is a plain byte stream.

constexpr uint32_t fStream = 0x80000000u;

struct raw_server {
    int lfd = -1;
    uint16_t port = 0;
    std::thread th;
    std::vector<std::thread> conns;
    std::vector<uint8_t> src;  // what every reply carries

    bool start() {
        src.resize(cBlock + 64);
        for (std::size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i - 10);
        lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 16) != 0 ||
            getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        port = ntohs(a.sin_port);
        th = std::thread([this] {
            for (;;) {
                const int fd = accept(lfd, nullptr, nullptr);
                if (fd < 0) return;  // the listener was shut down
                conns.emplace_back([this, fd] {
                    const int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    serve(fd);
                    ::close(fd);
                });
            }
        });
        return true;
    }
    void serve(int fd) {
        uint32_t k = 0;
        if (!recv_all(fd, &k, 4) || k == 0 || k > 8) return;
        std::vector<uint32_t> sizes(2 * k);
        if (!recv_all(fd, sizes.data(), sizes.size() * 4)) return;
        std::vector<uint8_t> in(4096), out(src.begin(), src.begin() + 4096);
        for (uint32_t i = 0;; i = (i + 1) % k) {
            const uint32_t cIn = sizes[2 * i], cOut = sizes[2 * i + 1] & ~fStream;
            if (cIn > in.size() || cOut > src.size() || !recv_all(fd, in.data(), cIn)) return;
            if (sizes[2 * i + 1] & fStream) {
                if (!send_all(fd, src.data(), cOut)) return;
                continue;
            }
            const uint32_t h = 0x80000000u | (cOut - 4);
            const uint8_t mark[4] = {uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
            std::memcpy(out.data(), mark, 4);
            if (!send_all(fd, out.data(), cOut)) return;
        }
    }
    void stop() {
        if (lfd >= 0) shutdown(lfd, SHUT_RDWR);
        if (th.joinable()) th.join();
        for (auto& t : conns) t.join();  // each ends when its client closes
        if (lfd >= 0) ::close(lfd);
        lfd = -1;
    }
};

raw_server raw;

// A client of the baseline: the exchanges it will make, then the same
// send and record receive as the gateway's client.
struct raw_conn {
    vxi_conn c;
    bool open(const std::vector<std::pair<uint32_t, uint32_t>>& ex) {
        c.fd = connect_loopback(raw.port);
        if (c.fd < 0) return false;
        std::vector<uint32_t> setup{uint32_t(ex.size())};
        for (const auto& e : ex) {
            setup.push_back(e.first);
            setup.push_back(e.second);
        }
        return send_all(c.fd, setup.data(), setup.size() * 4);
    }
    // One round trip of the same sizes as a gateway call: out is sent, a record comes back.
    bool round_trip(std::size_t cOut) { return send_all(c.fd, c.out.data(), cOut) && c.receive(); }
};

// The sizes on the wire of a call and its reply, record marks included: a
// NULL call, and a *IDN? query's write and read.
struct wire_sizes {
    std::size_t nullCall = 0, nullReply = 0;
    std::size_t writeCall = 0, writeReply = 0, readCall = 0, readReply = 0;
};

wire_sizes measure_sizes() {
    wire_sizes s;
    vxi_conn c;
    if (!c.open("gpib0,12")) return s;
    no_args a, r;
    if (!c.call(0, a, r)) return s;
    s.nullCall = c.out.size();
    s.nullReply = c.rec.size() + 4;
    if (!c.write("*IDN?\n")) return s;
    s.writeCall = c.out.size();
    s.writeReply = c.rec.size() + 4;
    device_read_resp rr;
    if (!c.read(1024, rr)) return s;
    s.readCall = c.out.size();
    s.readReply = c.rec.size() + 4;
    c.close_link();
    return s;
}

// ---- the measured steps, each on a gateway connection or a baseline one

std::vector<uint8_t> abBlock(cBlock + 64);

bool null_call(vxi_conn& c) {
    no_args a, r;
    return c.call(0, a, r);
}

bool block_read(vxi_conn& c) {
    static const std::string q = "BLOCK? " + std::to_string(cBlock) + "\n";
    if (!c.write(q.c_str())) return false;
    // Each reply is checked where it was received: the raw stream's client
    // copies nothing either.
    std::size_t got = 0;
    bool fSeen = false;
    device_read_resp r;
    do {
        if (!c.read(1u << 30, r)) return false;
        // "#8" 16777216 digits, the data, LF: data byte 12345 is at 10 + 12345.
        const std::size_t at = 10 + 12345;
        if (at >= got && at < got + r.data.n) {
            if (r.data.p[at - got] != (12345 & 0xff)) return false;
            fSeen = true;
        }
        got += r.data.n;
    } while (!(r.reason & reasonEnd));
    return got == cBlock + 11 && fSeen;
}

// The baseline's exchanges: a NULL call's sizes; the query's write and read.
std::vector<std::pair<uint32_t, uint32_t>> null_exchange(const wire_sizes& s) {
    return {{uint32_t(s.nullCall), uint32_t(s.nullReply)}};
}
std::vector<std::pair<uint32_t, uint32_t>> idn_exchange(const wire_sizes& s) {
    return {{uint32_t(s.writeCall), uint32_t(s.writeReply)}, {uint32_t(s.readCall), uint32_t(s.readReply)}};
}

bool raw_idn(raw_conn& r, const wire_sizes& s) { return r.round_trip(s.writeCall) && r.round_trip(s.readCall); }

// The block as a raw stream of its size, asked for by one byte.
bool raw_block(raw_conn& r) {
    const char b = 'q';
    return send_all(r.c.fd, &b, 1) && recv_all(r.c.fd, abBlock.data(), cBlock + 11);
}

// ---- the benchmarks

void idn_gateway(benchmark::State& st) {
    vxi_conn c;
    if (!c.open("gpib0,12")) return st.SkipWithError("no link to gpib0,12");
    for (auto _ : st)
        if (!c.query_idn()) return st.SkipWithError("a wrong or missing answer");
    c.close_link();
}

void idn_raw(benchmark::State& st) {
    const wire_sizes s = measure_sizes();
    raw_conn r;
    if (!s.readReply || !r.open(idn_exchange(s))) return st.SkipWithError("no baseline connection");
    r.c.out.resize(4096);
    for (auto _ : st)
        if (!raw_idn(r, s)) return st.SkipWithError("the baseline broke");
    r.c.close_link();
}

void null_gateway(benchmark::State& st) {
    vxi_conn c;
    if (!c.open("gpib0,12")) return st.SkipWithError("no link to gpib0,12");
    for (auto _ : st)
        if (!null_call(c)) return st.SkipWithError("NULL failed");
    c.close_link();
}

void null_raw(benchmark::State& st) {
    const wire_sizes s = measure_sizes();
    raw_conn r;
    if (!s.nullReply || !r.open(null_exchange(s))) return st.SkipWithError("no baseline connection");
    r.c.out.resize(4096);
    for (auto _ : st)
        if (!r.round_trip(s.nullCall)) return st.SkipWithError("the baseline broke");
    r.c.close_link();
}

void block_gateway(benchmark::State& st) {
    vxi_conn c;
    if (!c.open("gpib0,12")) return st.SkipWithError("no link to gpib0,12");
    for (auto _ : st)
        if (!block_read(c)) return st.SkipWithError("a wrong block");
    st.SetBytesProcessed(int64_t(st.iterations()) * cBlock);
    c.close_link();
}

void block_raw(benchmark::State& st) {
    raw_conn r;
    if (!r.open({{1, fStream | (cBlock + 11)}})) return st.SkipWithError("no baseline connection");
    for (auto _ : st)
        if (!raw_block(r)) return st.SkipWithError("stream broke");
    st.SetBytesProcessed(int64_t(st.iterations()) * cBlock);
    r.c.close_link();
}

// The same block over the gateway's bus path alone, in this process: the
// lab bench's simulated bus and the library, no network.
void block_bus(benchmark::State& st) {
    gu_handle h("k:lab");
    if (h.failed()) return st.SkipWithError("no k:lab");
    gu_ctl& c = *h.ctl();
    if (c.open(true, bus_addr{0, false, 0}).failed() || c.ifc().ren(true).failed())
        return st.SkipWithError("the controller does not open");
    const bus_addr a{12, false, 0};
    const std::string q = "BLOCK? " + std::to_string(cBlock) + "\n";
    std::atomic<bool> fAbort{false};
    // On the wall clock, as the gateway serves its benches.
    sim_bus* bus = sim_served_bus("k:lab");
    if (bus) bus->follow_wall(true);
    for (auto _ : st) {
        bus_write(c, &a, reinterpret_cast<const uint8_t*>(q.data()), q.size(), true, time_val{5, 0}, fAbort, "bench");
        std::size_t got = 0;
        read_result r;
        do {
            give_reply_buffer(r.data);  // as the gateway does once a reply is written
            r = bus_read(c, &a, 1u << 20, term_in(), time_val{5, 0}, fAbort, "bench");
            got += r.data.size();
        } while (!r.error && !(r.reason & reasonEnd));
        if (r.error || got != cBlock + 11) {
            if (bus) bus->follow_wall(false);
            return st.SkipWithError("a wrong block");
        }
    }
    if (bus) bus->follow_wall(false);
    st.SetBytesProcessed(int64_t(st.iterations()) * cBlock);
}

// The query's bus work alone, in this process.
void idn_bus(benchmark::State& st) {
    gu_handle h("k:lab");
    gu_ctl& c = *h.ctl();
    if (h.failed() || c.open(true, bus_addr{0, false, 0}).failed() || c.ifc().ren(true).failed())
        return st.SkipWithError("the controller does not open");
    const bus_addr a{12, false, 0};
    std::atomic<bool> fAbort{false};
    const char* q = "*IDN?\n";
    for (auto _ : st) {
        bus_write(c, &a, reinterpret_cast<const uint8_t*>(q), 6, true, time_val{5, 0}, fAbort, "bench");
        const read_result r = bus_read(c, &a, 1024, term_in(), time_val{5, 0}, fAbort, "bench");
        if (r.error || r.data.size() != std::strlen(szIdn)) return st.SkipWithError("a wrong answer");
    }
}

BENCHMARK(idn_gateway)->UseRealTime();
BENCHMARK(idn_raw)->UseRealTime();
BENCHMARK(null_gateway)->UseRealTime();
BENCHMARK(null_raw)->UseRealTime();
BENCHMARK(idn_bus)->UseRealTime();
BENCHMARK(block_gateway)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(block_raw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(block_bus)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each run's time per iteration, in nanoseconds, beside the usual output.
class keeping_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                ns[run.run_name.function_name] =
                    run.GetAdjustedRealTime() * (1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit));
        ConsoleReporter::ReportRuns(runs);
    }
};

// ---- many clients: each runs queries for a fixed time on its own connection

struct load_result {
    double qps = 0, p50us = 0, p99us = 0;
    long cFail = 0;
};

// Each client: its own connection and link to the generic instrument, and
// *IDN? queries for ms. With lock set, each query holds the device (lock,
// write, read, unlock), as clients sharing one instrument must: otherwise
// one client's query drops another's unread answer. Without, readstb.
load_result load(int cClients, bool fIdn, int ms) {
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(cClients));
    std::atomic<long> cFail{0};
    std::atomic<int> cReady{0};
    std::atomic<bool> fGo{false};
    std::vector<std::thread> ths;
    for (int k = 0; k < cClients; ++k)
        ths.emplace_back([&, k] {
            vxi_conn c;
            const bool fOpen = c.open("gpib0,12");
            ++cReady;
            while (!fGo) std::this_thread::yield();
            if (!fOpen) {
                ++cFail;
                return;
            }
            auto& mine = lat[static_cast<std::size_t>(k)];
            mine.reserve(1 << 16);
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            while (std::chrono::steady_clock::now() < until) {
                const auto t0 = std::chrono::steady_clock::now();
                bool ok;
                if (fIdn) {
                    ok = c.lock(true) && c.query_idn() && c.lock(false);
                } else {
                    device_generic_parms p;
                    p.lid = c.lid;
                    p.io_timeout = 5000;
                    device_readstb_resp r;
                    ok = c.call(proc_device_readstb, p, r) && r.error == 0;
                }
                const auto t1 = std::chrono::steady_clock::now();
                if (!ok) {
                    ++cFail;
                    return;
                }
                mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            }
            c.close_link();
        });
    while (cReady < cClients) std::this_thread::yield();
    const auto t0 = std::chrono::steady_clock::now();
    fGo = true;
    for (auto& t : ths) t.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    load_result r;
    r.cFail = cFail;
    if (all.empty()) return r;
    std::sort(all.begin(), all.end());
    r.qps = all.size() / s;
    r.p50us = all[all.size() / 2];
    r.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return r;
}

// ---- the comparison: gateway and baseline interleaved, one repetition of
// each in turn (which goes first alternates), so a load that comes and goes
// on the machine falls on both; the median of the repetitions' ratios.

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Microseconds per step of n steps, or a negative number when a step failed.
template <class F>
double us_per(int n, F step) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
        if (!step()) return -1;
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
}

struct paired {
    double gw = 0, base = 0, ratio = 0;  // medians
    bool fOk = false;
};

template <class G, class B>
paired interleave(int cReps, int n, G gwStep, B baseStep) {
    std::vector<double> g, b, r;
    for (int rep = 0; rep < cReps; ++rep) {
        double tg, tb;
        if (rep % 2) {
            tb = us_per(n, baseStep);
            tg = us_per(n, gwStep);
        } else {
            tg = us_per(n, gwStep);
            tb = us_per(n, baseStep);
        }
        if (tg <= 0 || tb <= 0) return paired{};
        g.push_back(tg);
        b.push_back(tb);
        r.push_back(tg / tb);
    }
    return paired{median(g), median(b), median(r), true};
}

void summary(const std::map<std::string, double>& ns) {
    const auto get = [&ns](const char* k) {
        auto it = ns.find(k);
        return it == ns.end() ? 0.0 : it->second;
    };
    const wire_sizes s = measure_sizes();
    vxi_conn c;
    raw_conn rNull, rIdn, rBlock;
    if (!s.readReply || !c.open("gpib0,12") || !rNull.open(null_exchange(s)) || !rIdn.open(idn_exchange(s)) ||
        !rBlock.open({{1, fStream | (cBlock + 11)}})) {
        std::printf("\nno comparison: the gateway or the baseline cannot be reached\n");
        return;
    }
    rNull.c.out.resize(4096);
    rIdn.c.out.resize(4096);
    constexpr int cReps = 21;
    std::printf("\nGateway against a blocking thread-per-connection TCP_NODELAY echo server,"
                " the same client code,\n%d repetitions interleaved, medians:\n", cReps);
    const paired pn = interleave(cReps, 500, [&] { return null_call(c); }, [&] { return rNull.round_trip(s.nullCall); });
    if (pn.fOk)
        std::printf("  NULL call (%zu/%zu bytes): gateway %.1f us, one raw round trip %.1f us: %.2fx (target <= 1.2x)\n",
                    s.nullCall, s.nullReply, pn.gw, pn.base, pn.ratio);
    const paired pq = interleave(cReps, 300, [&] { return c.query_idn(); }, [&] { return raw_idn(rIdn, s); });
    if (pq.fOk)
        std::printf("  *IDN? write + read (%zu/%zu and %zu/%zu bytes): gateway %.1f us, two raw round trips %.1f us:"
                    " %.2fx (target <= 1.5x)\n",
                    s.writeCall, s.writeReply, s.readCall, s.readReply, pq.gw, pq.base, pq.ratio);
    const double bus = get("idn_bus");
    if (pq.fOk && pn.fOk && bus > 0)
        std::printf("    of the query: its bus work in-process %.1f us; the gateway's own part %.1f us a call\n",
                    bus / 1e3, (pq.gw - bus / 1e3) / 2 - pn.base);
    const paired pb = interleave(7, 2, [&] { return block_read(c); }, [&] { return raw_block(rBlock); });
    if (pb.fOk)
        std::printf("  16 MiB block read: gateway %.0f MB/s, raw stream %.0f MB/s: %.2fx (target >= 0.7x)\n",
                    cBlock / pb.gw, cBlock / pb.base, 1 / pb.ratio);
    const double bb = get("block_bus");
    if (pb.fOk && bb > 0)
        std::printf("    the simulated bus alone (library, no network) %.0f MB/s\n", cBlock / bb * 1e3);
    c.close_link();
    rNull.c.close_link();
    rIdn.c.close_link();
    rBlock.c.close_link();

    std::printf("\nconcurrent clients from one address, 2 s each, on one instrument (gpib0,12):\n");
    std::printf("%8s  %-36s %10s %10s %10s %8s %6s\n", "clients", "query", "queries/s", "p50 us", "p99 us", "p99/p50",
                "fails");
    for (int n : {8, 64})
        for (bool fIdn : {true, false}) {
            const load_result r = load(n, fIdn, 2000);
            std::printf("%8d  %-36s %10.0f %10.1f %10.1f %8.2f %6ld\n", n,
                        fIdn ? "*IDN? holding the lock (4 calls)" : "readstb (1 call, no lock)", r.qps, r.p50us,
                        r.p99us, r.p50us > 0 ? r.p99us / r.p50us : 0.0, r.cFail);
        }
    std::printf("  (p99 <= 3 x p50 with the lock held: the lock goes to its waiters in turn)\n");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!gw.start() || !raw.start()) {
        std::fprintf(stderr, "bench_gateway: %s\n", gw.err.empty() ? "no baseline server" : gw.err.c_str());
        gw.stop();
        raw.stop();
        return 2;
    }
    keeping_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    summary(rep.ns);
    gw.stop();
    raw.stop();
    benchmark::Shutdown();
    return 0;
}
