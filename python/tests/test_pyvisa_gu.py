"""The PyVISA backend through pyvisa.ResourceManager('k:lab@gu'), and the
INTFC operations on a lab bench of the test's own, checked against its bus."""

import re
import warnings

import pytest

try:
    import pyvisa
    from pyvisa import constants
    from pyvisa.constants import EventMechanism, EventType, StatusCode
except ImportError:
    pytest.exit("SKIPPED: the PyVISA backend tests: no PyVISA (install python3-pyvisa)", returncode=77)

import gpibctl

LAB_DEVICES = ("GPIB0::5::INSTR", "GPIB0::9::INSTR", "GPIB0::12::INSTR", "GPIB0::13::INSTR")
IDN = "GUSIM,MESSAGE INSTRUMENT,0,1.0"


@pytest.fixture
def rm():
    m = pyvisa.ResourceManager("k:lab@gu")
    yield m
    m.close()


def open_instr(rm, name, **kw):
    r = rm.open_resource(name, **kw)
    r.clear()
    return r


def visa_error(call):
    with pytest.raises(pyvisa.VisaIOError) as e:
        call()
    return e.value.error_code


# ---- INSTR on the built-in lab bench ---------------------------------------


def test_the_backend_is_found_by_its_name():
    assert pyvisa.highlevel.get_wrapper_class("gu").__name__ == "GuVisaLibrary"
    m = pyvisa.ResourceManager("@gu")  # board 0 defaults to k:lab
    assert m.visalib.boards[0].iface == "k:lab"
    m.close()


def test_an_interface_that_does_not_open_fails_at_once_naming_it():
    for spec, named in (("k:nope@gu", "k:nope"), ("k:lab,k:pytest-none@gu", "k:pytest-none")):
        with pytest.raises(gpibctl.Error) as e:
            pyvisa.ResourceManager(spec)
        assert "can't open %s " % named in str(e.value), spec
        assert str(e.value).endswith("no such interface: %s" % named), spec


def test_idn_of_the_generic_instrument(rm):
    r = open_instr(rm, "GPIB0::12::INSTR", read_termination="\n")
    assert r.query("*IDN?") == IDN
    r.close()


def test_multimeter_reading(rm):
    dmm = open_instr(rm, "GPIB0::9::INSTR", read_termination="\r\n", write_termination="\n")
    reading = dmm.query("F0R7Z0P0Q0X")
    assert re.fullmatch(r"NVDC[+-]\d\.\d{6}E[+-]\d\d", reading), reading
    assert 1.4 < float(reading[4:]) < 1.6


def test_wait_for_srq_of_the_multimeter(rm):
    dmm = open_instr(rm, "GPIB0::9::INSTR", read_termination="\r\n", write_termination="\n")
    dmm.write("F0R7Z0P0S0M4XQ0X")
    dmm.write("Q1X")  # service request when a reading is ready
    dmm.wait_for_srq(timeout=10000)
    # The poll that found the request answered it: the next one finds none.
    assert not dmm.read_stb() & 0x40
    assert dmm.read().startswith("NVDC")


def test_wait_on_event_queue_and_time_out(rm):
    dmm = open_instr(rm, "GPIB0::9::INSTR", write_termination="\n")
    silent = open_instr(rm, "GPIB0::5::INSTR")
    assert visa_error(lambda: dmm.wait_on_event(EventType.service_request, 100)) == StatusCode.error_not_enabled
    silent.enable_event(EventType.service_request, EventMechanism.queue)
    # The silent device never asks: the wait runs out.
    assert visa_error(lambda: silent.wait_on_event(EventType.service_request, 200)) == StatusCode.error_timeout
    r = silent.wait_on_event(EventType.service_request, 200, capture_timeout=True)
    assert r.timed_out
    # The multimeter's request is queued for it, not for the silent device.
    dmm.enable_event(EventType.service_request, EventMechanism.queue)
    dmm.write("S0M4XQ0XQ1X")
    got = dmm.wait_on_event(EventType.service_request, 10000)
    assert not got.timed_out and got.event.event_type == EventType.service_request
    assert dmm.read_stb() & 0x41 == 0x41
    assert visa_error(lambda: silent.wait_on_event(EventType.service_request, 0)) == StatusCode.error_timeout
    dmm.write("Q0X")
    dmm.disable_event(EventType.service_request, EventMechanism.queue)
    assert visa_error(
        lambda: dmm.enable_event(EventType.service_request, EventMechanism.handler)
    ) == StatusCode.error_nonsupported_mechanism
    assert visa_error(lambda: dmm.enable_event(EventType.clear, EventMechanism.queue)) == StatusCode.error_invalid_event


