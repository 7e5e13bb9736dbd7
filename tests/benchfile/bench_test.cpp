// Benches loaded from instrument files, driven through the library's
// controller: dialogues, properties, errors, the status byte and SRQ,
// delays, clear and trigger, channels, BYTES and RANDOM, termination.
#include <cstdlib>
#include <regex>
#include <string>

#include "bench_client.h"

namespace {

const bus_addr gen = at(10);
const bus_addr psu = at(5);
const bus_addr dmm = at(22);

TEST_F(file_bench, dialogues_answer_in_order_each_with_end) {
    load(example("signal_generator.yaml"));
    EXPECT_EQ(query(gen, "*IDN?"), "GUSIM,SIGGEN-2,0,1.0\n");
    // One message, two queries: two responses, each a read of its own.
    write(gen, "*IDN?;OUTP?");
    EXPECT_EQ(read(gen).data, "GUSIM,SIGGEN-2,0,1.0\n");
    const reply r = read(gen);
    EXPECT_EQ(r.data, "0\n");
    EXPECT_EQ(r.term, 'E');
    // A dialogue without a response queues nothing, and is no error.
    write(gen, "*RST");
    EXPECT_EQ(b.file_device("GPIB0::10::INSTR")->command_errors(), 0);
}

TEST_F(file_bench, setters_change_values_in_range_and_refuse_others) {
    load(example("signal_generator.yaml"));
    struct row {
        const char* set;
        const char* get;
        const char* expect;  // the getter's answer afterwards
        const char* error;   // what the set queued, or ""
    };
    const row rows[] = {
        {"SOUR1:FREQ 2500", "SOUR1:FREQ?", "+2.50000000E+03\n", ""},
        {"SOUR1:FREQ 30e6", "SOUR1:FREQ?", "+2.50000000E+03\n", "FREQ OUT OF RANGE\n"},  // its own e
        {"SOUR1:FREQ 0.001", "SOUR1:FREQ?", "+1.00000000E-03\n", ""},                      // min is inclusive
        {"SOUR1:VOLT 2.5", "SOUR1:VOLT?", "2.500\n", ""},
        {"SOUR1:VOLT 11", "SOUR1:VOLT?", "2.500\n", "ERROR\n"},  // no e: the command error
        {"SOUR1:VOLT -0.1", "SOUR1:VOLT?", "2.500\n", "ERROR\n"},
        {"SOUR1:FUNC SQU", "SOUR1:FUNC?", "SQU\n", ""},
        {"SOUR1:FUNC NOISE", "SOUR1:FUNC?", "SQU\n", "ERROR\n"},  // not a valid value
        {"OUTP 1", "OUTP?", "1\n", ""},
        {"OUTP 2", "OUTP?", "1\n", "ERROR\n"},
        {"OUTP 0.5", "OUTP?", "1\n", "ERROR\n"},  // not an integer: matches nothing
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.set);
        write(gen, r.set);
        if (*r.error) {
            EXPECT_EQ(read(gen).data, r.error);
        }
        EXPECT_EQ(query(gen, r.get), r.expect);
    }
}

TEST_F(file_bench, channels_keep_their_own_values) {
    load(example("signal_generator.yaml"));
    write(gen, "SOUR2:FREQ 5000");
    EXPECT_EQ(query(gen, "SOUR1:FREQ?"), "+1.00000000E+03\n");
    EXPECT_EQ(query(gen, "SOUR2:FREQ?"), "+5.00000000E+03\n");
    write(gen, "SOUR3:FREQ 5000");  // no channel 3
    EXPECT_EQ(read(gen).data, "ERROR\n");
}

