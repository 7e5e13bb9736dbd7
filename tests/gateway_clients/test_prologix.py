"""The Prologix protocol of gpib-gateway: clients nobody here wrote (pyvisa-py
on a raw socket, pymeasure's PrologixAdapter on the pseudo-terminal, lxi),
and the library's own prologix: transport through it, and against adapters
that break."""
import os
import pty
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from conftest import finish_gateway, run_gateway

IDN = "GUSIM,MESSAGE INSTRUMENT,0,1.0"
READING = re.compile(r"^NVDC[+-]\d\.\d{6}E[+-]\d\d$")
ESC = 0x1B
# A failing run must end within the adapter's limits (3 s a byte, 2 s of
# slack) and the program's own, never hang.
FAULT_LIMIT = 20.0


def escaped(data):
    out = bytearray()
    for b in data:
        if b in (0x0D, 0x0A, ESC, 0x2B):
            out.append(ESC)
        out.append(b)
    return bytes(out)


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    link = str(tmp_path_factory.mktemp("pl") / "ttyPL")
    gw = run_gateway(["--listen", "127.0.0.1", "--portmap-port", "any", "--board", "0=k:lab",
                      "--prologix-port", "any", "--prologix-pty", link])
    assert gw.prologix, gw.ready_line
    gw.pty = link
    yield gw
    finish_gateway(gw)
    assert not os.path.lexists(link), "the gateway removes its link when it stops"


@pytest.fixture
def sim(tmp_path_factory):
    """A gateway of its own on a fresh default bench, as k:sim is in a new process."""
    link = str(tmp_path_factory.mktemp("pl") / "ttyPL")
    gw = run_gateway(["--listen", "127.0.0.1", "--portmap-port", "any", "--prologix-port", "any",
                      "--prologix-pty", link])
    gw.pty = link
    yield gw
    finish_gateway(gw)


# ---- pyvisa-py on a raw socket ----------------------------------------------------

@pytest.fixture
def sock(lab):
    pyvisa = pytest.importorskip("pyvisa", reason="PyVISA is not installed (Debian: python3-pyvisa)")
    pytest.importorskip("pyvisa_py", reason="pyvisa-py is not installed (Debian: python3-pyvisa-py)")
    rm = pyvisa.ResourceManager("@py")
    inst = rm.open_resource("TCPIP::127.0.0.1::%d::SOCKET" % lab.prologix)
    inst.timeout = 5000
    inst.write_termination = "\n"
    inst.read_termination = "\n"
    # What pyvisa-py's own Prologix resources send at open.
    for line in ("++mode 1", "++auto 0", "++read_tmo_ms 500", "++eos 3", "++eoi 1", "++eot_enable 0"):
        inst.write(line)
    yield inst
    inst.close()
    rm.close()


def test_pyvisa_identity_of_the_generic_instrument(sock):
    sock.write("++addr 12")
    sock.write("*IDN?")
    sock.write("++read eoi")
    assert sock.read() == IDN
    sock.write("++addr")
    assert sock.read() == "12\r"


def test_pyvisa_multimeter_reading(sock):
    sock.write("++addr 9")
    for _ in range(3):
        sock.write("++read eoi")
        line = sock.read()
        assert READING.match(line.rstrip("\r")), line
        assert 1.4 < float(line[4:].rstrip("\r")) < 1.6, line


def test_pyvisa_serial_poll(sock):
    sock.write("++addr 12")
    sock.write("*IDN?")
    sock.write("++spoll")
    assert sock.read() == "16\r", "an answer waits"
    sock.write("++read eoi")
    assert sock.read() == IDN
    sock.write("++spoll 12")
    assert sock.read() == "0\r"


def test_pyvisa_loopback_of_every_byte_value(sock):
    data = bytes(range(256)) + b"\n"
    sock.write("++addr 13")
    sock.write("RECEIVE")
    sock.write_raw(escaped(data) + b"\n")
    sock.write("SEND")
    sock.write("++read eoi")
    got = sock.read_bytes(len(data))
    assert got == data


