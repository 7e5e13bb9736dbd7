"""The gpibctl module on a simulated lab bench: every operation checked
against the bus state, errors, time limits, addresses and the GIL."""

import threading
import time

import pytest

import gpibctl

DMM, GENERIC, LOOPBACK, SILENT, NOBODY = 9, 12, 13, 5, 20
IDN = b"GUSIM,MESSAGE INSTRUMENT,0,1.0"


def silent_of(bench):
    """A second handle on a silent device at 6, for tests that need its
    state (the lab set's own silent device has no handle)."""
    return bench.add_silent(6)


# ---- data: send, receive, termination -------------------------------------


def test_query_and_termination_reasons(ctl):
    cases = [
        # (name, receive keywords, expected data, expected term)
        ("END", {}, IDN + b"\n", "E"),
        ("EOS without END", {"end": False, "eos": b","}, b"GUSIM,", "e"),
        ("count reached", {"count": 5}, b"GUSIM", " "),
    ]
    for name, kw, data, term in cases:
        ctl.send(GENERIC, b"*IDN?\n")
        got = ctl.receive(GENERIC, with_term=True, **kw)
        assert got == (data, term), name
        ctl.clear([GENERIC])


def test_send_returns_the_count_and_end_reaches_the_device(bench, ctl):
    s = silent_of(bench)
    assert ctl.send(6, b"abc") == 3
    assert ctl.send(6, bytearray(b"de"), end=False) == 2
    assert ctl.send(6, [0x66]) == 1
    assert s.heard == b"abcdef"
    assert s.ends == [2, 5]


def test_write_and_read_to_addressed_parties(bench, ctl):
    s = silent_of(bench)
    ctl.address_listeners([6])
    assert ctl.write(b"xyz", end=True) == 3
    assert s.heard == b"xyz" and s.ends == [2]
    ctl.send(GENERIC, b"*IDN?\n")
    ctl.address_talker(GENERIC)
    assert bench.node(GENERIC)["talk"]
    assert ctl.read(None, 100) == IDN + b"\n"


def test_data_of_every_size_round_trips_through_the_loopback(ctl):
    for n in (1, 511, 512, 513, 4096, 100000):
        data = bytes((i * 7 + 3) & 0xFF for i in range(n))
        ctl.send(LOOPBACK, b"RECEIVE\n")
        ctl.send(LOOPBACK, data)
        ctl.send(LOOPBACK, b"SEND\n")
        assert ctl.receive(LOOPBACK, n + 10) == data, n


def test_text_is_refused_as_data(ctl):
    with pytest.raises(TypeError):
        ctl.send(GENERIC, "*IDN?\n")


# ---- bus management and device operations against the bus state ----------


def test_bus_management_sets_the_bus_state(bench, ctl):
    ctl.ren(False)
    assert not bench.ren and not ctl.lines() & 0x40
    ctl.ren(True)
    assert bench.ren and ctl.lines() & 0x40
    ctl.take_control(True)
    assert bench.atn and ctl.lines() & 0x01
    ctl.go_to_standby()
    assert not bench.atn and not ctl.lines() & 0x01
    ctl.pass_control(GENERIC)
    assert not bench.cic
    with pytest.raises(gpibctl.Error) as e:
        ctl.cmd(b"\x3f")
    assert (e.value.text, e.value.number) == ("bus error no", 1)
    ctl.ifc(0.001)
    assert bench.cic and bench.atn


def test_device_operations_reach_the_device(bench, ctl):
    s = silent_of(bench)
    cases = [
        # (name, operation, what the silent device shows afterwards)
        ("remote", lambda: ctl.remote([6]), lambda: s.remote and not s.lockout),
        ("local", lambda: ctl.local([6]), lambda: not s.remote),
        ("lockout", lambda: ctl.lockout([6]), lambda: s.remote and s.lockout),
        ("trigger", lambda: ctl.trigger([6]), lambda: s.triggers == 1),
        ("selected clear", lambda: ctl.clear([6]), lambda: s.clears == 1),
        ("universal clear", lambda: ctl.clear(), lambda: s.clears == 2),
        ("reset", lambda: ctl.reset_sys([6]), lambda: s.clears == 3 and s.heard.endswith(b"*RST\n")),
    ]
    for name, op, shows in cases:
        op()
        assert shows(), name


def test_command_bytes_go_out_with_atn(bench, ctl):
    bench.clear_log()
    assert ctl.cmd(b"\x3f\x25") == 2  # UNL, listen address 5
    assert bench.commands() == b"\x3f\x25"
    assert bench.node(SILENT)["listen"] and not bench.node(DMM)["listen"]