TEST_F(file_bench, selected_channel_picks_the_channel_of_plain_queries) {
    load(example("power_supply.yaml"));
    write(psu, "VOLT 12.5");
    write(psu, "INST:NSEL 2");
    EXPECT_EQ(query(psu, "VOLT?"), "0.000\n");
    write(psu, "VOLT 3.3");
    write(psu, "INST:NSEL 1");
    EXPECT_EQ(query(psu, "VOLT?"), "12.500\n");
    sim_filedev* d = b.file_device("GPIB0::5::INSTR");
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->value("voltage", "output", "2"), nullptr);
    EXPECT_DOUBLE_EQ(d->value("voltage", "output", "2")->f, 3.3);
    write(psu, "INST:NSEL 4");  // not a valid channel
    EXPECT_EQ(query(psu, "INST:NSEL?"), "1\n");
}

TEST_F(file_bench, a_plain_error_text_answers_both_kinds_of_error) {
    load(example("signal_generator.yaml"));
    write(gen, "BOGUS");
    EXPECT_EQ(read(gen).data, "ERROR\n");
    // Nothing queued: the read times out; the query error's text is there
    // for the next read.
    const reply r = read(gen, time_val{0, 100000000});
    EXPECT_EQ(r.eErr, 6);
    EXPECT_EQ(r.data, "");
    EXPECT_EQ(read(gen).data, "ERROR\n");
}

TEST_F(file_bench, response_errors_give_each_kind_its_text) {
    load(example("multimeter.yaml"));
    write(dmm, "BOGUS");
    EXPECT_EQ(read(dmm).data, "ERR: command\n");
    EXPECT_EQ(read(dmm, time_val{0, 1000}).eErr, 6);
    EXPECT_EQ(read(dmm).data, "ERR: query\n");
}

TEST_F(file_bench, the_status_register_sums_its_bits_and_clears_when_read) {
    load(example("power_supply.yaml"));
    write(psu, "BOGUS");
    EXPECT_EQ(read(psu, time_val{0, 1000}).eErr, 6);  // a query error too
    write(psu, "BOGUS AGAIN");
    EXPECT_EQ(query(psu, "*ESR?"), "36\n");
    EXPECT_EQ(query(psu, "*ESR?"), "0\n");
}

TEST_F(file_bench, the_error_queue_is_read_until_its_default) {
    load(example("power_supply.yaml"));
    write(psu, "BOGUS");
    EXPECT_EQ(read(psu, time_val{0, 1000}).eErr, 6);
    write(psu, "VOLT 99");  // out of range, no e
    EXPECT_EQ(query(psu, "SYST:ERR?"), "-100,\"Command error\"\n");
    EXPECT_EQ(query(psu, "SYST:ERR?"), "-410,\"Query INTERRUPTED\"\n");
    EXPECT_EQ(query(psu, "SYST:ERR?"), "-100,\"Command error\"\n");
    EXPECT_EQ(query(psu, "SYST:ERR?"), "+0,\"No error\"\n");
    EXPECT_EQ(query(psu, "SYST:ERR?"), "+0,\"No error\"\n");
    // *CLS empties it.
    write(psu, "BOGUS");
    write(psu, "*CLS");
    EXPECT_EQ(query(psu, "SYST:ERR?"), "+0,\"No error\"\n");
}

TEST_F(file_bench, srq_on_mav_is_found_by_find_rqs_and_answered_by_the_poll) {
    load(example("multimeter.yaml"));
    const addr_list list{dmm};
    uint8_t stb = 0;
    std::size_t pos = 0;
    c->find_rqs(stb, pos, list, ti1);
    ASSERT_TRUE(c->good()) << c->stat();
    EXPECT_EQ(pos, list.size());  // nobody asks yet
    write(dmm, "READ?");
    c->wait(0x100, time_val{5, 0}, false);  // SRQ
    ASSERT_TRUE(c->good()) << c->stat();
    EXPECT_GE(b.now(), tiSecond / 10);  // not before the measurement is done
    c->find_rqs(stb, pos, list, ti1);
    ASSERT_TRUE(c->good()) << c->stat();
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(stb, 0x50);  // RQS and MAV
    // Answered: MAV stays, the request does not.
    c->spoll(stb, dmm, ti1);
    EXPECT_EQ(stb, 0x10);
    EXPECT_TRUE(std::regex_match(read(dmm).data, std::regex(R"(\+1\.\d{6}E\+00\n)")));
    c->spoll(stb, dmm, ti1);
    EXPECT_EQ(stb, 0x00);
}

