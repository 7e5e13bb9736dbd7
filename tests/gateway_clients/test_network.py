"""The gateway found on a network by unmodified clients: the portmapper over
UDP, VXI-11 broadcast (lxi discover, pyvisa-py's broadcast client), mDNS
through Avahi, and the system's rpcbind. Whatever needs port 111, broadcast,
multicast or a daemon runs only in the private namespace in_lan_netns.py makes."""
import os
import shutil
import signal
import subprocess
import time

import pytest

from conftest import finish_gateway, run_gateway
from gateway_proc import Gateway

IDN = "GUSIM,MESSAGE INSTRUMENT,0,1.0"
CORE = 0x0607AF
BROADCAST = "127.255.255.255"

needs_netns = pytest.mark.skipif(not os.environ.get("GU_NETNS"),
                                 reason=os.environ.get("GU_NETNS_MISSING", "not run by in_lan_netns.py"))


def need(tool, package):
    if shutil.which(tool) is None:
        pytest.skip("%s is not installed (Debian: %s)" % (tool, package))


def run(cmd, timeout=30):
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return r.returncode, r.stdout.decode("utf-8", "replace") + r.stderr.decode("utf-8", "replace")


class Daemon:
    """A daemon started for one test in the namespace and stopped by its pid."""

    def __init__(self, cmd, ready, limit=10):
        self.log = open(os.devnull, "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        until = time.monotonic() + limit
        while not ready():
            if self.proc.poll() is not None or time.monotonic() > until:
                self.stop()
                pytest.fail("%s did not start" % cmd[0])
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        self.log.close()


def pyvisa_rpc():
    try:
        import pyvisa_py.protocols.rpc as rpc
    except ImportError:
        pytest.skip("pyvisa-py is not installed (Debian: python3-pyvisa-py)")
    return rpc


# ---- the UDP portmapper, on any port: no namespace needed --------------------------

def test_udp_portmapper_answers_getport_dump_and_null_at_the_tcp_port():
    rpc = pyvisa_rpc()
    gw = run_gateway(["--portmap-port", "any", "--board", "0=k:lab"])
    try:
        rpc.PMAP_PORT = gw.portmap
        pm = rpc.UDPPortMapperClient("127.0.0.1")
        try:
            assert pm.get_port((CORE, 1, rpc.IPPROTO_TCP, 0)) == gw.core
            assert pm.get_port((CORE + 1, 1, rpc.IPPROTO_TCP, 0)) == gw.abort
            assert pm.get_port((CORE, 1, rpc.IPPROTO_UDP, 0)) == 0
            assert pm.get_port((CORE, 2, rpc.IPPROTO_TCP, 0)) == 0
            table = set(pm.dump())
            assert (CORE, 1, rpc.IPPROTO_TCP, gw.core) in table
            assert (100000, 2, rpc.IPPROTO_UDP, gw.portmap) in table
            pm.make_call(0, None, None, None)  # NULL
        finally:
            pm.close()
        # The same table over TCP.
        pt = rpc.TCPPortMapperClient("127.0.0.1")
        try:
            assert set(pt.dump()) == table
        finally:
            pt.close()
    finally:
        rpc.PMAP_PORT = 111
        finish_gateway(gw)


def test_pyvisa_py_reaches_a_gateway_on_another_portmapper_port():
    rpc = pyvisa_rpc()
    import pyvisa
    gw = run_gateway(["--portmap-port", "any", "--board", "0=k:lab", "--inst0", "gpib0,12"])
    try:
        rpc.PMAP_PORT = gw.portmap  # what docs/gateway.md tells pyvisa-py users
        rm = pyvisa.ResourceManager("@py")
        try:
            inst = rm.open_resource("TCPIP::127.0.0.1::INSTR", timeout=5000)
            inst.read_termination = "\n"
            assert inst.query("*IDN?") == IDN
        finally:
            rm.close()
    finally:
        rpc.PMAP_PORT = 111
        finish_gateway(gw)


# ---- port 111, broadcast: in the namespace ------------------------------------------

@needs_netns
def test_rpcinfo_against_the_gateways_own_portmapper():
    need("rpcinfo", "rpcbind")
    gw = run_gateway(["--listen", "0.0.0.0", "--board", "0=k:lab"])
    try:
        rc, out = run(["rpcinfo", "-p", "127.0.0.1"])
        assert rc == 0, out
        rows = {tuple(line.split()[:4]) for line in out.splitlines()[1:]}
        assert ("395183", "1", "tcp", str(gw.core)) in rows, out
        assert ("395184", "1", "tcp", str(gw.abort)) in rows, out
        assert ("100000", "2", "udp", "111") in rows, out
        rows = [
            (["-t", "127.0.0.1", "395183", "1"], 0, "program 395183 version 1 ready and waiting"),
            (["-t", "127.0.0.1", "100000", "2"], 0, "program 100000 version 2 ready and waiting"),
            (["-u", "127.0.0.1", "100000", "2"], 0, "program 100000 version 2 ready and waiting"),
            (["-u", "127.0.0.1", "395183", "1"], 1, "Program not registered"),
        ]
        for args, want_rc, want in rows:
            rc, out = run(["rpcinfo"] + args)
            assert rc == want_rc and want in out, (args, out)
    finally:
        finish_gateway(gw)


def discovered(extra_args=()):
    """What lxi discover and pyvisa-py's broadcast client find, as two lists of addresses."""
    rc, out = run(["lxi", "discover", "-t", "2"] + list(extra_args), timeout=60)
    assert rc == 0, out
    lxi = [line for line in out.splitlines() if 'Found "' in line]
    rpc = pyvisa_rpc()
    finds = []
    pm = rpc.BroadcastUDPPortMapperClient(BROADCAST)
    pm.set_timeout(1)
    pm.set_reply_handler(lambda port, fromaddr: finds.append((fromaddr[0], port)))
    try:
        pm.get_port((CORE, 1, rpc.IPPROTO_TCP, 0))
    finally:
        pm.close()
    return lxi, finds


@needs_netns
def test_broadcast_discovery_finds_a_gateway_beyond_loopback_only():
    need("lxi", "lxi-tools")
    rows = [
        ("listening on every address", ["--listen", "0.0.0.0"], True),
        ("--no-discovery", ["--listen", "0.0.0.0", "--no-discovery"], False),
        ("loopback only", ["--listen", "127.0.0.1"], False),
    ]
    for name, args, found in rows:
        gw = run_gateway(args + ["--board", "0=k:lab", "--inst0", "gpib0,12"])
        try:
            lxi, finds = discovered()
            if found:
                assert lxi and all(IDN in line for line in lxi), (name, lxi)
                assert finds and all(port == gw.core for _, port in finds), (name, finds)
            else:
                # Only the true broadcast counts here: lxi also sends to the
                # address of lo that has no broadcast address, 127.0.0.1,
                # which is plain unicast on loopback and rightly answered.
                assert not finds, (name, finds)
            # Unicast UDP still works on loopback either way.
            rc, out = run(["rpcinfo", "-u", "127.0.0.1", "100000", "2"])
            assert rc == 0, (name, out)
        finally:
            finish_gateway(gw)


@needs_netns
def test_with_rpcbind_the_core_is_registered_found_and_unregistered_on_stop():
    need("rpcbind", "rpcbind")
    need("lxi", "lxi-tools")
    rpcbind = Daemon(["rpcbind", "-f", "-w"], lambda: run(["rpcinfo", "-p", "127.0.0.1"])[0] == 0)
    try:
        gw = Gateway(["--listen", "0.0.0.0", "--portmap-port", "0", "--board", "0=k:lab", "--inst0", "gpib0,12"])
        assert gw.start(), gw.log_text()
        assert "portmap=system" in gw.ready_line
        try:
            rc, out = run(["rpcinfo", "-p", "127.0.0.1"])
            assert rc == 0 and ("395183    1   tcp  %5d" % gw.core) in out, out
            lxi, finds = discovered()
            assert lxi and all(IDN in line for line in lxi), lxi
        finally:
            finish_gateway(gw)
        rc, out = run(["rpcinfo", "-p", "127.0.0.1"])
        assert rc == 0 and "395183" not in out and "395184" not in out, out
    finally:
        rpcbind.stop()


# ---- mDNS through Avahi, in the namespace ----------------------------------------

@needs_netns
def test_without_an_avahi_daemon_the_log_says_so_and_service_goes_on():
    gw = run_gateway(["--listen", "0.0.0.0", "--board", "0=k:lab", "--inst0", "gpib0,12"])
    try:
        rc, out = run(["rpcinfo", "-t", "127.0.0.1", "395183", "1"])
        assert rc == 0, out
    finally:
        finish_gateway(gw)
    log = gw.log_text()
    assert "mDNS: " in log and ("Avahi daemon" in log or "no Avahi client" in log), log


@needs_netns
def test_avahi_browse_and_lxi_discover_find_the_announced_services():
    for tool, pkg in (("dbus-daemon", "dbus-daemon"), ("avahi-daemon", "avahi-daemon"),
                      ("avahi-browse", "avahi-utils"), ("lxi", "lxi-tools")):
        need(tool, pkg)
    dbus = Daemon(["dbus-daemon", "--system", "--nofork", "--nopidfile"],
                  lambda: os.path.exists("/run/dbus/system_bus_socket"))
    avahi = None
    try:
        avahi = Daemon(["avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "--no-proc-title"],
                       lambda: run(["avahi-browse", "-atp"], timeout=10)[0] == 0)
        gw = run_gateway(["--listen", "0.0.0.0", "--board", "0=k:lab", "--inst0", "gpib0,12", "--http-port", "any"])
        try:
            until = time.monotonic() + 20
            while "announced as" not in gw.log_text() and time.monotonic() < until:
                if "this build has no Avahi client" in gw.log_text():
                    pytest.skip("this gateway was built without libavahi-client (the 32-bit and Windows builds)")
                time.sleep(0.1)
            assert "announced as" in gw.log_text(), gw.log_text()
            rows = [("_vxi-11._tcp", "111", None), ("_lxi._tcp", str(gw.http), '"path=/lxi/identification"')]
            for service, port, txt in rows:
                rc, out = run(["avahi-browse", "-rtp", service], timeout=20)
                resolved = [line.split(";") for line in out.splitlines() if line.startswith("=")]
                assert rc == 0 and resolved, (service, out)
                assert all(r[8] == port for r in resolved), (service, out)
                if txt:
                    assert all(r[9] == txt for r in resolved), (service, out)
            rc, out = run(["lxi", "discover", "-m", "-t", "3"], timeout=60)
            assert rc == 0 and "vxi-11 service on port 111" in out and \
                "lxi service on port %d" % gw.http in out, out
        finally:
            finish_gateway(gw)
        # Withdrawn on stop: the daemon forgets it (a browse may still show
        # a cached entry together with its removal for a moment).
        until = time.monotonic() + 15
        while True:
            rc, out = run(["avahi-browse", "-rtp", "_vxi-11._tcp"], timeout=20)
            if not [line for line in out.splitlines() if line.startswith("=")] or time.monotonic() > until:
                break
            time.sleep(0.5)
        assert not [line for line in out.splitlines() if line.startswith("=")], out
    finally:
        if avahi:
            avahi.stop()
        dbus.stop()
