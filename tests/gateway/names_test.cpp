// Device names and the command line, as clients and users write them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dev_name.h"
#include "options.h"

namespace {
// Each row is parsed into a fresh dev_name and compared field by field; SCOPED_TRACE puts the
// row's name into a failure message.
TEST(DevName, ReadsNamesAsVisaClientsSendThem) {
    struct row {
        const char* name;
        // A std::string and not a char pointer, so that a row can carry a NUL inside its length:
        // the trailing NUL row passes 8 bytes, "gpib0,9" and the NUL.
        std::string in;
        bool ok;
        dev_name::kind_t kind;
        int32_t board, pa;
        bool fSa;
        // Compared even when fSa is false, so a name without a secondary address must leave 0
        // here.
        int32_t sa;
    };
    // The edges come in pairs: primary address 30 is accepted and 31 refused, and secondary 31 is
    // refused too. "gpib0,0009" is refused although its value, 9, would be in range.
    const row rows[] = {
        {"device", "gpib0,9", true, dev_name::device, 0, 9, false, 0},
        {"upper case, spaces", " GPIB1 , 12 ", true, dev_name::device, 1, 12, false, 0},
        {"secondary", "gpib0,9,3", true, dev_name::device, 0, 9, true, 3},
        {"trailing NUL", std::string("gpib0,9\0", 8), true, dev_name::device, 0, 9, false, 0},
        {"interface", "gpib2", true, dev_name::iface, 2, 0, false, 0},
        {"inst0", "INST0", true, dev_name::inst0, 0, 0, false, 0},
        {"address 30", "gpib0,30", true, dev_name::device, 0, 30, false, 0},
        {"address 31", "gpib0,31", false, dev_name::device, 0, 0, false, 0},
        {"secondary 31", "gpib0,9,31", false, dev_name::device, 0, 0, false, 0},
        {"negative", "gpib0,-1", false, dev_name::device, 0, 0, false, 0},
        {"no board number", "gpib,9", false, dev_name::device, 0, 0, false, 0},
        {"four parts", "gpib0,1,2,3", false, dev_name::device, 0, 0, false, 0},
        {"empty address", "gpib0,", false, dev_name::device, 0, 0, false, 0},
        {"other name", "hislip0", false, dev_name::device, 0, 0, false, 0},
        {"empty", "", false, dev_name::device, 0, 0, false, 0},
        {"long number", "gpib0,0009", false, dev_name::device, 0, 0, false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        dev_name d;
        ASSERT_EQ(parse_dev_name(r.in, d), r.ok);
        // For a refused name only the return value counts; the remaining columns of such a row are
        // fillers.
        if (!r.ok) continue;
        EXPECT_EQ(d.kind, r.kind);
        EXPECT_EQ(d.board, r.board);
        // Also checked for names that carry no address: "gpib2" must give board 2 with pa 0.
        EXPECT_EQ(d.pa, r.pa);
        EXPECT_EQ(d.fSa, r.fSa);
        EXPECT_EQ(d.sa, r.sa);
    }
}

// Runs parse_options on a command line built from args, which is taken by value because the parser
// wants writable char pointers.
parse_result parse(std::vector<std::string> args, gateway_config& cfg, std::string& err) {
    // The program name takes the place of argv[0]. It must go in before the pointers are
    // collected, since an insertion can move the strings and leave the pointers dangling.
    args.insert(args.begin(), "gpib-gateway");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    // The list has no null pointer at its end, so its length is told by argc alone. The pointers
    // reach into args and die with it on return.
    return parse_options(static_cast<int>(argv.size()), argv.data(), cfg, err);
}

TEST(Options, DefaultsAreSafe) {
    gateway_config cfg;
    std::string err;
    // An ASSERT, since the values below mean nothing unless an empty command line parses.
    ASSERT_EQ(parse({}, cfg, err), parse_result::run);
    EXPECT_EQ(cfg.listen, "127.0.0.1");
    EXPECT_EQ(cfg.portmapPort, 111);
    EXPECT_FALSE(cfg.fPortmapSystem);
    // Must hold before boards[0] is read on the next line.
    ASSERT_EQ(cfg.boards.size(), 1u);
    EXPECT_EQ(cfg.boards[0].iface, "k:sim");
    EXPECT_GE(cfg.cConnMax, 64u) << "at least 64 clients at once";
    EXPECT_EQ(cfg.conn_per_client_max(), cfg.cConnMax) << "one test PC may open every session";
    EXPECT_GE(cfg.record_max(), cfg.cMaxRecvSize + 64) << "a write of maxRecvSize must fit a record";
    EXPECT_FALSE(cfg.fHttp) << "no web page unless asked";
    EXPECT_FALSE(cfg.fNoDiscovery);
}

TEST(Options, TableReadsEachOptionAndRefusesBadValues) {
    struct row {
        const char* name;
        std::vector<std::string> args;
        parse_result want;
        // Left empty with nullptr in rows that have no configuration to look at, such as errors
        // and help.
        std::function<bool(const gateway_config&)> check;
    };
    // The two long negative numbers guard against conversions like strtoull, which skip blanks,
    // take a sign and wrap modulo 2^64. There -18446744073709551615 becomes 1 and
    // -18446744073709551614 becomes 2, a plausible port and limit, so the text itself has to be
    // refused.
    const row rows[] = {
        {"portmap 0 is the system's", {"--portmap-port", "0"}, parse_result::run,
         [](const gateway_config& c) { return c.fPortmapSystem; }},
        {"portmap any is a free port of its own", {"--portmap-port=any"}, parse_result::run,
         [](const gateway_config& c) { return !c.fPortmapSystem && c.portmapPort == 0; }},
        {"two boards", {"--board", "0=k:lab", "--board", "3=k:sim"}, parse_result::run,
         [](const gateway_config& c) { return c.boards.size() == 2 && c.boards[1].board == 3; }},
        {"the same board twice", {"--board", "0=k:lab", "--board", "0=k:sim"}, parse_result::error, nullptr},
        {"board without interface", {"--board", "0="}, parse_result::error, nullptr},
        {"a bench file beside a board", {"--board", "0=k:lab", "--bench", "2=b.yaml"}, parse_result::run,
         [](const gateway_config& c) {
             // A bench adds a board of its own beside the --board one: it carries the file name
             // and its iface stays empty.
             return c.boards.size() == 2 && c.boards[1].board == 2 && c.boards[1].bench == "b.yaml" &&
                    c.boards[1].iface.empty();
         }},
        {"a bench on a board taken", {"--board", "0=k:lab", "--bench", "0=b.yaml"}, parse_result::error, nullptr},
        {"bench without file", {"--bench", "1="}, parse_result::error, nullptr},
        {"a board's bus recorded, named before the board", {"--vcd", "1=t.vcd", "--board", "1=k:lab"},
         parse_result::run, [](const gateway_config& c) { return c.boards.size() == 1 && c.vcds.size() == 1 && c.vcds[0].first == 1; }},
        {"the default board recorded", {"--vcd", "0=t.vcd"}, parse_result::run,
         [](const gateway_config& c) { return c.boards[0].iface == "k:sim" && c.vcds[0].second == "t.vcd"; }},
        {"a board not served recorded", {"--vcd", "2=t.vcd"}, parse_result::error, nullptr},
        {"one board recorded twice", {"--vcd", "0=a.vcd", "--vcd", "0=b.vcd"}, parse_result::error, nullptr},
        {"vcd without file", {"--vcd", "0="}, parse_result::error, nullptr},
        {"inst0", {"--inst0", "gpib0,12"}, parse_result::run,
         [](const gateway_config& c) { return c.fInst0 && c.inst0.pa == 12; }},
        {"inst0 must be a device", {"--inst0", "gpib0"}, parse_result::error, nullptr},
        {"limits", {"--max-links", "2", "--max-recv-size", "1024", "--max-record", "2048", "--idle-timeout", "5"},
         parse_result::run,
         [](const gateway_config& c) {
             // 1024 bytes of data fit a record of 2048 with room to spare. In the next row both
             // limits are 4096, which leaves nothing for the rest of the call, so it is refused.
             return c.cLinksPerConnMax == 2 && c.cMaxRecvSize == 1024 && c.record_max() == 2048 &&
                    c.sIdleTimeout == 5;
         }},
        {"record too small for maxRecvSize", {"--max-recv-size", "4096", "--max-record", "4096"},
         parse_result::error, nullptr},
        {"zero connections", {"--max-connections", "0"}, parse_result::error, nullptr},
        {"not a number", {"--max-links", "2x"}, parse_result::error, nullptr},
        {"negative", {"--max-links", "-2"}, parse_result::error, nullptr},
        {"a blank and a sign before a port", {"--core-port", " -18446744073709551615"}, parse_result::error, nullptr},
        {"a blank and a sign before a limit", {"--max-links", " -18446744073709551614"}, parse_result::error, nullptr},
        {"a plus sign", {"--max-links", "+2"}, parse_result::error, nullptr},
        {"a trailing blank", {"--max-links", "2 "}, parse_result::error, nullptr},
        {"per-client connections follow the total", {"--max-connections", "10"}, parse_result::run,
         [](const gateway_config& c) { return c.conn_per_client_max() == 10; }},
        {"per-client connections of their own", {"--max-connections", "10", "--max-client-connections", "3"},
         parse_result::run, [](const gateway_config& c) { return c.conn_per_client_max() == 3; }},
        {"port over 65535", {"--core-port", "65536"}, parse_result::error, nullptr},
        {"bad listen address", {"--listen", "localhost:1"}, parse_result::error, nullptr},
        {"missing value", {"--allow"}, parse_result::error, nullptr},
        {"unknown option", {"--frobnicate", "1"}, parse_result::error, nullptr},
        {"web page on a port", {"--http-port", "8080"}, parse_result::run,
         [](const gateway_config& c) { return c.fHttp && c.httpPort == 8080; }},
        {"web page on a free port", {"--http-port=any"}, parse_result::run,
         [](const gateway_config& c) { return c.fHttp && c.httpPort == 0; }},
        {"web page port 0 is no port", {"--http-port", "0"}, parse_result::error, nullptr},
        {"no discovery is a flag", {"--no-discovery", "--board", "0=k:lab"}, parse_result::run,
         [](const gateway_config& c) { return c.fNoDiscovery && c.boards.size() == 1; }},
        {"a flag takes no value", {"--no-discovery=1"}, parse_result::error, nullptr},
        {"help", {"--help"}, parse_result::help, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // New for each row, so that no option carries over from the row before.
        gateway_config cfg;
        std::string err;
        // An EXPECT, so one wrong row does not keep the others from running; err is printed to
        // show why a parse was refused.
        EXPECT_EQ(parse(r.args, cfg, err), r.want) << err;
        // A refusal must come with a message for the user.
        if (r.want == parse_result::error) {
            EXPECT_FALSE(err.empty());
        }
        // An empty std::function throws when called, so rows without a check are skipped here.
        if (r.check) {
            EXPECT_TRUE(r.check(cfg));
        }
    }
}

TEST(Options, AllowRangesMatchByPrefix) {
    struct row {
        const char* range;
        // In network byte order, 4 bytes for IPv4 or 16 for IPv6; the length picks the family in
        // the loop below.
        std::vector<uint8_t> addr;
        bool in;
    };
    // A /22 fixes the first 6 bits of the third byte: 4 is 00000100 and 7 is 00000111, which share
    // them, while 8 is 00001000 and falls outside. A /0 fixes no bits, so it takes 8.8.8.8. The
    // last row shows that the IPv6 loopback does not match the IPv4 one.
    const row rows[] = {
        {"127.0.0.1", {127, 0, 0, 1}, true},
        {"127.0.0.1", {127, 0, 0, 2}, false},
        {"10.1.0.0/16", {10, 1, 200, 3}, true},
        {"10.1.0.0/16", {10, 2, 0, 3}, false},
        {"192.168.4.0/22", {192, 168, 7, 255}, true},
        {"192.168.4.0/22", {192, 168, 8, 0}, false},
        {"0.0.0.0/0", {8, 8, 8, 8}, true},
        {"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},
        {"::1", {127, 0, 0, 1}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.range);
        cidr c;
        ASSERT_TRUE(parse_cidr(r.range, c));
        // contains gets a pointer without a length, so a row must hold as many bytes as its family
        // needs.
        EXPECT_EQ(c.contains(r.addr.size() == 4 ? 4 : 6, r.addr.data()), r.in);
    }
    cidr c;
    // Prefixes one past the 32 bits of IPv4 and the 128 of IPv6, a slash with no number after it,
    // and text that is no address.
    for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "ten", "::1/129"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_cidr(bad, c));
    }
}
}  // namespace
