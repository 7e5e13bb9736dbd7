// The prologix: transport's driver against a scripted adapter on loopback:
// the lines each controller operation puts on the stream, what it makes of
// the answers, and the refusals that leave the bus idle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#endif

#include "gu_c.h"
#include "prologix_proto.h"

namespace {

#ifndef _WIN32
const char szIdn[] = "GUSIM,MESSAGE INSTRUMENT,0,1.0\n";

// One connection's worth of a Prologix adapter: it notes every command and
// data line (unescaped) and answers as the real one would with the
// library's settings (EOT byte 4 after a read that ended on END).
class scripted_adapter {
public:
    explicit scripted_adapter(const char* ver) : szVer(ver) {
        fdListen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(fdListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fdListen, 1) != 0 ||
            getsockname(fdListen, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            return;
        port = ntohs(a.sin_port);
        th = std::thread([this] { run(); });
    }
    ~scripted_adapter() {
        fStop = true;
        if (th.joinable()) th.join();
        close(fdListen);
    }
    std::string iface() const { return "prologix:tcp://127.0.0.1:" + std::to_string(port); }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lk(mu);
        return seen;
    }

private:
    void run() {
        int fd = -1;
        // Bounded: a test that never connects ends here after ten seconds.
        for (int i = 0; i < 1000 && fd < 0 && !fStop; ++i) {
            pollfd p{fdListen, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) fd = accept(fdListen, nullptr, nullptr);
        }
        if (fd < 0) return;
        pl_line_reader r;
        uint8_t ab[4096];
        while (!fStop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            const ssize_t k = read(fd, ab, sizeof ab);
            if (k <= 0) break;
            for (std::size_t i = 0; i < static_cast<std::size_t>(k);) {
                pl_line_reader::event ev = pl_line_reader::evNone;
                i += r.feed(ab + i, static_cast<std::size_t>(k) - i, ev);
                if (ev == pl_line_reader::evNone) continue;
                const std::string s(reinterpret_cast<const char*>(r.line()), r.size());
                const bool fCmd = ev == pl_line_reader::evCommand;
                {
                    std::lock_guard<std::mutex> lk(mu);
                    seen.push_back((fCmd ? "C:" : "D:") + s);
                }
                if (fCmd) answer(fd, s);
            }
        }
        close(fd);
    }
    void answer(int fd, const std::string& cmd) {
        std::string out;
        if (cmd == "ver") out = std::string(szVer) + "\r\n";
        else if (cmd == "read eoi") out = std::string(szIdn) + '\x04';
        else if (cmd.rfind("spoll", 0) == 0) out = "16\r\n";
        else if (cmd == "srq") out = "1\r\n";
        if (!out.empty() && write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) fStop = true;
    }

    const char* szVer;
    int fdListen = -1;
    uint16_t port = 0;
    std::thread th;
    std::mutex mu;
    std::vector<std::string> seen;
    volatile bool fStop = false;
};

const std::vector<std::string> kSetup = {"C:mode 1", "C:auto 0",        "C:eos 3",           "C:eoi 1",
                                         "C:eot_enable 1", "C:eot_char 4", "C:read_tmo_ms 3000", "C:ver"};

std::vector<std::string> after_setup(std::vector<std::string> v) {
    if (v.size() >= kSetup.size() && std::equal(kSetup.begin(), kSetup.end(), v.begin()))
        v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(kSetup.size()));
    else
        v.insert(v.begin(), "(no setup)");
    return v;
}

