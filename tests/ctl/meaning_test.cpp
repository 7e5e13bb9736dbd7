// Statuses in words: real failures on a simulated bench, each shown with the
// meaning people read, and the driver's numbers matched to the table's.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "gu_c.h"
#include "sim_bench.h"
#include "sim_codes.h"

namespace {

const time_val tiShort{0, 20000000};

std::string explained(const gu_stat& s, const char* iface = nullptr) {
    std::ostringstream os;
    os << gu_explain(s, iface);
    return os.str();
}

TEST(meaning, an_interface_that_cannot_be_opened_is_named) {
    struct open_case {
        const char* iface;
        const char* line;
    };
    const open_case aCases[] = {
        {"k:nope", "stat=fail (gu_c) 821: no such interface: k:nope"},
        {"xyz", "stat=bad (gu_c) 814: no transport takes this interface string: xyz"},
        {"", "stat=bad (gu_c) 814: no transport takes this interface string: "},
    };
    for (const open_case& c : aCases) {
        SCOPED_TRACE(c.iface);
        gu_handle h(c.iface);
        ASSERT_TRUE(h.failed());
        EXPECT_EQ(explained(h.stat(), c.iface), c.line);
    }
    // Without the string the meaning still reads whole.
    gu_handle h("k:nope");
    EXPECT_EQ(explained(h.stat()), "stat=fail (gu_c) 821: no such interface");
}

struct meaning_bench : ::testing::Test {
    sim_bench b;
    std::unique_ptr<gu_handle> h;
    gu_ctl* c = nullptr;

    void SetUp() override {
        b.add_generic(12);
        b.add_silent(5);
        ASSERT_TRUE(b.serve("meaningsim"));
        h.reset(new gu_handle("k:meaningsim"));
        ASSERT_TRUE(h->good()) << h->stat();
        c = h->ctl();
        c->open(true, bus_addr{30, false, 0}).ifc().ren(true);
        ASSERT_TRUE(c->good()) << c->stat();
    }
};

TEST_F(meaning_bench, failed_operations_say_what_went_wrong) {
    char ab[64];
    int32_t n = sizeof ab;
    // A silent device never talks: the read runs out of time.
    c->receive(ab, n, bus_addr{5, false, 0}, term_in(), tiShort);
    EXPECT_EQ(explained(c->stat()), "stat=fail (bus error no) 6: time limit expired");

    // Nobody at 20: the data finds no listener.
    c->send(bus_addr{20, false, 0}, "*IDN?", "\n", term_out().set_end(true), tiShort);
    EXPECT_EQ(explained(c->stat()), "stat=fail (bus error no) 2: no listener on the bus");

    n = -1;
    c->receive(ab, n, bus_addr{12, false, 0}, term_in(), tiShort);
    EXPECT_EQ(explained(c->stat()), "stat=fail (gu_c) 901: bad argument: a negative count, or a read into no buffer");

    c->set_bus_timing(0, 0, tiShort);
    EXPECT_EQ(explained(c->stat()), "stat=fail (error no) 14: this interface does not offer the operation");

    // The interface string is named only where the meaning is about one.
    EXPECT_EQ(explained(c->stat(), "k:meaningsim"), "stat=fail (error no) 14: this interface does not offer the operation");
}

TEST(meaning, every_driver_number_has_its_own_words) {
    // The simulated driver's numbers are the ones the table explains; a
    // number the table lacks would fall to the catch-all words.
    const uint32_t aErr[] = {errNotCic, errNoListener, errAddressing, errArgument, errNotSc,
                             errTimeout, errNotOpen, errCapability, errBus, errSrqStuck};
    gu_stat other;
    other.fail("bus error no", 99);
    const std::string sCatchAll = gu_meaning(other);
    EXPECT_EQ(sCatchAll, "the driver reported an error");
    for (uint32_t e : aErr) {
        SCOPED_TRACE(e);
        gu_stat s;
        s.fail("bus error no", static_cast<int32_t>(e));
        EXPECT_NE(gu_meaning(s), sCatchAll);
    }
}

TEST(meaning, statuses_outside_the_table) {
    struct other_case {
        int32_t kind;
        const char* text;
        int32_t number;
        const char* words;
    };
    const other_case aCases[] = {
        {0, nullptr, 0, "no error"},
        {1, nullptr, 5, "no meaning recorded"},
        {1, "can't open", 13, "the driver's device cannot be opened"},
        {1, "somefile", 12, "a failed check of the library's source"},
        {2, "gu_c", 1, "a failed check of the library's source"},
    };
    for (const other_case& c : aCases) {
        SCOPED_TRACE(c.words);
        gu_stat s;
        s.set(c.kind, c.text, c.number);
        EXPECT_STREQ(gu_meaning(s), c.words);
    }
}

}  // namespace
