// The tests' side of a bench loaded from an instrument file: the file
// written to a temporary folder, loaded and served, and the library's
// controller opened on it with small helpers for writes and reads.
#ifndef GU_TEST_BENCH_CLIENT_H
#define GU_TEST_BENCH_CLIENT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "gu_c.h"
#include "sim_bench.h"

inline bus_addr at(int32_t p) { return bus_addr{p, false, 0}; }
inline bus_addr at(int32_t p, int32_t s) { return bus_addr{p, true, s}; }

// A temporary folder of this process's own: test programs run in parallel,
// and other builds' tests too, and must not write each other's files.
// It goes when the program ends.
struct temp_folder {
    std::filesystem::path p;
    temp_folder() {
        std::random_device rd;
        p = std::filesystem::temp_directory_path() /
            ("gu-benchfile-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(p);
    }
    ~temp_folder() {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
    }
};
inline const std::string& temp_dir() {
    static const temp_folder folder;
    static const std::string dir = folder.p.string() + "/";
    return dir;
}

// Writes text to a file in the temporary folder; returns its path.
inline std::string temp_file(const std::string& name, const std::string& text) {
    const std::string path = temp_dir() + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

inline std::string example(const char* name) { return std::string(GU_BENCHES_DIR) + "/" + name; }

struct reply {
    std::string data;
    int32_t term = 0;  // 'E' when END ended the read
    int32_t eErr = 0;  // the bus error of a failed read (6: time limit)
};

class file_bench : public ::testing::Test {
protected:
    sim_bench b;
    std::unique_ptr<gu_handle> h;
    gu_ctl* c = nullptr;
    std::vector<std::string> notices;
    const time_val ti1{1, 0};

    // Loads the file at path and opens the controller on the served bench.
    void load(const std::string& path) {
        std::string err;
        ASSERT_TRUE(b.serve_file(path.c_str(), "filebench", err, &notices)) << err;
        h.reset(new gu_handle("k:filebench"));
        ASSERT_TRUE(h->good()) << h->stat();
        c = h->ctl();
        c->open(true, at(30)).ifc().ren(true);
        ASSERT_TRUE(c->good()) << c->stat();
    }
    void load_text(const std::string& yaml) { load(temp_file(test_name() + ".yaml", yaml)); }
    static std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }
    void TearDown() override { h.reset(); }

    void write(const bus_addr& a, const std::string& text, const char* trailer = "\n") {
        int32_t n = static_cast<int32_t>(text.size());
        c->send(a, text.data(), n, trailer, term_out().set_end(true), ti1);
        ASSERT_TRUE(c->good()) << c->stat();
    }
    reply read(const bus_addr& a, time_val ti = {1, 0}, const term_in& tin = term_in()) {
        std::vector<char> buf(1 << 16);
        int32_t n = static_cast<int32_t>(buf.size());
        reply r;
        c->receive(buf.data(), n, a, tin, ti, &r.term);
        if (c->failed()) r.eErr = c->bus_err();
        r.data.assign(buf.data(), static_cast<std::size_t>(n));
        return r;
    }
    std::string query(const bus_addr& a, const std::string& q, const char* trailer = "\n") {
        write(a, q, trailer);
        const reply r = read(a);
        EXPECT_EQ(r.eErr, 0) << q;
        EXPECT_EQ(r.term, 'E') << q;
        return r.data;
    }
};

#endif