// The lines once the adapter has read as many as expected (five seconds
// at most: lines written last may still be on their way), and a little
// longer, so that one too many shows.
std::vector<std::string> settled(scripted_adapter& a, std::size_t n) {
    for (int i = 0; i < 500 && a.lines().size() < kSetup.size() + n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return after_setup(a.lines());
}

bool refused(const gu_ctl& c) {
    return c.kind == gu_stat::kFail && c.text && std::string(c.text) == "bus error no" &&
           c.number == static_cast<int32_t>(errNoPrologixForm);
}

TEST(prologix_driver, a_plain_prologix_gets_the_lines_of_each_operation) {
    scripted_adapter a("Prologix GPIB-ETHERNET version 1.6.6.0");
    gu_handle h(a.iface().c_str());
    ASSERT_TRUE(h.good()) << h.stat();
    gu_ctl& c = *h.ctl();
    const bus_addr dev{9, false, 0};
    const time_val ti{10, 0};
    ASSERT_TRUE(c.open(true, bus_addr{30, false, 0}).ifc().ren(true).good()) << c.stat();
    ASSERT_TRUE(c.send(dev, "*IDN?", "\n", term_out().set_end(true), ti).good()) << c.stat();
    char ab[256];
    int32_t n = sizeof ab;
    int32_t term = 0;
    ASSERT_TRUE(c.receive(ab, n, dev, term_in(), ti, &term).good()) << c.stat();
    EXPECT_EQ(std::string(ab, static_cast<std::size_t>(n)), szIdn);
    EXPECT_EQ(term, 'E');
    uint8_t stb = 0;
    ASSERT_TRUE(c.spoll(stb, dev, ti).good()) << c.stat();
    EXPECT_EQ(stb, 16);
    uint32_t lines = 0;
    ASSERT_TRUE(c.iblines(lines).good());
    EXPECT_EQ(lines, 0x20u) << "SRQ is the one line the adapter senses";
    // REN off has no form on a plain Prologix; the bus stays usable.
    EXPECT_TRUE(refused(c.ren(false))) << c.stat();
    EXPECT_TRUE(refused(c.clear_all(ti))) << c.stat();
    ASSERT_TRUE(c.clear(dev, ti).good()) << c.stat();
    ASSERT_TRUE(c.trigger_list(addr_list{dev, bus_addr{4, true, 1}}, ti).good()) << c.stat();
    ASSERT_TRUE(c.close().good());
    const std::vector<std::string> expected = {
        "C:ifc",
        "C:addr 9",    "D:*IDN?\n",  // the trailer as one line with the body, END on its last byte
        "C:read eoi",  "C:ver",      // each read ends with the version line
        "C:spoll 9",   "C:ver",
        "C:srq",
        "C:clr",                     // the adapter's address is still 9
        "C:trg 9 4 97",
    };
    EXPECT_EQ(settled(a, expected.size()), expected);
}

TEST(prologix_driver, an_ar488_gets_its_extras_and_refusals_send_nothing) {
    scripted_adapter a("AR488 GPIB controller, ver. 0.51.18, 20/03/2023");
    gu_handle h(a.iface().c_str());
    ASSERT_TRUE(h.good()) << h.stat();
    gu_ctl& c = *h.ctl();
    const time_val ti{10, 0};
    ASSERT_TRUE(c.open(true, bus_addr{30, false, 0}).ren(true).good()) << c.stat();
    ASSERT_TRUE(c.clear_all(ti).good()) << c.stat();
    // Two listeners of one write, then a device talking to a device: each
    // refused, with nothing of it on the stream.
    int32_t count = 5;
    EXPECT_TRUE(refused(c.send(addr_list{bus_addr{9, false, 0}, bus_addr{12, false, 0}}, "*IDN?", count, nullptr,
                               term_out().set_end(true), ti)))
        << c.stat();
    const uint8_t abPair[] = {0x3F, 0x29, 0x4C};
    c.cmd(abPair, 3, ti);
    ASSERT_TRUE(c.good()) << c.stat();
    char ab[16];
    int32_t n = sizeof ab;
    EXPECT_TRUE(refused(c.crd(ab, n, term_in(), ti))) << c.stat();
    EXPECT_EQ(n, 0);
    const uint8_t abEnd[] = {0x3F, 0x5F};
    c.cmd(abEnd, 2, ti);
    ASSERT_TRUE(c.good()) << c.stat();
    ASSERT_TRUE(c.ren(false).good()) << c.stat();
    const std::vector<std::string> expected = {"C:ren 1", "C:dcl", "C:unt", "C:ren 0"};
    EXPECT_EQ(settled(a, expected.size()), expected);
}

TEST(prologix_driver, a_stream_that_is_no_adapter_does_not_open) {
    scripted_adapter a("Keithley 2000 at your service");
    gu_handle h(a.iface().c_str());
    EXPECT_TRUE(h.failed());
    EXPECT_EQ(h.number, 821) << h.stat();
    gu_handle nobody("prologix:tcp://127.0.0.1:1");
    EXPECT_TRUE(nobody.failed());
    gu_handle bad("prologix:tcp://127.0.0.1:99999");
    EXPECT_TRUE(bad.failed());
}
#else
TEST(prologix_driver, needs_posix_streams) { GTEST_SKIP() << "the adapters' streams are POSIX only"; }
#endif

}  // namespace