TEST_F(file_bench, the_status_commands_follow_the_488_2_model) {
    load_text(R"Y(spec: "1.1"
devices:
  box:
    eom: {GPIB INSTR: {q: "\n", r: "\n"}}
    dialogues:
      - {q: "*IDN?", r: "ACME,BOX,1,1"}
resources:
  GPIB0::3::INSTR: {device: box}
)Y");
    const bus_addr box = at(3);
    EXPECT_EQ(query(box, "*SRE?"), "0\n");
    write(box, "*ESE 32");
    write(box, "*SRE 32");
    EXPECT_EQ(query(box, "*ESE?"), "32\n");
    uint8_t stb = 0;
    c->spoll(stb, box, ti1);
    EXPECT_EQ(stb, 0x00);
    // A command error sets CME; enabled, it sets ESB, and ESB asks for service.
    write(box, "NO SUCH COMMAND");
    EXPECT_TRUE(b.bus().srq());
    c->spoll(stb, box, ti1);
    EXPECT_EQ(stb, 0x60);
    EXPECT_FALSE(b.bus().srq());
    // *STB? reports the summary (MSS) without asking again.
    EXPECT_EQ(query(box, "*STB?"), "96\n");
    EXPECT_EQ(query(box, "*ESR?"), "32\n");
    EXPECT_EQ(query(box, "*STB?"), "0\n");
    write(box, "*OPC");
    EXPECT_EQ(query(box, "*ESR?"), "1\n");
    EXPECT_EQ(query(box, "*OPC?"), "1\n");
    write(box, "*sre 300");  // out of range: a command error
    EXPECT_EQ(query(box, "*ESR?"), "32\n");
    write(box, "BAD");
    write(box, "*CLS");
    EXPECT_EQ(query(box, "*ESR?"), "0\n");
}

TEST_F(file_bench, delays_count_against_the_read_time_limit) {
    load(example("multimeter.yaml"));
    write(dmm, "*IDN?");
    const sim_time t0 = b.now();
    // 50 ms is not enough for a 100 ms response.
    const reply early = read(dmm, time_val{0, 50000000});
    EXPECT_EQ(early.eErr, 6);
    EXPECT_EQ(early.data, "");
    EXPECT_EQ(b.file_device("GPIB0::22::INSTR")->query_errors(), 0);  // it is coming: no query error
    const reply late = read(dmm, time_val{1, 0});
    EXPECT_EQ(late.eErr, 0);
    EXPECT_EQ(late.data, "GUSIM,DMM-6,0,3.0\n");
    EXPECT_GE(b.now() - t0, tiSecond / 10);
    EXPECT_LT(b.now() - t0, tiSecond / 5);  // ready at 100 ms, not at the limit
}

TEST_F(file_bench, clear_empties_the_queue_and_the_input) {
    load(example("signal_generator.yaml"));
    write(gen, "*IDN?;*IDN?");
    int32_t n = 5;
    c->send(gen, "OUTP?", n, nullptr, term_out(), ti1);  // no END, no LF: incomplete
    ASSERT_TRUE(c->good()) << c->stat();
    c->clear(gen, ti1);
    ASSERT_TRUE(c->good()) << c->stat();
    // The half message went: this one stands alone, and the two responses
    // queued before the clear are gone.
    EXPECT_EQ(query(gen, "*IDN?"), "GUSIM,SIGGEN-2,0,1.0\n");
    EXPECT_EQ(read(gen, time_val{0, 1000}).eErr, 6);
}

