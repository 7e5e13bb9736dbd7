"""lxi-tools, which asks the portmapper on port 111 only and opens inst0, against gpib-gateway."""
import shutil
import subprocess

import pytest

from conftest import finish_gateway, gateway_on_port_111

IDN = b"GUSIM,MESSAGE INSTRUMENT,0,1.0\n"


@pytest.fixture(scope="module")
def gateway_on_111():
    if shutil.which("lxi") is None:
        pytest.skip("lxi-tools is not installed (Debian: lxi-tools)")
    gw = gateway_on_port_111("gpib0,12")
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
