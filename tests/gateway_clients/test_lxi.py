"""lxi-tools, which asks the portmapper on port 111 only and opens inst0, against gpib-gateway."""
import errno
import shutil
import socket
import subprocess

import pytest

from conftest import finish_gateway
from gateway_proc import Gateway

IDN = b"GUSIM,MESSAGE INSTRUMENT,0,1.0\n"


def port_111_free():
    """Why 127.0.0.1:111 cannot be had here, or None when it can."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1", 111))
    except OSError as e:
        if e.errno == errno.EACCES:
            return "binding port 111 needs root here"
        if e.errno == errno.EADDRINUSE:
            return "port 111 is taken (rpcbind or another gateway)"
        return "port 111: %s" % e
    finally:
        s.close()
    return None


@pytest.fixture(scope="module")
def gateway_on_111():
    if shutil.which("lxi") is None:
        pytest.skip("lxi-tools is not installed (Debian: lxi-tools)")
    why = port_111_free()
    if why:
        pytest.skip("lxi needs the portmapper on 127.0.0.1:111: " + why)
    gw = Gateway(["--listen", "127.0.0.1", "--portmap-port", "111", "--board", "0=k:lab", "--inst0", "gpib0,12"])
    if not gw.start():
        why = port_111_free()
        if not why and "port 111: Address already in use" in gw.log_text():
            why = "port 111 was taken for a moment by another program"
        if why:  # taken since the check
            pytest.skip("lxi needs the portmapper on 127.0.0.1:111: " + why)
        pytest.fail("gpib-gateway exited %s before it was ready; log:\n%s" % (gw.proc.returncode, gw.log_text()))
    yield gw
    finish_gateway(gw)


def lxi_scpi(command):
    r = subprocess.run(["lxi", "scpi", "-a", "127.0.0.1", "-t", "5", command], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_identity(gateway_on_111):
    assert lxi_scpi("*IDN?") == IDN


def test_block_read_in_one_go(gateway_on_111):
    # lxi asks for 5 MiB in one read; this block fits the gateway's maxRecvSize.
    n = 100000
    want = b"#6100000" + bytes(i & 0xFF for i in range(n)) + b"\n"
    assert lxi_scpi("BLOCK? %d" % n) == want