TEST_F(file_bench, trigger_runs_the_named_dialogue) {
    load(example("multimeter.yaml"));
    c->trigger_list({dmm}, ti1);
    ASSERT_TRUE(c->good()) << c->stat();
    const reply r = read(dmm);
    EXPECT_EQ(r.eErr, 0);
    EXPECT_TRUE(std::regex_match(r.data, std::regex(R"(\+1\.\d{6}E\+00\n)"))) << r.data;
}

TEST_F(file_bench, random_gives_n_values_in_range_in_the_format) {
    load(example("multimeter.yaml"));
    const std::string s = query(dmm, "FETC:ARR? 4");
    const std::regex four(R"((\d+\.\d{4}), (\d+\.\d{4}), (\d+\.\d{4}), (\d+\.\d{4})\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(s, m, four)) << s;
    for (int i = 1; i <= 4; ++i) {
        const double v = std::atof(m[i].str().c_str());
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 10.0);
    }
    // Fresh values each time.
    EXPECT_NE(query(dmm, "FETC:ARR? 4"), s);
}

TEST_F(file_bench, bytes_are_taken_byte_for_byte_and_bad_random_is_a_command_error) {
    load_text(R"Y(spec: "1.1"
devices:
  raw:
    eom: {GPIB INSTR: {q: "\n", r: ""}}
    error: {response: {command_error: "CE\n"}}
    dialogues:
      - {q: "BYTES(\x01\x02)", r: "BYTES(\x00\xff\x10)"}
      - {q: "BAD?", r: "{RANDOM(1, x, 2):.2f}"}
      - {q: "OK?", r: "v={RANDOM(2, 2, 3):.1f};"}
      - {q: "HUGE?", r: "{RANDOM(0, 1, 2000):600f}"}
      - {q: "BARE?", r: "v=RANDOM(1, 2, 1)"}
resources:
  GPIB::4::INSTR: {device: raw}
)Y");
    const bus_addr raw = at(4);
    write(raw, std::string("\x01\x02", 2));
    EXPECT_EQ(read(raw).data, std::string("\x00\xff\x10", 3));
    write(raw, "BAD?");
    EXPECT_EQ(read(raw).data, "CE\n");
    EXPECT_EQ(query(raw, "OK?"), "v=2.0, 2.0, 2.0;");
    // 2000 values of 600 characters: over the 1 MiB a response may have.
    write(raw, "HUGE?");
    EXPECT_EQ(read(raw).data, "CE\n");
    // Without its braces a directive is malformed too, not literal text.
    write(raw, "BARE?");
    EXPECT_EQ(read(raw).data, "CE\n");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_NE(notices[0].find("malformed RANDOM"), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find(":8:"), std::string::npos) << notices[0];  // its line
    EXPECT_NE(notices[1].find("malformed RANDOM directive (outside braces"), std::string::npos) << notices[1];
    EXPECT_NE(notices[1].find(":11:"), std::string::npos) << notices[1];
}

// As pyvisa-sim files have it: a getter's response draws RANDOM values at
// each query, beside the property's own value; a malformed one in a getter
// is a command error when queried, like one in a dialogue.
TEST_F(file_bench, random_in_a_getter_draws_beside_the_value) {
    load_text(R"Y(spec: "1.1"
devices:
  psu:
    eom: {GPIB INSTR: {q: "\n", r: "\n"}}
    error: {response: {command_error: "CE"}}
    properties:
      volt:
        default: 1.5
        getter: {q: "VOLT?", r: "{:.2f};{RANDOM(10, 20, 2):.1f}"}
        setter: {q: "VOLT {:.2f}"}
      curr:
        default: 0.5
        getter: {q: "CURR?", r: "RANDOM(0, 1, 1)"}
        specs: {type: float}
resources:
  GPIB::6::INSTR: {device: psu}
)Y");
    const bus_addr psu = at(6);
    const std::regex answer(R"((\d+\.\d\d);(\d+\.\d), (\d+\.\d)\n)");
    for (const char* volt : {"1.50", "2.25"}) {
        SCOPED_TRACE(volt);
        if (std::string(volt) != "1.50") write(psu, std::string("VOLT ") + volt);
        const std::string s = query(psu, "VOLT?");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(s, m, answer)) << s;
        EXPECT_EQ(m[1].str(), volt);
        for (int i = 2; i <= 3; ++i) {
            const double v = std::atof(m[i].str().c_str());
            EXPECT_GE(v, 10.0);
            EXPECT_LE(v, 20.0);
        }
    }
    EXPECT_NE(query(psu, "VOLT?"), query(psu, "VOLT?")) << "fresh values at each query";
    write(psu, "CURR?");
    EXPECT_EQ(read(psu).data, "CE\n");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("properties.curr.getter.r: malformed RANDOM"), std::string::npos) << notices[0];
}