def test_list_resources_finds_the_bench(rm):
    assert rm.list_resources() == LAB_DEVICES
    assert rm.list_resources("?*INTFC") == ("GPIB0::INTFC",)


def test_loopback_of_1_to_100000_bytes(rm):
    lb = open_instr(rm, "GPIB0::13::INSTR")
    for n in (1, 2, 511, 512, 513, 20480, 20481, 65536, 100000):
        data = bytes((i * 31 + n) & 0xFF for i in range(n))
        lb.write_raw(b"RECEIVE\n")
        lb.write_raw(data)
        lb.write_raw(b"SEND\n")
        assert lb.read_raw() == data, n


def test_a_1_mib_binary_block(rm):
    gen = open_instr(rm, "GPIB0::12::INSTR", write_termination="\n")
    n = 1 << 20
    values = gen.query_binary_values("BLOCK? %d" % n, datatype="B", container=bytes)
    assert len(values) == n and values == bytes(i & 0xFF for i in range(n))


def test_status_codes_of_failures(rm):
    silent = open_instr(rm, "GPIB0::5::INSTR")
    silent.timeout = 100
    nobody = rm.open_resource("GPIB0::20::INSTR")
    intfc = rm.open_resource("GPIB0::INTFC")
    cases = [
        ("the silent device's read", silent.read, StatusCode.error_timeout),
        ("nobody listens", lambda: nobody.write("x"), StatusCode.error_no_listeners),
        ("unsupported on INSTR", lambda: silent.visalib.gpib_send_ifc(silent.session),
         StatusCode.error_nonsupported_operation),
        ("no locks", silent.lock_excl, StatusCode.error_nonsupported_operation),
        ("REN by address on INTFC",
         lambda: intfc.control_ren(constants.RENLineOperation.address_gtl),
         StatusCode.error_nonsupported_operation),
        ("unknown attribute", lambda: silent.get_visa_attribute(constants.VI_ATTR_TRIG_ID),
         StatusCode.error_nonsupported_attribute),
        ("read-only attribute", lambda: silent.set_visa_attribute(constants.VI_ATTR_GPIB_PRIMARY_ADDR, 3),
         StatusCode.error_attribute_read_only),
    ]
    for name, call, code in cases:
        assert visa_error(call) == code, name
    assert visa_error(lambda: rm.open_resource("GPIB3::9::INSTR")) == StatusCode.error_resource_not_found


def test_attributes(rm):
    dmm = open_instr(rm, "GPIB0::9::INSTR")
    dmm.timeout = 1500
    assert dmm.timeout == 1500 and dmm.get_visa_attribute(constants.VI_ATTR_TMO_VALUE) == 1500
    dmm.timeout = None
    assert dmm.timeout == float("inf")
    dmm.read_termination = "\r\n"
    assert dmm.get_visa_attribute(constants.VI_ATTR_TERMCHAR) == ord("\n")
    assert dmm.get_visa_attribute(constants.VI_ATTR_TERMCHAR_EN)
    dmm.send_end = False
    assert not dmm.send_end
    assert (dmm.primary_address, dmm.secondary_address) == (9, constants.VI_NO_SEC_ADDR)
    assert dmm.interface_number == 0
    assert dmm.resource_class == "INSTR" and dmm.resource_name == "GPIB0::9::INSTR"
    assert dmm.remote_enabled == constants.LineState.asserted