def test_parallel_poll(bench, ctl):
    s = silent_of(bench)
    s.ist = True
    ctl.ppc(6, 3, True)
    assert ctl.ppoll() & 0x08
    ctl.ppd([6])
    assert not ctl.ppoll() & 0x08
    ctl.ppc(6, 3, True)
    ctl.ppu()
    assert not ctl.ppoll() & 0x08
    ctl.local_ppc(0x60 | 0x08 | 2)  # the interface's own response: line 2, sense 1
    ctl.set_ist(True)
    assert ctl.ppoll() & 0x04
    ctl.set_ist(False)
    assert not ctl.ppoll() & 0x04


def test_service_request_wait_poll_and_search(bench, ctl):
    ctl.send(DMM, b"S0M4XQ0XQ1X\n")
    ctl.wait(0x100, 10.0)
    assert bench.srq
    assert ctl.find_rqs([GENERIC, SILENT, DMM]) == (DMM, 0x41)
    assert not bench.srq
    assert ctl.find_rqs([GENERIC, DMM]) == (None, 0)
    stbs = ctl.spoll_all([GENERIC, DMM])
    assert len(stbs) == 2 and not stbs[1] & 0x40
    # The next reading asks again.
    ctl.wait(0x100, 10.0)
    assert ctl.spoll(DMM) == 0x41


def test_wait_and_request_19_on_the_latched_end_event(ctl):
    ctl.send(GENERIC, b"*IDN?\n")
    ctl.receive(GENERIC)
    ctl.wait(0x040, 0)  # a read ended on END
    ctl.request_19()
    with pytest.raises(gpibctl.Error) as e:
        ctl.wait(0x040, 0)
    assert e.value.number == 6
    ctl.wait(0x040, 0, tolerate=True)


def test_find_listeners_with_and_without_secondary_addresses(bench, ctl):
    bench.add_generic((14, 2))
    assert ctl.find_listeners() == [SILENT, DMM, GENERIC, LOOPBACK, (14, 2)]
    assert ctl.find_listeners([14, 9, NOBODY]) == [(14, 2), DMM]
    ctl.send((14, 2), b"*IDN?\n")
    assert ctl.receive((14, 2)) == IDN + b"\n"
    assert ctl.settle_lines() & 0x02 == 0


def test_interface_description_and_trace(ctl, capfd):
    assert ctl.arch[2] == ctl.line_caps() == 0xFF
    assert ctl.own == 0 and ctl.iface.startswith("k:pytest")
    ctl.trace = True
    assert ctl.trace
    ctl.cmd(b"\x3f\x5f")
    ctl.trace = False
    ctl.cmd(b"\x3f\x5f")
    err = capfd.readouterr().err
    assert err.count("cmd 2 1 10:0 3f5f") == 1


# ---- time limits and addresses ---------------------------------------------


def test_time_limits_are_seconds(bench, ctl):
    for seconds, ns in ((1.5, 1500000000), (0, 0), (0.000000001, 1), (2, 2000000000)):
        t0 = bench.now
        ctl.wait(0, seconds, tolerate=True)
        assert bench.now - t0 == ns, seconds
    t0 = bench.now
    with pytest.raises(gpibctl.Error):
        ctl.receive(SILENT, timeout=0.25)
    assert bench.now - t0 >= 250000000


def test_bad_arguments_raise_before_anything_is_sent(bench, ctl):
    bench.clear_log()
    cases = [
        ("primary over 30", lambda: ctl.send(31, b"x"), ValueError),
        ("secondary over 30", lambda: ctl.send((9, 31), b"x"), ValueError),
        ("negative address", lambda: ctl.spoll(-1), ValueError),
        ("not an address", lambda: ctl.spoll("9"), TypeError),
        ("negative time", lambda: ctl.wait(0, -1.0), ValueError),
        ("not a number", lambda: ctl.wait(0, float("nan")), ValueError),
        ("four EOS characters", lambda: ctl.receive(9, eos=b"abcd"), ValueError),
        ("negative count", lambda: ctl.receive(9, count=-1), ValueError),
        ("parallel-poll line", lambda: ctl.ppc(9, 8, True), ValueError),
    ]
    for name, op, exc in cases:
        with pytest.raises(exc):
            op()
    assert bench.commands() == b""


# ---- errors ------------------------------------------------------------------


