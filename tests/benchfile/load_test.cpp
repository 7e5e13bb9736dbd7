// Loading instrument files: every error names file, line, column and key,
// a file with an error puts nothing on the bench, notices for what is
// skipped, files named by filename, and the limits.
#include <string>

#include "bench_client.h"
#include "sim_file.h"

namespace {

// Instrument files are built as text and loaded at three levels: sf_load_text for parsing alone,
// sim_bench for putting devices on a bus, and the file_bench fixture for queries through the
// controller. Refusals return false with one message, while notices accompany a successful load.
// This text is the common stem: a complete device without resources, to which the cases append
// what they need. Its six lines and its indentation matter, because the expected positions are
// counted from them.
const char* const szGood = R"Y(spec: "1.1"
devices:
  box:
    eom: {GPIB INSTR: {q: "\n", r: "\n"}}
    dialogues:
      - {q: "*IDN?", r: "ACME,BOX,1,1"}
)Y";

// szWhere must follow the file name directly at the start of the message; szWhy may stand anywhere
// in it. Syntax errors have no key to name, so their rows give a position alone.
struct error_row {
    const char* szName;
    std::string yaml;
    const char* szWhere;  // ":line:column: key" as the message must give it
    const char* szWhy;
};

TEST(load, every_error_names_line_column_and_key) {
    // szGood ends inside the dialogues list of box. Text appended at six spaces therefore becomes
    // dialogue [1], at four spaces another key of box, and at column one a new top-level key.
    const std::string g = szGood;
    // The address rows show what counts as the same place: the board number does not separate
    // GPIB0::1 from GPIB1::1, and a primary alone cannot share its number with a secondary under
    // it. The later resource gets the error, and the message names the earlier one. The first two
    // tab rows end at ":4:" and ":5:", which leaves the column open.
    const error_row rows[] = {
        {"unknown key", g + "    dialogs: []\nresources: {}\n", ":7:5: devices.box.dialogs", "unknown key"},
        {"unknown top key", g + "extra: 1\n", ":7:1: .extra", "unknown key"},
        {"wrong type", g + "    properties: [1, 2]\n", ":7:17: devices.box.properties", "expected a mapping"},
        {"dialogue not a map", "spec: '1.0'\ndevices:\n  d:\n    dialogues: [x]\n", ":4:17: devices.d.dialogues[0]",
         "expected a mapping"},
        {"unknown device", g + "resources:\n  GPIB0::1::INSTR: {device: nobox}\n",
         ":8:29: resources.GPIB0::1::INSTR.device", "no device \"nobox\""},
        {"two at one address", g + "resources:\n  GPIB0::1::INSTR: {device: box}\n  GPIB1::1::INSTR: {device: box}\n",
         ":9:3: resources.GPIB1::1::INSTR", "taken by GPIB0::1::INSTR"},
        {"primary beside secondary",
         g + "resources:\n  GPIB0::1::2::INSTR: {device: box}\n  GPIB::1::INSTR: {device: box}\n",
         ":9:3: resources.GPIB::1::INSTR", "taken"},
        {"address over 30", g + "resources:\n  GPIB0::31::INSTR: {device: box}\n", ":8:3: resources.GPIB0::31::INSTR",
         "over 30"},
        {"secondary over 30", g + "resources:\n  GPIB0::3::31::INSTR: {device: box}\n",
         ":8:3: resources.GPIB0::3::31::INSTR", "over 30"},
        {"malformed address", g + "resources:\n  GPIB0::x::INSTR: {device: box}\n", ":8:3: resources.GPIB0::x::INSTR",
         "malformed"},
        {"bundled", g + "resources:\n  GPIB0::1::INSTR: {device: box, bundled: true}\n",
         ":8:43: resources.GPIB0::1::INSTR.bundled", "bundled"},
        {"no spec", "devices: {}\n", ":1:1: spec", "required"},
        {"spec malformed", "spec: one\n", ":1:7: spec", "malformed"},
        {"spec major 2", "spec: '2.0'\n", ":1:7: spec", "major version"},
        {"int not a number",
         "spec: '1.0'\ndevices:\n  d:\n    properties:\n      p: {default: x, specs: {type: int}}\n",
         ":5:20: devices.d.properties.p.default", "not a value"},
        {"bad format", "spec: '1.0'\ndevices:\n  d:\n    properties:\n      p: {default: 1, getter: {q: 'P?', r: '{:q}'}}\n",
         ":5:44: devices.d.properties.p.getter.r", "unknown format code 'q'"},
        {"format refuses the type",
         "spec: '1.0'\ndevices:\n  d:\n    properties:\n      p: {default: 1.5, getter: {q: 'P?', r: '{:s}'}, specs: {type: float}}\n",
         ":5:46: devices.d.properties.p.getter.r", "does not take"},
        {"trigger names no dialogue", g + "    gpib: {trigger: '*TRG'}\n", ":7:21: devices.box.gpib.trigger",
         "no dialogue"},
        {"duplicate device", "spec: '1.0'\ndevices:\n  d: {}\n  d: {}\n", ":4:3: devices.d", "twice"},
        {"random over the limit", g + "      - {q: 'R?', r: '{RANDOM(0, 1, 100001)}'}\n",
         ":7:22: devices.box.dialogues[1].r", "more than 100000"},
        {"yaml syntax", "spec: '1.0'\ndevices: [\n", ":3:1", "YAML syntax: end of sequence flow not found (a [ or {"},
        {"a bad indent", "spec: '1.0'\ndevices:\n  d:\n    eom: {}\n   x: 1\n", ":5:4",
         "YAML syntax: end of map not found (line 5 is indented to a level that no key above it has)"},
        {"a tab", "spec: '1.0'\ndevices:\n  d:\n\teom: {}\n", ":4:",
         "(a tab in the indentation of line 4: YAML indents with spaces)"},
        {"a tab after spaces", "spec: '1.0'\ndevices:\n  d:\n    eom: {}\n  \tx: 1\n", ":5:",
         "(a tab in the indentation of line 5"},
        {"an unclosed quote", "spec: '1.0'\ndevices:\n  d:\n    dialogues:\n      - q: \"*IDN?\n        r: x\n",
         ":5:12", "YAML syntax: the quote opened at line 5, column 12 is not closed"},
        {"an unclosed quote that swallows keys", "spec: \"1.1\ndevices:\n  d: {}\n", ":1:7",
         "the quote opened at line 1, column 7 is not closed"},
        {"delay", g + "    gpib: {delay: -1}\n", ":7:19: devices.box.gpib.delay", "0 to 3600"},
    };
    for (const error_row& r : rows) {
        SCOPED_TRACE(r.szName);
        sf_bench out;
        std::string err;
        EXPECT_FALSE(sf_load_text(r.yaml, "t.yaml", ".", out, err));
        // Position 0 makes this a prefix check, so nothing may come before the file name.
        EXPECT_EQ(err.find(std::string("t.yaml") + r.szWhere), 0u) << err;
        EXPECT_NE(err.find(r.szWhy), std::string::npos) << err;
        // This holds for late errors too: in the row with two resources at one address the first
        // is valid, yet it must not be left in the result.
        EXPECT_TRUE(out.aRes.empty());
    }
}