def test_termination_character_ends_a_read(rm):
    gen = open_instr(rm, "GPIB0::12::INSTR", write_termination="\n")
    gen.write("*IDN?")
    gen.set_visa_attribute(constants.VI_ATTR_TERMCHAR, ord(","))
    gen.set_visa_attribute(constants.VI_ATTR_TERMCHAR_EN, True)
    data, status = gen.visalib.read(gen.session, 100)
    assert (data, status) == (b"GUSIM,", StatusCode.success_termination_character_read)
    gen.set_visa_attribute(constants.VI_ATTR_TERMCHAR_EN, False)
    with gen.ignore_warning(StatusCode.success_max_count_read):
        data, status = gen.visalib.read(gen.session, 5)
    assert (data, status) == (b"MESSA", StatusCode.success_max_count_read)


# ---- INTFC and INSTR operations against a bench's bus state -----------------


@pytest.fixture
def bench_rm(bench):
    m = pyvisa.ResourceManager("%s@gu" % bench.iface)
    yield m
    m.close()


def test_intfc_operations_on_the_bus(bench, bench_rm):
    intfc = bench_rm.open_resource("GPIB0::INTFC")
    assert intfc.is_system_controller and intfc.is_controller_in_charge
    intfc.send_ifc()
    assert bench.cic and bench.atn
    intfc.control_atn(constants.ATNLineOperation.deassert)
    assert not bench.atn and intfc.atn_state == constants.LineState.unasserted
    intfc.control_atn(constants.ATNLineOperation.asrt)
    assert bench.atn and intfc.atn_state == constants.LineState.asserted
    intfc.control_ren(constants.RENLineOperation.deassert)
    assert not bench.ren and intfc.remote_enabled == constants.LineState.unasserted
    intfc.control_ren(constants.RENLineOperation.asrt)
    assert bench.ren
    bench.clear_log()
    assert intfc.send_command(b"\x3f\x25")[0] == 2  # UNL, listen address 5
    assert bench.commands() == b"\x3f\x25" and bench.node(5)["listen"]
    intfc.pass_control(12, constants.VI_NO_SEC_ADDR)
    assert not bench.cic and not intfc.is_controller_in_charge
    assert visa_error(lambda: intfc.send_command(b"\x3f")) == StatusCode.error_not_cic
    intfc.send_ifc()
    assert bench.cic


def test_intfc_group_trigger_and_data(bench, bench_rm):
    devs = [bench.add_silent(a) for a in (6, 7)]
    intfc = bench_rm.open_resource("GPIB0::INTFC")
    instrs = [bench_rm.open_resource("GPIB0::%d::INSTR" % a) for a in (6, 7)]
    intfc.group_execute_trigger(*instrs)
    assert [d.triggers for d in devs] == [1, 1]
    # Data from the interface goes to the listeners the trigger addressed.
    intfc.write_raw(b"both")
    assert [d.heard for d in devs] == [b"both", b"both"]
    assert intfc.address_state == constants.AddressState.talker


def test_instr_remote_local_and_trigger(bench, bench_rm):
    dev = bench.add_silent(6)
    r = bench_rm.open_resource("GPIB0::6::INSTR")
    r.control_ren(constants.RENLineOperation.asrt_address)
    assert dev.remote and not dev.lockout
    r.control_ren(constants.RENLineOperation.asrt_address_llo)
    assert dev.lockout
    r.control_ren(constants.RENLineOperation.address_gtl)
    assert not dev.remote
    r.assert_trigger()
    r.clear()
    assert (dev.triggers, dev.clears) == (1, 1)
    r.write("hi")
    assert dev.heard == b"hi\r\n" and dev.ends == [3]


