"""liblxi from a small C program, linked as lxi-tools links it and with libtirpc, against gpib-gateway."""
import os
import socket
import struct
import subprocess

import pytest

from conftest import finish_gateway, gateway_on_port_111

CHECKS = ("ok *IDN?", "ok BLOCK? 4 MiB intact", "ok loopback of 1 to 100000 bytes")


@pytest.fixture(scope="module")
def gateway():
    gw = gateway_on_port_111("gpib0,12")
    yield gw
    finish_gateway(gw)


def portmapper_answers_udp():
    """Whether a NULL call to the portmapper over UDP gets its reply."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(1.0)
    # xid, CALL, RPC 2, portmapper 100000 version 2, NULL, no credentials, no verifier.
    call = struct.pack(">10I", 0x6C786931, 0, 2, 100000, 2, 0, 0, 0, 0, 0)
    try:
        s.sendto(call, ("127.0.0.1", 111))
        reply = s.recv(512)
        return reply[:8] == call[:4] + struct.pack(">I", 1)
    except OSError:
        return False
    finally:
        s.close()


def run_client(variable):
    path = os.environ.get(variable)
    if not path:
        pytest.skip("%s is not set: liblxi-dev (or libtirpc-dev) was missing when the build was configured" % variable)
    r = subprocess.run([path, "127.0.0.1"], stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    out = r.stdout.decode("utf-8", "replace")
    assert r.returncode == 0, out + r.stderr.decode("utf-8", "replace")
    for check in CHECKS:
        assert check in out, out


def test_liblxi_linked_as_lxi_tools_links_it(gateway):
    # No RPC library of its own: glibc's RPC carries liblxi's calls.
    run_client("LIBLXI_GLIBC")


def test_liblxi_linked_with_libtirpc(gateway):
    # libtirpc asks rpcbind versions 4 and 3 over TCP, gets PROG_MISMATCH,
    # and asks version 2 over UDP.
    if not portmapper_answers_udp():
        pytest.skip("libtirpc finds the core channel only through a portmapper that answers UDP, "
                    "and this gateway's portmapper answers TCP only")
    run_client("LIBLXI_TIRPC")