TEST(load, limits_are_refused) {
    struct row {
        const char* szName;
        std::string yaml;
        const char* szWhy;
    };
    std::string devices31 = std::string(szGood) + "resources:\n";
    // The loop includes both ends, so it takes 31 primaries, 0 to 30. That is the full range of
    // addresses a file may use.
    for (int i = 0; i <= 30; ++i) devices31 += "  GPIB0::" + std::to_string(i) + "::INSTR: {device: box}\n";
    std::string dialogues = "spec: '1.0'\ndevices:\n  d:\n    dialogues:\n";
    // Counting from 0 to 10000 inclusive gives 10001 entries, one over the limit.
    for (int i = 0; i <= 10000; ++i) dialogues += "      - {q: a}\n";
    // The oversized file is padded with a YAML comment, so its size is the only thing to refuse.
    // In the device row every primary is already used, so GPIB0::4::7 also clashes with GPIB0::4;
    // the expected text requires the count to be reported and not the clash.
    const row rows[] = {
        {"file over 1 MiB", std::string(szGood) + "#" + std::string(cbFileMax, 'x') + "\n", "over 1 MiB"},
        {"32 devices", devices31 + "  GPIB0::4::7::INSTR: {device: box}\n", "more than 31 devices"},
        {"10001 dialogues", dialogues, "more than 10000 dialogues"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.szName);
        sf_bench out;
        std::string err;
        EXPECT_FALSE(sf_load_text(r.yaml, "t.yaml", ".", out, err));
        EXPECT_NE(err.find(r.szWhy), std::string::npos) << err.substr(0, 200);
    }
    // 31 is allowed.
    sf_bench out;
    std::string err;
    EXPECT_TRUE(sf_load_text(devices31, "t.yaml", ".", out, err)) << err;
    EXPECT_EQ(out.aRes.size(), 31u);
}

