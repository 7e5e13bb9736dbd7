// The vxi11 interface string: HOST[:PORT]/gpibN, and what it refuses.
#include <gtest/gtest.h>

#include "gu_c.h"
#include "vxi11_transport.h"

namespace {

TEST(vxi11_parse, host_port_and_link) {
    struct row {
        const char* rest;
        bool ok;
        const char* host;
        int port;
        const char* link;
    };
    const row rows[] = {
        {"127.0.0.1/gpib0", true, "127.0.0.1", 111, "gpib0"},
        {"127.0.0.1:5111/gpib0", true, "127.0.0.1", 5111, "gpib0"},
        {"gw.lab:65535/gpib12", true, "gw.lab", 65535, "gpib12"},
        {"[::1]:4000/gpib1", true, "::1", 4000, "gpib1"},
        {"[::1]/gpib1", true, "::1", 111, "gpib1"},
        {"127.0.0.1", false, "", 0, ""},                 // no link
        {"127.0.0.1/", false, "", 0, ""},
        {"127.0.0.1/gpib", false, "", 0, ""},            // no board number
        {"127.0.0.1/inst0", false, "", 0, ""},           // a device, not an interface link
        {"127.0.0.1/gpib0,9", false, "", 0, ""},
        {"127.0.0.1:0/gpib0", false, "", 0, ""},
        {"127.0.0.1:65536/gpib0", false, "", 0, ""},
        {"127.0.0.1:/gpib0", false, "", 0, ""},
        {"127.0.0.1:80x/gpib0", false, "", 0, ""},
        {"::1/gpib0", false, "", 0, ""},                 // IPv6 goes in brackets
        {"[::1/gpib0", false, "", 0, ""},
        {"/gpib0", false, "", 0, ""},                    // no host
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.rest);
        vxi11_target t;
        ASSERT_EQ(vxi11_parse(r.rest, t), r.ok);
        if (!r.ok) continue;
        EXPECT_STREQ(t.szHost, r.host);
        EXPECT_EQ(t.portmap, r.port);
        EXPECT_STREQ(t.szLink, r.link);
    }
}

// Only "vxi11:" strings reach the transport, and a gateway that is not
// there is a can't-open failure, with no hang.
TEST(vxi11_transport, accepts_its_prefix_and_fails_to_open_where_nobody_listens) {
    if (!vxi11_transport::built()) GTEST_SKIP() << "this build has no VXI-11 client";
    struct row {
        const char* s;
        bool accepted;
    };
    const row rows[] = {{"vxi11:127.0.0.1:1/gpib0", true}, {"vxi11:127.0.0.1/gpib0,9", false},
                        {"VXI11:127.0.0.1/gpib0", false}, {"vxi:127.0.0.1/gpib0", false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.s);
        connector* c = transport_lookup(r.s);
        EXPECT_EQ(c != nullptr, r.accepted);
        delete c;
    }
    gu_handle h("vxi11:127.0.0.1:1/gpib0");
    EXPECT_TRUE(h.failed());
}

}  // namespace
