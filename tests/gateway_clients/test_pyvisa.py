"""pyvisa-py, a VISA client nobody here wrote, against gpib-gateway on the lab bench."""
import random
import re
import threading
import time

import pytest

pyvisa = pytest.importorskip("pyvisa", reason="PyVISA is not installed (Debian: python3-pyvisa)")
pytest.importorskip("pyvisa_py", reason="pyvisa-py is not installed (Debian: python3-pyvisa-py)")
rpc = pytest.importorskip("pyvisa_py.protocols.rpc")
from pyvisa import constants  # noqa: E402
from pyvisa.errors import VisaIOError  # noqa: E402

from conftest import finish_gateway, run_gateway  # noqa: E402

IDN = "GUSIM,MESSAGE INSTRUMENT,0,1.0"
READING = re.compile(r"^NVDC[+-]\d\.\d{6}E[+-]\d\d$")
# The served bench keeps wall time: a time limit lasts as long as it says.
# The margins cover the network and a loaded machine.
SLACK = 2.0


def resource(board_addr):
    return "TCPIP0::127.0.0.1::%s::INSTR" % board_addr


@pytest.fixture
def rm(lab_gateway, monkeypatch):
    # pyvisa-py asks the portmapper on port 111, a module constant.
    monkeypatch.setattr(rpc, "PMAP_PORT", lab_gateway.portmap)
    manager = pyvisa.ResourceManager("@py")
    yield manager
    manager.close()


@pytest.fixture
def own_rm(monkeypatch):
    """A resource manager on a gateway of the test's own: what the test does
    to the bus cannot reach the other tests."""
    gw = run_gateway(["--listen", "127.0.0.1", "--portmap-port", "any", "--board", "0=k:lab"])
    monkeypatch.setattr(rpc, "PMAP_PORT", gw.portmap)
    manager = pyvisa.ResourceManager("@py")
    yield manager
    manager.close()
    finish_gateway(gw)


def open_dev(rm, name, timeout_ms=2000):
    inst = rm.open_resource(resource(name))
    inst.timeout = timeout_ms
    inst.read_termination = None
    inst.write_termination = "\n"
    return inst


def expect_timeout(call, limit_s):
    t0 = time.monotonic()
    with pytest.raises(VisaIOError) as err:
        call()
    assert err.value.error_code == constants.StatusCode.error_timeout
    assert time.monotonic() - t0 < limit_s + SLACK
    return err


def block_answer(n):
    digits = str(n)
    return b"#%d%s" % (len(digits), digits.encode()) + bytes(i & 0xFF for i in range(n)) + b"\n"


def test_identity_by_gpib_name_and_by_inst0(rm):
    for name in ("gpib0,12", "GPIB0,12", "inst0"):
        inst = open_dev(rm, name)
        assert inst.query("*IDN?") == IDN + "\n", name
        inst.close()


def test_multimeter_reading(rm):
    dmm = open_dev(rm, "gpib0,9")
    for _ in range(3):
        line = dmm.read()
        assert line.endswith("\r\n")
        assert READING.match(line[:-2]), line
        assert 1.4 < float(line[4:-2]) < 1.6, line


def test_status_byte_follows_the_instruments(rm):
    dmm = open_dev(rm, "gpib0,9")
    dmm.write("S1M0X")  # a reading every 20 ms
    dmm.read()
    assert dmm.read_stb() & 0x01 == 0, "the reading was taken, the next one is 20 ms away"
    # Meanwhile the meter measures all the time.
    expect_timeout(open_dev(rm, "gpib0,5", timeout_ms=500).read, 0.5)
    assert dmm.read_stb() & 0x01, "a new reading waits"
    gen = open_dev(rm, "gpib0,12")
    gen.write("*IDN?")
    assert gen.read_stb() == 0x10, "an answer waits"
    gen.read()
    assert gen.read_stb() == 0