TEST(load, a_file_with_an_error_puts_nothing_on_the_bench) {
    // The first resource is fine; the second is not.
    const std::string path = temp_file("half.yaml", std::string(szGood) +
                                                         "resources:\n  GPIB0::1::INSTR: {device: box}\n"
                                                         "  GPIB0::2::INSTR: {device: nobox}\n");
    // One bench takes all the failed loads in turn, so each must leave it fit for the next
    // attempt.
    sim_bench b;
    std::string err;
    EXPECT_FALSE(b.load_file(path.c_str(), err));
    EXPECT_NE(err.find("half.yaml:9:29: resources.GPIB0::2::INSTR.device"), std::string::npos) << err;
    // Address 1 came from the valid first resource, so a node here would mean that devices were
    // added before the whole file was checked.
    EXPECT_EQ(b.bus().node(sim_addr(1)), nullptr);
    EXPECT_FALSE(b.serving());
    // Nor does a file whose addresses this bench already uses.
    b.add_silent(1);
    const std::string ok = temp_file("ok.yaml", std::string(szGood) + "resources:\n  GPIB0::1::INSTR: {device: box}\n");
    EXPECT_FALSE(b.load_file(ok.c_str(), err));
    EXPECT_NE(err.find("taken"), std::string::npos) << err;
    // The bus has the silent device at address 1 by now, so looking up the node would prove
    // nothing. The lookup by resource name shows that the file's own device was not added.
    EXPECT_EQ(b.file_device("GPIB0::1::INSTR"), nullptr);
    EXPECT_FALSE(b.load_file("/no/such/file.yaml", err));
    EXPECT_NE(err.find("/no/such/file.yaml: cannot open"), std::string::npos) << err;
}

// GPIB0::INTFC starts like an instrument address but is another kind of resource, so it is skipped
// with a notice, unlike GPIB0::x::INSTR, which is an error.
TEST(load, other_kinds_and_a_missing_gpib_pair_are_notices) {
    const std::string yaml = "spec: '1.1'\ndevices:\n  d:\n    dialogues: [{q: A, r: B}]\nresources:\n"
                             "  ASRL1::INSTR: {device: d}\n  USB0::1::2::3::INSTR: {device: d}\n"
                             "  TCPIP0::host::inst0::INSTR: {device: d}\n  GPIB0::INTFC: {device: d}\n"
                             "  GPIB0::4::INSTR: {device: d}\n";
    sf_bench out;
    std::string err;
    ASSERT_TRUE(sf_load_text(yaml, "n.yaml", ".", out, err)) << err;
    ASSERT_EQ(out.aRes.size(), 1u);
    // One notice is for the device without a GPIB end-of-message pair, which still loads, and four
    // are for the skipped resources.
    ASSERT_EQ(out.aNotice.size(), 5u);
    EXPECT_NE(out.aNotice[0].find("n.yaml:4:5: devices.d.eom: no \"GPIB INSTR\""), std::string::npos)
        << out.aNotice[0];
    const char* const aszSkipped[] = {"ASRL1::INSTR", "USB0::1::2::3::INSTR", "TCPIP0::host::inst0::INSTR",
                                      "GPIB0::INTFC"};
    // Notice 0 belongs to the device, so the resources start at index 1, in file order.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(aszSkipped[i]);
        EXPECT_NE(out.aNotice[static_cast<std::size_t>(i) + 1].find(aszSkipped[i]), std::string::npos);
        EXPECT_NE(out.aNotice[static_cast<std::size_t>(i) + 1].find("skipped"), std::string::npos);
    }
}

TEST_F(file_bench, filename_takes_the_device_from_a_file_beside_this_one) {
    // The library file has to exist before load_text runs, because the load reads it. Both land in
    // the same temporary folder, which is what lets the bare file name resolve.
    temp_file("lib_box.yaml", szGood);
    // The main file has no devices section at all, and two resources may take the same device from
    // the same file.
    load_text("spec: '1.1'\nresources:\n  GPIB0::8::INSTR: {device: box, filename: lib_box.yaml}\n"
              "  GPIB0::9::INSTR: {device: box, filename: lib_box.yaml}\n");
    EXPECT_EQ(query(at(8), "*IDN?"), "ACME,BOX,1,1\n");
    EXPECT_EQ(query(at(9), "*IDN?"), "ACME,BOX,1,1\n");
    // An error in the named file names that file.
    temp_file("lib_bad.yaml", "spec: '1.1'\ndevices:\n  box: {eom: 3}\n");
    sim_bench other;
    std::string err;
    const std::string path = temp_file("uses_bad.yaml", "spec: '1.1'\nresources:\n  GPIB0::8::INSTR: {device: box, "
                                                        "filename: lib_bad.yaml}\n");
    EXPECT_FALSE(other.load_file(path.c_str(), err));
    EXPECT_NE(err.find("lib_bad.yaml:3:14: devices.box.eom"), std::string::npos) << err;
}

TEST(load, every_example_loads_without_notices_but_the_skipped_port) {
    const char* const aszFile[] = {"signal_generator.yaml", "power_supply.yaml", "multimeter.yaml",
                                   "secondary.yaml"};
    for (const char* f : aszFile) {
        SCOPED_TRACE(f);
        sf_bench out;
        std::string err;
        ASSERT_TRUE(sf_load_file(example(f), out, err)) << err;
        EXPECT_FALSE(out.aRes.empty());
        // An example without notices passes this loop untouched; one with notices may only have
        // those that name the serial port.
        for (const std::string& n : out.aNotice) EXPECT_NE(n.find("ASRL1::INSTR"), std::string::npos) << n;
    }
}

}  // namespace