@pytest.mark.parametrize("size", [4095, 4096, 4097, 8192])
def test_pyvisa_loopback_of_a_line_around_the_adapters_room(sock, size):
    """A line that fills the gateway's 4 KiB line room exactly still ends
    with EOI, so the instrument takes it whole and the next command apart."""
    data = (bytes(range(256)) * (size // 256 + 1))[:size]
    sock.write("++addr 13")
    sock.write("RECEIVE")
    sock.write_raw(escaped(data) + b"\n")
    sock.write("SEND")
    sock.write("++read eoi")
    assert sock.read_bytes(len(data)) == data


def test_settings_are_the_adapters_and_outlive_a_connection(lab):
    """lxi scpi -r reads an answer only where the adapter reads after each write."""
    with socket.create_connection(("127.0.0.1", lab.prologix), timeout=5) as s:
        s.sendall(b"++addr 12\n++auto 1\n++eos 3\n")
        s.sendall(b"++auto\n")
        assert s.recv(100) == b"1\r\n"
    if shutil.which("lxi") is None:
        pytest.skip("lxi-tools is not installed (Debian: lxi-tools)")
    try:
        p = subprocess.run(["lxi", "scpi", "-r", "-p", str(lab.prologix), "-a", "127.0.0.1", "*IDN?"],
                           capture_output=True, text=True, timeout=30)
    finally:
        with socket.create_connection(("127.0.0.1", lab.prologix), timeout=5) as s:
            s.sendall(b"++auto 0\n++auto\n")
            assert s.recv(100) == b"0\r\n"
    assert p.returncode == 0, p.stderr
    assert p.stdout.strip() == IDN


def test_unknown_commands_and_bad_arguments_answer_the_error_line(lab):
    with socket.create_connection(("127.0.0.1", lab.prologix), timeout=5) as s:
        s.sendall(b"++frobnicate\n++addr 31\n++read_tmo_ms 0\n++ver\n")
        got = b""
        while got.count(b"\r\n") < 4:
            chunk = s.recv(1000)
            assert chunk
            got += chunk
    lines = got.split(b"\r\n")
    assert lines[:3] == [b"Unrecognized command"] * 3
    assert lines[3].startswith(b"AR488")


def test_an_answer_goes_out_before_a_later_command_waits_on_the_bus(lab):
    """pymeasure asks ++srq and then ++read eoi, and reads both answers within its own time-out."""
    with socket.create_connection(("127.0.0.1", lab.prologix), timeout=10) as s:
        # The instrument at 12 has nothing to say: the read waits its whole time-out.
        s.sendall(b"++addr 12\n++read_tmo_ms 2000\n++spoll\n++read eoi\n")
        t0 = time.monotonic()
        first = s.recv(100)
        waited = time.monotonic() - t0
        # The read's time-out is the adapter's, not this connection's: put it back.
        s.sendall(b"++read_tmo_ms 500\n++read_tmo_ms\n")
        rest = b""
        while not rest.endswith(b"500\r\n"):
            chunk = s.recv(100)
            assert chunk
            rest += chunk
    assert re.match(rb"^\d+\r\n$", first), first
    assert waited < 1.0, "the ++spoll answer waited %.2f s for the read after it" % waited


# ---- pymeasure on the pseudo-terminal ------------------------------------------------

def pymeasure_path():
    """pymeasure's Debian package, unpacked into the build folder (never installed)."""
    base = os.environ.get("GU_UNPACK_DIR")
    if not base:
        pytest.skip("GU_UNPACK_DIR is not set")
    site = os.path.join(base, "usr", "lib", "python3", "dist-packages")
    if not os.path.isdir(os.path.join(site, "pymeasure")):
        os.makedirs(base, exist_ok=True)
        with tempfile.TemporaryDirectory() as d:
            p = subprocess.run(["apt-get", "download", "python3-pymeasure"], cwd=d, capture_output=True,
                               text=True, timeout=120)
            debs = [f for f in os.listdir(d) if f.endswith(".deb")]
            if p.returncode != 0 or not debs:
                pytest.skip("apt-get download python3-pymeasure failed: " + p.stderr.strip())
            subprocess.run(["dpkg", "-x", os.path.join(d, debs[0]), base], check=True, timeout=60)
    return site


def run_python(code, *paths):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)


def test_pymeasure_prologix_adapter_on_the_pty(lab):
    site = pymeasure_path()
    code = """
from pymeasure.adapters import PrologixAdapter
a = PrologixAdapter(%r, address=12, serial_timeout=0.5)
print(a.ask("*IDN?").strip())
dmm = a.gpib(9)
print(dmm.ask("F0X").strip())
a.write("++spoll")
print(a.connection.readline().decode().strip())
# SRQ once a reading is ready; pymeasure polls ++srq until it rises.
dmm.write("Q1X")
print(a.wait_for_srq() is None)
dmm.write("++spoll")
print(int(a.connection.readline()) & 0x40)
dmm.write("Q0X")
a.connection.close()
""" % lab.pty
    p = run_python(code, site)
    if p.returncode != 0 and "No module named 'numpy'" in p.stderr:
        pytest.skip("pymeasure needs numpy (Debian: python3-numpy)")
    assert p.returncode == 0, p.stderr
    out = p.stdout.split("\n")
    assert out[0] == IDN
    assert READING.match(out[1]), out
    assert out[2] == "0"
    assert out[3] == "True"
    assert out[4] == "64", "the meter asks for service"


# ---- the library's prologix: transport through the gateway -------------------------

def gpibtest():
    path = os.environ.get("GPIBTEST")
    if not path:
        pytest.skip("GPIBTEST is not set")
    return path


def run_gpibtest(iface, timeout=60):
    t0 = time.monotonic()
    p = subprocess.run([gpibtest(), iface], capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1"), time.monotonic() - t0


def shape(out):
    """The lines with each reading's digits masked: a meter's noise and its
    reading counts follow the bench's clock, the rest must be the same."""
    return [re.sub(r"\d", "9", l) if l.startswith("NVDC") else l for l in out.split("\n")]


@pytest.mark.parametrize("kind", ["tcp", "pty"])
def test_gpibtest_gives_the_lines_of_the_kernel_transport(sim, kind):
    rc, ref, err, _ = run_gpibtest("k:sim")
    assert rc == 0, err
    iface = "prologix:tcp://127.0.0.1:%d" % sim.prologix if kind == "tcp" else "prologix:" + sim.pty
    rc, out, err, _ = run_gpibtest(iface)
    assert rc == 0, err
    assert shape(out) == shape(ref)
    assert out.count("NVDC") == ref.count("NVDC") == 20


def test_gpib_shell_on_the_prologix_transport(lab):
    shell = os.environ.get("GPIB_SHELL")
    if not shell:
        pytest.skip("gpib-shell is not built")
    iface = "prologix:tcp://127.0.0.1:%d" % lab.prologix
    p = subprocess.run([shell, "-c", "dev 12;q *IDN?;spoll;dev 13;w RECEIVE;w a+b\\r\\x1b;w SEND;r",
                        iface], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    assert IDN in p.stdout
    assert "a+b\\r\\x1b\\n  (6 bytes, END)" in p.stdout, p.stdout


def gpibctl_dir():
    d = os.environ.get("GU_PYTHON_DIR")
    if not d or not os.path.isdir(d) or not any(f.startswith("gpibctl") for f in os.listdir(d)):
        pytest.skip("gpibctl is not built here")
    return d


def test_python_module_and_unmappable_sequences(lab):
    code = """
import gpibctl
c = gpibctl.Controller(%r)
c.open(sc=True, addr=30)
c.ifc(); c.ren(True)
c.send(12, b"*IDN?\\n")
print(c.receive(12).decode().strip())
def refused(call):
    try:
        call()
    except gpibctl.Error as e:
        return (e.kind, e.text, e.number)
    return None
print(refused(lambda: c.send([9, 12], b"*IDN?\\n")))
print(refused(lambda: c.cmd(bytes([0x62]))))
print(refused(lambda: c.cmd(bytes([0x3F, 0x29, 0x4C]))) , refused(lambda: c.read()))
print(refused(lambda: c.ppc(9, 1, 1)))
print(refused(lambda: c.set_ist(True)))
# The bus is idle after each refusal: what has a form works at once.
c.send(12, b"*IDN?\\n")
print(c.receive(12).decode().strip())
print(c.spoll(12))
c.close()
""" % ("prologix:tcp://127.0.0.1:%d" % lab.prologix)
    p = run_python(code, gpibctl_dir())
    assert p.returncode == 0, p.stderr
    out = p.stdout.split("\n")
    refusal = "(1, 'bus error no', 20)"
    assert out[0] == IDN
    assert out[1:6] == [refusal, refusal, "None " + refusal, refusal, refusal], out
    assert out[6] == IDN
    assert out[7] == "0"


def test_pyvisa_backend_on_the_prologix_transport(lab):
    code = """
import pyvisa
rm = pyvisa.ResourceManager(%r)
gen = rm.open_resource("GPIB0::12::INSTR")
print(gen.query("*IDN?").strip())
dmm = rm.open_resource("GPIB0::9::INSTR")
print(dmm.read().strip())
print(dmm.read_stb() & 0x04)
rm.close()
""" % ("prologix:tcp://127.0.0.1:%d@gu" % lab.prologix)
    p = run_python(code, gpibctl_dir())
    assert p.returncode == 0, p.stderr
    out = p.stdout.split("\n")
    assert out[0] == IDN
    assert READING.match(out[1]), out
    assert out[2] == "0", "no command error at the meter"


# ---- faults: adapters that vanish, babble or say nothing ---------------------------

class FakeAdapter:
    """A plain Prologix that answers ++ver and then breaks as asked when a read comes."""

    VER = b"Prologix GPIB-ETHERNET version 1.6.6.0\r\n"

    def __init__(self, fault):
        self.fault = fault
        self.stop = threading.Event()

    def serve(self, rd, wr, close):
        buf = b""
        try:
            while not self.stop.is_set():
                chunk = rd()
                if not chunk:
                    return
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    if line == b"++ver":
                        if self.fault == "garbage_ver":
                            wr(b"\x00\xff garbage\r\n" * 20)
                        elif self.fault != "silent":
                            wr(self.VER)
                    elif line == b"++read" or line.startswith(b"++read "):
                        if self.fault in ("reset", "pty_closed"):
                            wr(b"NVDC+1.52")
                            time.sleep(0.2)
                            return close()
                        if self.fault == "garbage_read":
                            wr(b"\xff" * 50)  # and never the end of its answer
                        if self.fault == "too_much":
                            end = time.monotonic() + FAULT_LIMIT
                            while not self.stop.is_set() and time.monotonic() < end:
                                wr(b"x" * 4096)
        except OSError:
            pass


def fault_tcp(fault):
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    fake = FakeAdapter(fault)

    def run():
        srv.settimeout(0.2)
        while not fake.stop.is_set():
            try:
                c, _ = srv.accept()
            except socket.timeout:
                continue
            except OSError:
                return

            def reset():
                # SO_LINGER 0: the close is a reset, as an adapter that loses power.
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                c.close()
            c.settimeout(0.2)

            def rd():
                while not fake.stop.is_set():
                    try:
                        return c.recv(4096)
                    except socket.timeout:
                        continue
                return b""
            fake.serve(rd, c.sendall, reset)
            try:
                c.close()
            except OSError:
                pass

    th = threading.Thread(target=run, daemon=True)
    th.start()
    return fake, "prologix:tcp://127.0.0.1:%d" % srv.getsockname()[1], lambda: (fake.stop.set(), srv.close(), th.join(10))


def fault_pty(fault, tmp_path):
    master, slave = pty.openpty()
    link = str(tmp_path / "ttyFAKE")
    os.symlink(os.ttyname(slave), link)
    fake = FakeAdapter(fault)
    closed = []

    def rd():
        import select
        while not fake.stop.is_set():
            r, _, _ = select.select([master], [], [], 0.2)
            if r:
                try:
                    return os.read(master, 4096)
                except OSError:
                    return b""
        return b""

    def close():
        os.close(master)
        os.close(slave)
        closed.append(True)

    th = threading.Thread(target=lambda: fake.serve(rd, lambda b: os.write(master, b), close), daemon=True)
    th.start()

    def stop():
        fake.stop.set()
        th.join(10)
        if not closed:
            os.close(master)
            os.close(slave)
    return fake, "prologix:" + link, stop


FAULTS = [
    ("tcp", "reset", "DeviceIoControl() failed"),
    ("pty", "pty_closed", "DeviceIoControl() failed"),
    ("tcp", "garbage_ver", "can't open"),
    ("tcp", "silent", "can't open"),
    ("tcp", "garbage_read", "DeviceIoControl() failed"),
    ("tcp", "too_much", "DeviceIoControl() failed"),
]


@pytest.mark.parametrize("kind,fault,text", FAULTS)
def test_a_broken_adapter_fails_the_run_and_the_next_open_works(sim, tmp_path, kind, fault, text):
    fake, iface, stop = fault_tcp(fault) if kind == "tcp" else fault_pty(fault, tmp_path)
    try:
        rc, out, err, secs = run_gpibtest(iface, timeout=FAULT_LIMIT + 30)
    finally:
        stop()
    assert rc == 2, (out, err)
    assert secs < FAULT_LIMIT, "it took %.1f s" % secs
    last = err.strip().split("\n")[-1]
    assert "stat=" in last, err
    if text == "can't open":
        assert "can't open" in err, err
    else:
        assert "stat=bad" in last, err
    # A working adapter opens at once after the broken one.
    rc, out, err, _ = run_gpibtest("prologix:tcp://127.0.0.1:%d" % sim.prologix)
    assert rc == 0, err