def test_trigger_starts_a_reading(rm):
    dmm = open_dev(rm, "gpib0,9", timeout_ms=1000)
    dmm.write("S0M9999X")  # 200 ms per sample, then a reading every 999.9 s
    assert READING.match(dmm.read().rstrip())
    expect_timeout(dmm.read, 1.0)
    dmm.assert_trigger()
    assert READING.match(dmm.read().rstrip()), "a trigger gives a reading one measuring time later"
    dmm.write("S1M0X")


def test_clear_drops_what_waits(rm):
    gen = open_dev(rm, "gpib0,12", timeout_ms=500)
    gen.write("*IDN?")
    assert gen.read_stb() == 0x10
    gen.clear()
    assert gen.read_stb() == 0
    expect_timeout(gen.read, 0.5)
    assert gen.query("*IDN?") == IDN + "\n", "the link works after the clear"

    loop = open_dev(rm, "gpib0,13", timeout_ms=500)
    loop.write("RECEIVE")
    loop.write_raw(b"kept bytes")
    loop.write("SEND")
    assert loop.read_stb() & 0x10
    loop.clear()
    expect_timeout(loop.read_raw, 0.5)


LOOP_SIZES = [1, 2, 15, 16, 17, 1023, 1024, 1025, 4096, 65535, 65536, 65537, 99999, 100000]


@pytest.mark.parametrize("size", LOOP_SIZES)
def test_loopback_exact(rm, size):
    loop = open_dev(rm, "gpib0,13")
    rnd = random.Random(size)
    # Every byte value, LF among them; a kept message of SEND would end it early.
    data = bytes(rnd.randrange(256) for _ in range(size)).replace(b"SEND", b"SENT")
    loop.write("RECEIVE")
    loop.write_raw(data)
    # What was written last may not have ended with a terminator (pyvisa-py
    # sends a write over 1024 bytes without END); a LF here ends that message.
    loop.write_raw(b"\nSEND\n")
    got = loop.read_raw()
    assert len(got) == size + 1
    assert got == data + b"\n"
    expect_timeout(loop.read_raw, 2.0)


def test_one_mebibyte_block(rm):
    gen = open_dev(rm, "gpib0,12", timeout_ms=10000)
    n = 1 << 20
    gen.write("BLOCK? %d" % n)
    got = gen.read_raw()
    assert len(got) == len(block_answer(n))
    assert got == block_answer(n)
    values = gen.query_binary_values("BLOCK? %d" % n, datatype="B", container=bytes)
    assert values == bytes(i & 0xFF for i in range(n))


def test_lock_of_another_client_fails_at_once(rm, lab_gateway):
    holder = open_dev(rm, "gpib0,12")
    other = open_dev(rm, "gpib0,12")
    # pyvisa-py 0.5 sends its session's lock_timeout (10 s) with flags 0:
    # without the waitlock flag a held lock fails at once, so the session
    # never outlives pyvisa-py's own 5 s socket limit.
    session = rm.visalib.sessions[other.session]
    assert hasattr(session, "lock_timeout")
    assert session.lock_timeout >= 5000
    holder.lock_excl()
    t0 = time.monotonic()
    with pytest.raises(VisaIOError) as err:
        other.lock_excl()
    assert err.value.error_code == constants.StatusCode.error_resource_locked
    waited = time.monotonic() - t0
    assert waited < 1.0, "no waitlock flag: the lock fails at once"
    # Both sessions stay usable: the holder queries, the other is refused
    # the device meanwhile and has it once the holder lets go.
    assert holder.query("*IDN?") == IDN + "\n"
    with pytest.raises(VisaIOError) as err:
        other.query("*IDN?")
    holder.unlock()
    other.lock_excl()
    assert other.query("*IDN?") == IDN + "\n"
    other.unlock()
    # A lock that is never released goes with its link.
    holder.lock_excl()
    holder.close()
    other.lock_excl()
    other.unlock()


