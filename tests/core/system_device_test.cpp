// Opening a device that the system does not have: the real open call's error
// code reaches the channel's status, and the console program reports "can't open".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "gu_c.h"
#include "support/run_program.h"
#include "support/sys_codes.h"

namespace {

namespace fs = std::filesystem;

// A scratch folder in the test's working directory (the build tree), so
// concurrent builds on one machine do not meet.
struct scratch {
    fs::path dir = fs::current_path() / "system_device_scratch";
    scratch() {
        fs::remove_all(dir);
        fs::create_directories(dir / "gco");  // prefix\gco exists, prefix\gco\0 does not
        std::ofstream(dir / "plain") << "not a folder";
    }
    ~scratch() { fs::remove_all(dir); }
};

struct missing_case {
    const char* name;
    std::string prefix;
    uint32_t err;
};

TEST(system_device, missing_device_reports_the_system_code_and_cannot_open) {
    scratch s;
    const std::string d = s.dir.string();
    const missing_case cases[] = {
        {"folder missing", d + "/no-such-folder", sys_err_no_path},
        {"device missing in an existing folder", d, sys_err_no_file},
        {"path through a regular file", d + "/plain/x", sys_err_not_dir},
    };
    for (const missing_case& c : cases) {
        SCOPED_TRACE(c.name);
        gco desc;
        kernel_connector conn(c.prefix.c_str());
        channel* ch = nullptr;
        gu_stat st = conn.open_channel(ch, &desc, 0);
        EXPECT_EQ(ch, nullptr);
        EXPECT_EQ(st.kind, 1);
        EXPECT_STREQ(st.text, "can't open");
        EXPECT_EQ(static_cast<uint32_t>(st.number), c.err);

        const std::string iface = "k:" + c.prefix;
        program_run r = run_program(gpibtest_path(), {iface});
        EXPECT_EQ(r.rc, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, gpibtest_path() + ": can't open " + iface + " stat=fail (gu_c) 821\n");
    }
}

}  // namespace