TEST_F(file_bench, termination_follows_eom_unless_gpib_says_otherwise) {
    load_text(R"Y(spec: "1.1"
devices:
  crlf:
    eom: {GPIB INSTR: {q: "\r\n", r: "\r\n"}}
    dialogues:
      - {q: "A?", r: "a"}
  noend:
    eom: {GPIB INSTR: {q: "\n", r: "\n"}}
    gpib: {end_out: false, end_in: false, eos_in: "#"}
    dialogues:
      - {q: "A?", r: "a"}
resources:
  GPIB0::1::INSTR: {device: crlf}
  GPIB0::2::INSTR: {device: noend}
)Y");
    // END alone completes a message; the CR LF suffix is stripped when there.
    int32_t n = 2;
    c->send(at(1), "A?", n, nullptr, term_out().set_end(true), ti1);
    reply r = read(at(1));
    EXPECT_EQ(r.data, "a\r\n");
    EXPECT_EQ(r.term, 'E');
    write(at(1), "A?", "\r\n");
    EXPECT_EQ(read(at(1)).data, "a\r\n");
    // Here only '#' ends a message, and responses carry no END: the read
    // ends on its EOS character.
    term_in lf;
    lf.cEos = 1;
    lf.chEos[0] = '\n';
    write(at(2), "A?", "#");
    r = read(at(2), ti1, lf);
    EXPECT_EQ(r.data, "a\n");
    EXPECT_NE(r.term, 'E');
    n = 2;
    c->send(at(2), "A?", n, nullptr, term_out().set_end(true), ti1);  // END: not complete
    EXPECT_EQ(b.file_device("GPIB0::2::INSTR")->command_errors(), 0);
    write(at(2), "", "#");
    EXPECT_EQ(read(at(2), ti1, lf).data, "a\n");
}

TEST_F(file_bench, secondary_addresses_reach_separate_talk_only_sensors) {
    load(example("secondary.yaml"));
    const std::regex reading(R"(-(29|30)\.\d{3} dBm\r\n)");
    const reply a = read(at(7, 1));
    const reply b2 = read(at(7, 2));
    EXPECT_EQ(a.eErr, 0);
    EXPECT_TRUE(std::regex_match(a.data, reading)) << a.data;
    EXPECT_TRUE(std::regex_match(b2.data, reading)) << b2.data;
    EXPECT_NE(a.data, b2.data);  // seeded apart
    // Each has its own state; a query still comes before the bare reading.
    write(at(7, 2), "OFFS 1.5", "\r\n");
    EXPECT_EQ(query(at(7, 2), "OFFS?", "\r\n"), "1.50\r\n");
    write(at(7, 1), "OFFS?", "\r\n");
    EXPECT_EQ(read(at(7, 1)).data, "0.00\r\n");
    EXPECT_EQ(b.file_device("GPIB0::7::1::INSTR")->query_errors(), 0);
    // The primary alone reaches neither.
    EXPECT_EQ(b.bus().node(sim_addr(7)), nullptr);
}

}  // namespace
