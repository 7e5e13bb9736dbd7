// The vxi11 transport's data paths allocate nothing once the link is open:
// global operator new is replaced in this program and counted while send
// and receive run through gpib-gateway.
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "gateway_process.h"
#include "gu_c.h"

namespace {
bool fCounting = false;
long cAllocs = 0;

void* counted(std::size_t n) {
    if (fCounting) ++cAllocs;
    return std::malloc(n ? n : 1);
}
// Out of line, so that no caller sees new paired with free and warns.
[[gnu::noinline]] void release(void* p) { std::free(p); }
}  // namespace

void* operator new(std::size_t n) {
    if (void* p = counted(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

TEST(vxi11_alloc, send_and_receive_allocate_nothing_after_open) {
    if (!gateway_process::fSupported) GTEST_SKIP();
    gateway_process gw;
    ASSERT_TRUE(gw.start({"--board", "0=k:lab", "--portmap-port", "any"})) << gw.ready;
    const std::string iface = "vxi11:127.0.0.1:" + std::to_string(gw.portmap) + "/gpib0";
    gu_handle h(iface.c_str());
    ASSERT_TRUE(h.good()) << h.stat();
    gu_ctl& c = *h.ctl();
    c.open(true, bus_addr{30, false, 0});
    ASSERT_TRUE(c.good()) << c.stat();
    const bus_addr gen{12, false, 0};
    const bus_addr loop{13, false, 0};
    const term_out to = term_out().set_end(true);
    static char abIn[70000];
    static char abBig[66000];
    for (std::size_t i = 0; i < sizeof abBig; ++i) abBig[i] = static_cast<char>('a' + i % 26);
    auto run = [&] {
        c.send(gen, "*IDN?", "\n", to, time_val{5, 0});
        int32_t n = sizeof abIn;
        c.receive(abIn, n, gen, term_in(), time_val{5, 0});
        EXPECT_EQ(std::string(abIn, 6), "GUSIM,");
        // A block over one piece each way, through the loopback instrument.
        c.send(loop, "RECEIVE", "\n", to, time_val{5, 0});
        int32_t nBig = sizeof abBig;
        c.send(loop, abBig, nBig, "\n", to, time_val{5, 0});
        c.send(loop, "SEND", "\n", to, time_val{5, 0});
        n = sizeof abIn;
        c.receive(abIn, n, loop, term_in(), time_val{5, 0});
        EXPECT_EQ(n, static_cast<int32_t>(sizeof abBig) + 1);
    };
    run();  // the first round may grow what the socket layer keeps
    ASSERT_TRUE(c.good()) << c.stat();

    // The counter itself must see an allocation, or zero below means nothing.
    fCounting = true;
    void* volatile p = ::operator new(4);
    ::operator delete(p);
    fCounting = false;
    ASSERT_EQ(cAllocs, 1);
    cAllocs = 0;

    fCounting = true;
    for (int i = 0; i < 3; ++i) run();
    fCounting = false;
    EXPECT_TRUE(c.good()) << c.stat();
    EXPECT_EQ(cAllocs, 0);
    EXPECT_TRUE(gw.stop());
}

}  // namespace
