"""gpibctl, the PyVISA backend and gpib-shell on the vxi11 transport: a
gpib-gateway of the test's own serving the lab bench on loopback."""

import os
import re
import signal
import subprocess

import pytest

import gpibctl

GATEWAY = os.environ.get("GPIB_GATEWAY")
SHELL = os.environ.get("GPIB_SHELL")
IDN = "GUSIM,MESSAGE INSTRUMENT,0,1.0"

if not GATEWAY:
    pytest.exit("SKIPPED: the vxi11 tests: no gpib-gateway in this build", returncode=77)


@pytest.fixture(scope="module")
def iface():
    """The interface string of a gateway serving k:lab as gpib0, stopped by
    its process id afterwards."""
    p = subprocess.Popen([GATEWAY, "--portmap-port", "any", "--board", "0=k:lab"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = p.stdout.readline()
        m = re.search(r" portmap=(\d+)", line)
        assert m, line
        yield "vxi11:127.0.0.1:%s/gpib0" % m.group(1)
    finally:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def test_the_module_queries_and_polls_through_the_gateway(iface):
    c = gpibctl.Controller(iface)
    c.open(sc=True, addr=0)
    c.ifc()
    c.ren(True)
    c.send(12, b"*IDN?\n")
    assert c.receive(12) == (IDN + "\n").encode()
    c.send(9, b"F0R7Z0P0Q0X\n")
    assert c.receive(9).startswith(b"NVDC")
    assert c.spoll(9) & 0x40 == 0
    c.close()


def test_a_gateway_that_is_not_there_cannot_be_opened():
    with pytest.raises(gpibctl.Error, match="can't open"):
        gpibctl.Controller("vxi11:127.0.0.1:1/gpib0")


def test_the_pyvisa_backend_finds_and_queries_the_bench(iface):
    pyvisa = pytest.importorskip("pyvisa")
    rm = pyvisa.ResourceManager(iface + "@gu")
    try:
        assert set(rm.list_resources()) == {"GPIB0::5::INSTR", "GPIB0::9::INSTR", "GPIB0::12::INSTR",
                                             "GPIB0::13::INSTR"}
        gen = rm.open_resource("GPIB0::12::INSTR", read_termination="\n")
        assert gen.query("*IDN?") == IDN
        dmm = rm.open_resource("GPIB0::9::INSTR", read_termination="\r\n", write_termination="\n")
        assert re.fullmatch(r"NVDC[+-]\d\.\d{6}E[+-]\d\d", dmm.query("F0R7Z0P0Q0X"))
        dmm.write("F0R7Z0P0S0M4XQ0X")
        dmm.write("Q1X")  # service request when a reading is ready
        dmm.wait_for_srq(timeout=10000)
        assert dmm.read().startswith("NVDC")
    finally:
        rm.close()


def test_gpib_shell_runs_a_script_on_the_gateway(iface):
    if not SHELL:
        pytest.skip("no gpib-shell in this build")
    r = subprocess.run([SHELL, "-e", "-c", "find;dev 12;q *IDN?;dev 13;w RECEIVE;w abc;w SEND;r", iface],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    out = r.stdout.splitlines()
    assert "listeners: 5 9 12 13" in out
    assert IDN + "\\n  (31 bytes, END)" in out
    assert any(l.startswith("abc\\n  (4 bytes, END)") for l in out), out