def test_secondary_addresses_and_the_queue_per_device(bench, bench_rm):
    bench.add_generic((14, 2))
    dev = bench.add_silent((15, 0))
    assert bench_rm.list_resources() == LAB_DEVICES + ("GPIB0::14::2::INSTR", "GPIB0::15::0::INSTR")
    g = bench_rm.open_resource("GPIB0::14::2::INSTR", read_termination="\n")
    assert g.secondary_address == 2 and g.query("*IDN?") == IDN
    # Secondary 0 is kept where the device listens only there.
    s = bench_rm.open_resource("GPIB0::15::0::INSTR")
    assert s.secondary_address == 0
    s.enable_event(EventType.service_request, EventMechanism.queue)
    dev.request_service(0x04)
    assert s.wait_on_event(EventType.service_request, 1000).event.event_type == EventType.service_request
    assert s.read_stb() == 0x44
    assert not bench.srq


def test_a_request_from_a_device_nobody_opened_ends_in_a_time_out(bench, bench_rm):
    dev = bench.add_silent(6)
    dmm = bench_rm.open_resource("GPIB0::9::INSTR")
    dmm.enable_event(EventType.service_request, EventMechanism.queue)
    dev.request_service(0x01)
    t0 = bench.now
    assert visa_error(lambda: dmm.wait_on_event(EventType.service_request, 300)) == StatusCode.error_timeout
    # The wait spent its time on the bus, not in a loop that went nowhere.
    assert bench.now - t0 >= 250000000


def test_pyvisa_warns_of_nothing_on_a_plain_query(rm):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = open_instr(rm, "GPIB0::12::INSTR", read_termination="\n")
        assert r.query("*IDN?") == IDN


# ---- instrument files, opened as pyvisa-sim users open theirs ----------------

THERMO = """spec: "1.1"
devices:
  thermo:
    eom:
      GPIB INSTR:
        q: "\\n"
        r: "\\n"
    error: ERROR
    dialogues:
      - q: "*IDN?"
        r: "GUSIM,THERMO,0,1.0"
    properties:
      temp:
        default: 21.5
        getter: {q: "TEMP?", r: "{:.1f}"}
        setter: {q: "TEMP {:.1f}"}
resources:
  GPIB0::7::INSTR:
    device: thermo
"""


def test_an_instrument_file_opens_as_a_resource_manager(tmp_path):
    f = tmp_path / "thermo.yaml"
    f.write_text(THERMO)
    rm = pyvisa.ResourceManager(str(f) + "@gu")
    try:
        assert rm.list_resources() == ("GPIB0::7::INSTR",)
        t = rm.open_resource("GPIB0::7::INSTR", read_termination="\n", write_termination="\n")
        assert t.query("*IDN?") == "GUSIM,THERMO,0,1.0"
        t.write("TEMP 30.5")
        assert t.query("TEMP?") == "30.5"
        # PyVISA's own write termination, CR LF, is not this file's LF: the
        # query arrives as "*IDN?\r" and gets the error response.
        d = rm.open_resource("GPIB0::7::INSTR", read_termination="\n")
        assert d.write_termination == "\r\n"
        assert d.query("*IDN?") == "ERROR"
    finally:
        rm.close()


def test_a_bad_instrument_file_fails_at_once_saying_where(tmp_path):
    bad = tmp_path / "bad.yaml"
    bad.write_text('spec: "1.1"\ndevices:\n  d:\n\teom: {}\n')
    with pytest.raises(ValueError, match=r"bad\.yaml:4:\d+: YAML syntax: .*a tab in the indentation of line 4"):
        pyvisa.ResourceManager(str(bad) + "@gu")
    with pytest.raises(ValueError, match=r"none\.yaml: no such instrument file"):
        pyvisa.ResourceManager(str(tmp_path / "none.yaml") + "@gu")