def test_read_stb_polling_sees_the_reading_in_its_time(rm):
    dmm = open_dev(rm, "gpib0,9")
    # 200 ms a sample, then a reading every 999.9 s: the trigger starts one.
    dmm.write("S0M9999Q0X")
    dmm.clear()
    dmm.read_stb()
    dmm.assert_trigger()
    t0 = time.monotonic()
    stb, polls = 0, 0
    while not stb & 0x01 and time.monotonic() - t0 < 3.0:
        stb = dmm.read_stb()
        polls += 1
    waited = time.monotonic() - t0
    assert stb & 0x01, "%d polls in %.1f s never saw the reading" % (polls, waited)
    assert 0.15 < waited < 0.2 + SLACK, "the reading takes one measuring time, 200 ms"
    assert polls > 1
    assert READING.match(dmm.read().rstrip())
    dmm.write("S1M0X")


def test_after_a_failed_read_stb_of_an_empty_address_other_devices_answer(own_rm):
    rm = own_rm
    empty = open_dev(rm, "gpib0,20", timeout_ms=500)
    with pytest.raises(VisaIOError):
        empty.read_stb()

    # One viRead each, so that a bus left addressed (the empty address's
    # status byte again and again, with no END) cannot make the read grow.
    def answer(inst, message):
        inst.write(message)
        data, _ = rm.visalib.read(inst.session, 4096)
        return bytes(data)

    gen = open_dev(rm, "gpib0,12")
    assert answer(gen, "*IDN?") == (IDN + "\n").encode()
    assert gen.read_stb() == 0
    dmm = open_dev(rm, "gpib0,9")
    assert READING.match(answer(dmm, "S1M0X").decode("ascii", "replace").rstrip())
    loop = open_dev(rm, "gpib0,13")
    assert answer(loop, "*IDN?") == b"GUSIM,LOOPBACK INSTRUMENT,0,1.0\n"


def test_silent_device_read_times_out(rm):
    for timeout_ms in (200, 3000):
        silent = open_dev(rm, "gpib0,5", timeout_ms=timeout_ms)
        silent.write("*IDN?")  # it listens
        expect_timeout(silent.read, timeout_ms / 1000.0)
        silent.close()
    assert open_dev(rm, "gpib0,12").query("*IDN?") == IDN + "\n", "the bus is free again"


@pytest.mark.parametrize("name", ["gpib0,31", "gpib7,9", "gpib0,9,99", "gpibX,9"])
def test_unknown_address_fails_to_open(rm, lab_gateway, name):
    with pytest.raises(Exception) as err:
        rm.open_resource(resource(name))
    # pyvisa-py's words for the gateway's error 3, device not accessible.
    assert "error creating link: 3" in str(err.value)
    assert name in lab_gateway.log_text()


def lock_retrying(inst, limit_s=30.0):
    """lock_excl until it is granted: pyvisa-py never asks to wait for a lock."""
    until = time.monotonic() + limit_s
    while True:
        try:
            return inst.lock_excl()
        except VisaIOError as e:
            if e.error_code != constants.StatusCode.error_resource_locked or time.monotonic() > until:
                raise
            time.sleep(0.001)


def test_eight_clients_in_parallel(rm):
    clients, queries = 8, 200
    sessions = [open_dev(rm, "gpib0,12", timeout_ms=10000) for _ in range(clients)]
    faults = []

    def run(k, inst):
        try:
            for i in range(queries):
                # One instrument for all: each query holds it, as a VISA program
                # sharing a device does, or another's query drops its answer.
                lock_retrying(inst)
                if i % 2 == 0:
                    got, want = inst.query("*IDN?"), IDN + "\n"
                else:
                    n = k * queries + i  # a size of this client's own: a crossed answer shows
                    inst.write("BLOCK? %d" % n)
                    got, want = inst.read_raw(), block_answer(n)
                inst.unlock()
                if got != want:
                    faults.append("client %d query %d: %r" % (k, i, got[:40]))
                    return
        except Exception as e:  # a failure in a thread is reported by the test
            faults.append("client %d: %r" % (k, e))

    threads = [threading.Thread(target=run, args=(k, s)) for k, s in enumerate(sessions)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "a client did not finish in 120 s"
    assert faults == []