def test_failures_raise_error_with_the_status_line(bench, ctl):
    cases = [
        # (name, operation, text, number, class, meaning)
        ("read times out", lambda: ctl.receive(SILENT, timeout=0.1), "bus error no", 6,
         gpibctl.Timeout, "time limit expired"),
        ("nobody listens", lambda: ctl.send(NOBODY, b"x"), "bus error no", 2,
         gpibctl.NoListener, "no listener on the bus"),
        ("poll of nobody", lambda: ctl.spoll(NOBODY, timeout=0.1), "bus error no", 6,
         gpibctl.Timeout, "time limit expired"),
        ("wait times out", lambda: ctl.wait(0x100, 0.1), "bus error no", 6,
         gpibctl.Timeout, "time limit expired"),
    ]
    for name, op, text, number, cls, meaning in cases:
        with pytest.raises(gpibctl.Error) as e:
            op()
        err = e.value
        assert type(err) is cls, name
        assert (err.kind, err.text, err.number) == (gpibctl.FAIL, text, number), name
        assert err.meaning == meaning, name
        assert str(err) == "stat=fail (%s) %d: %s" % (text, number, meaning), name
        assert ctl.bus_err == number and ctl.status == (gpibctl.FAIL, text, number), name
        # A failure is the call's own: the next call starts afresh.
        ctl.ren(True)


def test_error_kinds_a_script_catches(bench, ctl):
    # A time-out is also Python's own TimeoutError; the others are apart.
    with pytest.raises(TimeoutError):
        ctl.receive(SILENT, timeout=0.1)
    assert issubclass(gpibctl.Timeout, gpibctl.Error)
    assert not issubclass(gpibctl.NoListener, TimeoutError)
    with pytest.raises(gpibctl.NoListener):
        ctl.send(NOBODY, b"x")
    # A refusal of the library's own check: nothing reaches the bus.
    with pytest.raises(gpibctl.BadArgument) as e:
        ctl.clear([(pa, 1) for pa in range(1, 21)])
    assert (e.value.text, e.value.number) == ("gu_c", 902)
    assert str(e.value).endswith(": bad argument: too many addresses for one command")
    # Failures of other kinds stay plain gpibctl.Error.
    no_lines = gpibctl.sim.Bench(lines=0, lab=True)
    no_lines.serve("pytest-kinds")
    with gpibctl.Controller("k:pytest-kinds") as c:
        c.open(sc=False, addr=0)
        with pytest.raises(gpibctl.Error) as e:
            c.ren(True)
        assert type(e.value) is gpibctl.Error
        assert str(e.value) == "stat=fail (bus error no) 5: the controller is not system controller"
    no_lines.withdraw()


def test_partial_results_travel_with_the_error(ctl):
    ctl.send(LOOPBACK, b"RECEIVE\n")
    ctl.send(LOOPBACK, b"0123456789")
    ctl.send(LOOPBACK, b"SEND\n")
    # A read that END does not end runs into its time limit with what it got.
    with pytest.raises(gpibctl.Error) as e:
        ctl.receive(LOOPBACK, 100, timeout=0.1, end=False)
    assert e.value.number == 6 and e.value.data == b"0123456789"
    with pytest.raises(gpibctl.Error) as e:
        ctl.send(NOBODY, b"abc")
    assert e.value.data == 0


def test_driver_and_library_refusals():
    no_lines = gpibctl.sim.Bench(lines=0, lab=True)
    no_lines.serve("pytest-nolines")
    with gpibctl.Controller("k:pytest-nolines") as c:
        c.open(sc=False, addr=0)
        with pytest.raises(gpibctl.Error) as e:
            c.ren(True)
        assert (e.value.text, e.value.number) == ("bus error no", 5)
        with pytest.raises(gpibctl.Error) as e:
            c.find_listeners([9])
        assert (e.value.text, e.value.number) == ("error no", 14)
    no_lines.withdraw()


def test_a_broken_channel_is_bad_for_good(bench, ctl):
    bench.fail_call(1, 0)
    with pytest.raises(gpibctl.Error) as e:
        ctl.ren(True)
    assert e.value.kind == gpibctl.BAD and str(e.value).startswith("stat=bad (gu_c) ")
    with pytest.raises(gpibctl.Error) as e:
        ctl.ren(True)
    assert e.value.kind == gpibctl.BAD
    assert ctl.status[0] == gpibctl.BAD


