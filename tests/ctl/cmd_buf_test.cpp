// The command builder: the bytes of each group and the capacity rule.
#include <functional>

#include <gtest/gtest.h>

#include "fake_driver.h"

namespace {

// Takes only the len() bytes in use, so leftovers beyond them cannot affect a comparison.
bytes built(const cmd_buf& b) { return bytes(b.data(), b.data() + b.len()); }

// Primary addresses run from 0 to 30, because 0x20 + 31 would be 3f, the unlisten command. Longer
// lists wrap round, so primaries(36) ends with 0 to 4 again; the builder keeps duplicates, so the
// length still decides how many bytes are needed.
addr_list primaries(int n) {
    addr_list l;
    for (int i = 0; i < n; ++i) l.push_back(pa(i % 31));
    return l;
}

addr_list with_secondaries(int n) {
    addr_list l;
    for (int i = 0; i < n; ++i) l.push_back(pa_sa(i % 31, 1));
    return l;
}

TEST(cmd_buf, groups_give_the_bytes_of_their_messages) {
    struct row {
        const char* name;
        bus_addr own;
        std::function<void(cmd_buf&)> build;
        const char* expected;
    };
    // Addresses are added to a base: talk 0x40, listen 0x20, secondary 0x60. So own address 30
    // gives 5e or 3e, and secondary 2 gives 62. A secondary of 0 is a real one and yields 60. In
    // the last row 0x20 + 0x1E0 is 0x200, of which the byte 00 remains.
    const row rows[] = {
        {"dev_listens", pa(30), [](cmd_buf& b) { b.dev_listens(pa(9)); }, "5e 3f 29"},
        {"dev_listens secondary", pa(30), [](cmd_buf& b) { b.dev_listens(pa_sa(9, 2)); }, "5e 3f 29 62"},
        {"dev_talks", pa(30), [](cmd_buf& b) { b.dev_talks(pa(9)); }, "3f 3e 49"},
        {"dev_talks secondary", pa(30), [](cmd_buf& b) { b.dev_talks(pa_sa(9, 4)); }, "3f 3e 49 64"},
        {"me_listens", pa(30), [](cmd_buf& b) { b.me_listens(); }, "3f 3e"},
        {"devs_listen", pa(30), [](cmd_buf& b) { b.devs_listen({pa(5), pa(7), pa(9)}); }, "5e 3f 25 27 29"},
        {"devs_listen twice the same", pa(30), [](cmd_buf& b) { b.devs_listen({pa(5), pa(5)}); },
         "5e 3f 25 25"},
        {"devs_listen empty", pa(30), [](cmd_buf& b) { b.devs_listen({}); }, ""},
        {"address talk", pa(30), [](cmd_buf& b) { b.address(0x40, pa_sa(3, 0)); }, "43 60"},
        {"add_listener", pa(30), [](cmd_buf& b) { b.add_listener(pa(12)); }, "2c"},
        {"own secondary 0: dev_listens", pa_sa(30, 0), [](cmd_buf& b) { b.dev_listens(pa(9)); },
         "5e 60 3f 29"},
        {"own secondary 0: dev_talks", pa_sa(30, 0), [](cmd_buf& b) { b.dev_talks(pa(9)); }, "3f 3e 60 49"},
        {"own secondary 0: me_listens", pa_sa(30, 0), [](cmd_buf& b) { b.me_listens(); }, "3f 3e 60"},
        {"address keeps the low byte", pa(30), [](cmd_buf& b) { b.address(0x20, pa(0x1E0)); }, "00"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        cmd_buf b(r.own);
        r.build(b);
        // Both sides are compared as text, so a failure prints readable hex. At most 39 bytes can
        // be held, below the 48 at which show_bytes cuts its output.
        EXPECT_EQ(show_bytes(built(b)), show_bytes(hex(r.expected)));
        EXPECT_FALSE(b.overflowed());
    }
}

TEST(cmd_buf, capacity_admits_a_group_while_length_plus_n_is_below_40) {
    cmd_buf b(pa(30));
    EXPECT_EQ(b.len(), 0);
    EXPECT_TRUE(b.canput(39));
    EXPECT_FALSE(b.canput(40));
    // Brings the length to 38, where 38 + 1 = 39 is still below 40. The next byte is the last to
    // fit, and the one after it must leave both length and contents alone.
    for (int i = 0; i < 38; ++i) b.command(0x11);
    EXPECT_TRUE(b.canput(1));
    b.command(0x12);
    EXPECT_EQ(b.len(), 39);
    EXPECT_FALSE(b.overflowed());
    b.command(0x13);
    EXPECT_EQ(b.len(), 39);
    EXPECT_TRUE(b.overflowed());
    EXPECT_EQ(b.data()[38], 0x12);
}

TEST(cmd_buf, reset_empties_and_keeps_the_own_address) {
    cmd_buf b(pa_sa(30, 3));
    b.dev_talks(pa(1));
    // Far more than fits after the four bytes of dev_talks, so the overflow mark is certain to be
    // set before the reset.
    for (int i = 0; i < 40; ++i) b.command(0x11);
    ASSERT_TRUE(b.overflowed());
    b.reset();
    EXPECT_EQ(b.len(), 0);
    EXPECT_FALSE(b.overflowed());
    b.me_listens();
    EXPECT_EQ(built(b), hex("3f 3e 63"));
}

TEST(cmd_buf, list_limits_with_and_without_secondaries) {
    struct row {
        const char* name;
        bus_addr own;
        addr_list list;
        int cCommands;   // single command bytes appended after the list
        int32_t len;     // bytes held at the end
        bool fOver;
    };
    // With a secondary in the own address the head is 5e 60 3f, and 3 + 18 * 2 = 39. Without one
    // it is two bytes, so 36 primaries make 38. The 37th is refused although one byte would fit,
    // since a listener needs room for a secondary as well. Once set, the overflow mark blocks
    // later commands, which is why the last row stays at 38.
    const row rows[] = {
        {"18 with secondaries fill 39", pa_sa(30, 0), with_secondaries(18), 0, 39, false},
        {"17 with secondaries leave room for two", pa_sa(30, 0), with_secondaries(17), 2, 39, false},
        {"17 with secondaries and three commands", pa_sa(30, 0), with_secondaries(17), 3, 39, true},
        {"19 with secondaries overflow", pa_sa(30, 0), with_secondaries(19), 0, 39, true},
        {"36 primaries take 38", pa(30), primaries(36), 0, 38, false},
        {"36 primaries and one command", pa(30), primaries(36), 1, 39, false},
        {"36 primaries and two commands", pa(30), primaries(36), 2, 39, true},
        {"37 primaries overflow", pa(30), primaries(37), 0, 38, true},
        {"37 primaries, nothing after the overflow", pa(30), primaries(37), 1, 38, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        cmd_buf b(r.own);
        b.devs_listen(r.list);
        for (int i = 0; i < r.cCommands; ++i) b.command(0x04);
        EXPECT_EQ(b.len(), r.len);
        EXPECT_EQ(b.overflowed(), r.fOver);
    }
}

// Room is checked for the largest form of the group, with both secondaries: 36 + 5 = 41 is
// refused, although 5e 3f 29 alone would end at 39.
TEST(cmd_buf, a_group_that_does_not_fit_writes_none_of_its_bytes) {
    cmd_buf b(pa(30));
    for (int i = 0; i < 36; ++i) b.command(0x11);
    b.dev_listens(pa(9));  // five bytes would be needed, four are free
    EXPECT_EQ(b.len(), 36);
    EXPECT_TRUE(b.overflowed());
}

}  // namespace
