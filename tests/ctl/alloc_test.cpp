// The data paths allocate nothing: global operator new is replaced here and
// counted while the operations run.
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "gu_c.h"
#include "null_driver.h"

namespace {
// Counting is switched on only around the code under test, so that allocations by the test
// framework and by setup do not show up in the total.
bool fCounting = false;
long cAllocs = 0;

void* counted(std::size_t n) {
    if (fCounting) ++cAllocs;
    // malloc(0) may return null, which operator new would take for exhausted memory, so at least
    // one byte is requested.
    return std::malloc(n ? n : 1);
}
}  // namespace

void* operator new(std::size_t n) {
    if (void* p = counted(n)) return p;
    throw std::bad_alloc();
}
// Forwarding to the single-object form counts an array allocation once.
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
// Every replaced new takes its memory from malloc, so each delete form has to hand it back with
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(alloc, data_paths_allocate_nothing) {
    null_driver drv;
    dev_serving serving("null1\\gco\\0", &drv);
    gu_handle h("k:null1");
    ASSERT_TRUE(h.good());
    gu_ctl& c = *h.ctl();
    c.addrOwn = bus_addr{30, false, 0};
    const time_val ti{1, 0};
    const term_out to = term_out().set_end(true);
    static uint8_t abOut[1500];
    static uint8_t abIn[1500];
    const bus_addr dev{9, true, 3};

    // The counter itself must see an allocation, or zero below means nothing.
    fCounting = true;
    // The operator is called directly because a compiler may remove an unused new expression, and
    // the probe would then count nothing.
    void* volatile p = ::operator new(4);
    ::operator delete(p);
    fCounting = false;
    ASSERT_EQ(cAllocs, 1);
    cAllocs = 0;

    // No test macro may stand in this stretch, as it could allocate; results are kept in locals
    // and checked afterwards.
    fCounting = true;
    const int32_t nCmd = c.cmd(abOut, 700, ti);
    const int32_t nCwr = c.cwr(abOut, 1200, abOut, 1, ti, &to);
    int32_t nSend = 11;
    // nSend goes in as 11 data bytes and comes back as 12, with the "\n" counted.
    c.send(dev, abOut, nSend, "\n", to, ti);
    const int32_t nCrd = c.crd(abIn, 1500, ti, term_in());
    int32_t nReceive = 1000;
    c.receive(abIn, nReceive, dev, term_in(), ti);
    c.ren(true);
    uint8_t stb = 0;
    c.spoll(stb, dev, ti);
    fCounting = false;

    EXPECT_EQ(cAllocs, 0);
    EXPECT_TRUE(c.good()) << c.stat();
    EXPECT_EQ(nCmd, 700);
    EXPECT_EQ(nCwr, 1201);
    EXPECT_EQ(nSend, 12);
    EXPECT_EQ(nCrd, 1500);
    EXPECT_EQ(nReceive, 1000);
}

}  // namespace