def test_open_failure_and_closed_controller(bench):
    with pytest.raises(gpibctl.Error) as e:
        gpibctl.Controller("k:pytest-nothing-here")
    assert str(e.value) == ("can't open k:pytest-nothing-here stat=fail (gu_c) 821: "
                            "no such interface: k:pytest-nothing-here")
    with pytest.raises(gpibctl.Error) as e:
        gpibctl.Controller("x:nothing")
    with gpibctl.Controller(bench.iface) as c:
        c.open()
        assert not c.closed
    assert c.closed
    with pytest.raises(ValueError):
        c.ren(True)
    c.close()  # a second close does nothing


# ---- the GIL -----------------------------------------------------------------


def test_the_gil_is_released_while_a_request_waits_in_the_driver(bench, ctl):
    ctl.send(GENERIC, b"*IDN?\n")
    got = {}

    def reader():
        got["data"] = ctl.receive(GENERIC)

    bench.hold(5.0)
    t = threading.Thread(target=reader)
    t.start()
    # This thread runs Python while the reader sits in the driver, so it
    # sees the held call; with the GIL kept, it would only run again once
    # the hold had run out and the call was gone.
    deadline = time.monotonic() + 5.0
    while bench.waiting == 0 and time.monotonic() < deadline:
        time.sleep(0.001)
    seen = bench.waiting
    bench.release()
    t.join(10.0)
    assert seen == 1
    assert not t.is_alive() and got["data"] == IDN + b"\n"


def test_controllers_in_threads_do_not_interleave_on_one_bus(bench):
    # Each send is an addressing and a write; were two threads' requests to
    # interleave, one thread's data would reach another's device.
    addrs = [6, 7, 8, 10]
    devs = [bench.add_silent(a) for a in addrs]
    errors = []

    def worker(addr):
        try:
            # Not closed: the close request would close the interface for all.
            c = gpibctl.Controller(bench.iface)
            for i in range(50):
                c.send(addr, b"%02d:%03d;" % (addr, i))
        except gpibctl.Error as e:
            errors.append(str(e))

    with gpibctl.Controller(bench.iface) as c:
        c.open()
        c.ifc()
        threads = [threading.Thread(target=worker, args=(a,)) for a in addrs]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30.0)
    assert errors == [] and not any(t.is_alive() for t in threads)
    for a, d in zip(addrs, devs):
        assert d.heard == b"".join(b"%02d:%03d;" % (a, i) for i in range(50)), a


# ---- a bench from an instrument file -----------------------------------------

METER = """spec: "1.1"
devices:
  meter:
    eom: {GPIB INSTR: {q: "\\n", r: "\\n"}}
    dialogues:
      - {q: "*IDN?", r: "GUSIM,FILE METER,0,1.0"}
      - {q: "READ?", r: "{RANDOM(1, 2, 1):.3f}"}
resources:
  GPIB0::4::INSTR: {device: meter}
  ASRL1::INSTR: {device: meter}
"""


def test_a_bench_built_from_an_instrument_file_records_its_bus(tmp_path):
    f = tmp_path / "meter.yaml"
    f.write_text(METER)
    b = gpibctl.sim.Bench.from_file(str(f))
    assert len(b.notices) == 1 and "ASRL1::INSTR" in b.notices[0] and "skipped" in b.notices[0]
    vcd = tmp_path / "bus.vcd"
    b.record_vcd(str(vcd))
    b.serve("pyfilebench")
    try:
        c = gpibctl.Controller("k:pyfilebench")
        c.open(sc=True, addr=0)
        c.send(4, b"*IDN?\n")
        assert c.receive(4) == b"GUSIM,FILE METER,0,1.0\n"
        c.send(4, b"READ?\n")
        assert 1.0 <= float(c.receive(4)) <= 2.0
        c.close()
    finally:
        b.withdraw()
    text = vcd.read_text()
    assert text.startswith("$version") and "$var wire 1 * DAV $end" in text
    # One DAV assertion per byte: at least the two queries and their answers.
    assert text.count("\n0*\n") >= len(b"*IDN?\nGUSIM,FILE METER,0,1.0\nREAD?\n1.000\n")

    bad = tmp_path / "bad.yaml"
    bad.write_text('spec: "1.1"\ndevices:\n  d:\n    eom: {}\n   x: 1\n')
    with pytest.raises(ValueError, match=r"bad\.yaml:5:4: YAML syntax: end of map not found"):
        gpibctl.sim.Bench.from_file(str(bad))
    with pytest.raises(ValueError, match="can't write the bus trace"):
        gpibctl.sim.Bench().record_vcd(str(tmp_path / "no" / "dir.vcd"))
