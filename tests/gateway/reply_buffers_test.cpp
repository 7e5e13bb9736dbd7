// The kept reply buffers: a written reply's storage serves the next large
// read without a new allocation or a fill, and what is kept stays bounded.
#include <gtest/gtest.h>

#include <vector>

#include "reply_buffers.h"

namespace {

constexpr uint8_t chMark = 0xA7;  // a byte no fresh (zero-filled) buffer has

TEST(ReplyBuffers, AWrittenReplysStorageServesTheNextLargeRead) {
    const std::size_t mib = 1u << 20;
    std::vector<uint8_t> v = take_reply_buffer(mib);
    ASSERT_EQ(v.size(), mib);
    v[mib - 1] = chMark;
    const uint8_t* p = v.data();
    give_reply_buffer(v);
    EXPECT_TRUE(v.empty() && v.capacity() == 0) << "the giver keeps nothing of it";
    std::vector<uint8_t> w = take_reply_buffer(mib);
    EXPECT_EQ(w.data(), p);
    EXPECT_EQ(w[mib - 1], chMark) << "taken at its size, nothing was filled";
    // Smaller: the same storage, cut to the size asked for.
    give_reply_buffer(w);
    w = take_reply_buffer(mib - 100);
    EXPECT_EQ(w.data(), p);
    EXPECT_EQ(w.size(), mib - 100);
    // A small read gets a buffer of its own, and a small one is never kept.
    give_reply_buffer(w);
    std::vector<uint8_t> s = take_reply_buffer(100);
    EXPECT_NE(s.data(), p);
    EXPECT_EQ(s.size(), 100u);
    s.resize(cReplyKeepFrom - 1);
    s.back() = chMark;
    give_reply_buffer(s);
    const std::vector<uint8_t> t = take_reply_buffer(cReplyKeepFrom);
    EXPECT_NE(t[cReplyKeepFrom - 2], chMark) << "the small buffer was kept";
}

TEST(ReplyBuffers, WhatIsKeptIsBoundedInCountAndBytes) {
    struct row {
        const char* name;
        std::size_t size;
        int cGiven;
        std::size_t cMostBack;
    };
    const row rows[] = {
        {"ten of 1 MiB: a few kept", 1u << 20, 10, 4},
        {"four of 16 MiB: no more than 32 MiB kept", 16u << 20, 4, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Whatever an earlier case left is taken out first.
        std::vector<std::vector<uint8_t>> left;
        for (int i = 0; i < 8; ++i) left.push_back(take_reply_buffer(r.size));
        std::vector<std::vector<uint8_t>> given(static_cast<std::size_t>(r.cGiven));
        for (auto& g : given) {
            g.assign(r.size, 0);
            g.back() = chMark;
        }
        for (auto& g : given) give_reply_buffer(g);
        std::vector<std::vector<uint8_t>> taken;
        std::size_t cBack = 0;
        for (int i = 0; i < r.cGiven; ++i) {
            taken.push_back(take_reply_buffer(r.size));
            cBack += taken.back().back() == chMark;
        }
        EXPECT_GE(cBack, 1u);
        EXPECT_LE(cBack, r.cMostBack);
    }
}

}  // namespace
