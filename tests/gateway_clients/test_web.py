"""The gateway's web page as people and tools see it: curl, an XML parser, and
Debian's headless Chromium, against gpib-gateway --http-port on loopback."""
import os
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

from conftest import finish_gateway, run_gateway

IDN = "GUSIM,MESSAGE INSTRUMENT,0,1.0"
LXI_NS = "{http://www.lxistandard.org/InstrumentIdentification/1.0}"
# LXIDevice's children in the order the InstrumentIdentification 1.0 schema has them.
LXI_ORDER = ["Manufacturer", "Model", "SerialNumber", "FirmwareRevision", "ManufacturerDescription", "HomepageURL",
             "DriverURL", "ConnectedDevices", "UserDescription", "IdentificationURL", "Interface",
             "IVISoftwareModuleName", "Extension", "LXIClass", "Domain", "LXIVersion", "LXIExtendedFunctions"]

lxml_etree = pytest.importorskip("lxml.etree", reason="python3-lxml is not installed")
lxml_html = pytest.importorskip("lxml.html", reason="python3-lxml is not installed")


@pytest.fixture(scope="module")
def web_gateway():
    if shutil.which("curl") is None:
        pytest.skip("curl is not installed")
    gw = run_gateway(["--listen", "127.0.0.1", "--portmap-port", "any", "--board", "0=k:lab", "--board", "1=k:sim",
                      "--inst0", "gpib0,12", "--http-port", "any"])
    try:
        assert gw.http, gw.ready_line
        gw.url = "http://127.0.0.1:%d" % gw.http
        yield gw
    finally:
        finish_gateway(gw)


def curl(*args):
    """Status, headers (lower-case names) and body of one curl request."""
    r = subprocess.run(["curl", "-sS", "--max-time", "20", "-D", "-"] + list(args), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    lines = head.decode("ascii").split("\r\n")
    fields = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        fields[k.strip().lower()] = v.strip()
    return int(lines[0].split()[1]), fields, body


def vxi11_identity(gw, resource):
    """What pyvisa-py reads from *IDN? through the gateway, or None without pyvisa-py."""
    try:
        import pyvisa
        import pyvisa_py.protocols.rpc as rpc
    except ImportError:
        return None
    rpc.PMAP_PORT = gw.portmap
    rm = pyvisa.ResourceManager("@py")
    try:
        inst = rm.open_resource(resource, timeout=5000)
        inst.read_termination = "\n"
        return inst.query("*IDN?")
    finally:
        rm.close()


def test_identification_document_follows_the_schema(web_gateway):
    code, fields, body = curl(web_gateway.url + "/lxi/identification")
    assert code == 200
    assert fields["content-type"].startswith("text/xml")
    root = lxml_etree.fromstring(body)
    assert root.tag == LXI_NS + "LXIDevice"
    names = []
    for el in root.iter():
        assert el.tag.startswith(LXI_NS), "every element in the LXI namespace: %s" % el.tag
    for el in root:
        names.append(el.tag[len(LXI_NS):])
    assert all(n in LXI_ORDER for n in names), names
    order = [LXI_ORDER.index(n) for n in names]
    assert order == sorted(order), "children out of the schema's order: %s" % names
    assert names.count("LXIVersion") == 1
    for iface in root.iter(LXI_NS + "Interface"):
        assert iface.get("InterfaceType")
    ident = root.find(LXI_NS + "IdentificationURL").text
    assert ident == web_gateway.url + "/lxi/identification"


def test_connected_devices_name_every_instrument_found(web_gateway):
    _, _, body = curl(web_gateway.url + "/lxi/identification")
    root = lxml_etree.fromstring(body)
    uris = [e.text for e in root.find(LXI_NS + "ConnectedDevices")]
    assert uris, "the lab bench's instruments are listed"
    assert len(set(uris)) == len(uris)
    for u in uris:
        parts = u.split("::")
        assert parts[0] == "TCPIP" and parts[1] == "127.0.0.1" and parts[3] == "INSTR", u
        board, pa = parts[2][len("gpib"):].split(",")[:2]
        assert board in ("0", "1") and 1 <= int(pa) <= 30, "never the controller's own address 0: %s" % u
    assert "TCPIP::127.0.0.1::gpib0,12::INSTR" in uris
    assert any(u.startswith("TCPIP::127.0.0.1::gpib1,") for u in uris), "the second board's devices too"
    # A name from the document reaches its instrument through a real client.
    idn = vxi11_identity(web_gateway, "TCPIP::127.0.0.1::gpib0,12::INSTR")
    if idn is not None:
        assert idn.startswith("GUSIM,")


def test_errors_and_methods(web_gateway):
    rows = [
        ("unknown path", ["/nothing"], 404),
        ("DELETE on the page", ["-X", "DELETE", "/"], 405),
        ("GET of the search", ["/search"], 405),
        ("search on request", ["-X", "POST", "/search"], 303),
    ]
    for name, args, want in rows:
        url_args = args[:-1] + [web_gateway.url + args[-1]]
        code, fields, _ = curl(*url_args)
        assert code == want, name
        if want == 405:
            assert "allow" in fields, name
        if want == 303:
            assert fields["location"] == "/", name
    # HEAD: the page's fields, its length, and no body.
    got = raw_bytes(web_gateway.http, b"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n")
    head, _, body = got.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK") and body == b""
    assert int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0]) > 0


def raw_bytes(port, data):
    """Everything the gateway sends back to raw bytes, until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        s.sendall(data)
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return got
            got += chunk


def raw_exchange(port, data):
    """The status line the gateway answers to raw bytes before it closes."""
    return raw_bytes(port, data).split(b"\r\n", 1)[0]


def test_malformed_requests_get_their_status_and_a_close(web_gateway):
    rows = [
        ("bare LF", b"GET / HTTP/1.1\nHost: x\n\n", b"HTTP/1.1 400 Bad Request"),
        ("no Host", b"GET / HTTP/1.1\r\n\r\n", b"HTTP/1.1 400 Bad Request"),
        ("HTTP/2", b"GET / HTTP/2.0\r\nHost: x\r\n\r\n", b"HTTP/1.1 505 HTTP Version Not Supported"),
        ("huge head", b"GET / HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 20000, b"HTTP/1.1 431 Request Header Fields Too Large"),
        ("chunked body", b"POST /search HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
         b"HTTP/1.1 501 Not Implemented"),
    ]
    for name, data, want in rows:
        try:
            got = raw_exchange(web_gateway.http, data)
        except ConnectionResetError:
            got = b"reset"
        assert got == want, name
    # The page still answers afterwards.
    assert curl(web_gateway.url + "/")[0] == 200


def chromium_dom(url):
    exe = shutil.which("chromium")
    if exe is None:
        pytest.skip("chromium is not installed")
    with tempfile.TemporaryDirectory() as profile:
        cmd = [exe, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile, "--dump-dom", url]
        if os.geteuid() == 0:
            cmd.insert(1, "--no-sandbox")
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        try:
            out, _ = p.communicate(timeout=90)
        finally:
            if p.poll() is None:
                os.killpg(p.pid, 9)  # its own group: the browser and its helpers only
                p.wait()
    assert p.returncode == 0
    return out


def table_rows(doc, table_id):
    t = doc.get_element_by_id(table_id)
    return [[c.text_content().strip() for c in tr] for tr in t.iter("tr")][1:]


def test_the_page_in_a_browser_shows_boards_instruments_links_and_locks(web_gateway):
    try:
        import pyvisa
        import pyvisa_py.protocols.rpc as rpc
    except ImportError:
        pytest.skip("pyvisa-py is not installed")
    rpc.PMAP_PORT = web_gateway.portmap
    rm = pyvisa.ResourceManager("@py")
    try:
        inst = rm.open_resource("TCPIP::127.0.0.1::gpib0,12::INSTR", timeout=5000)
        inst.read_termination = "\n"
        idn = inst.query("*IDN?")
        inst.lock_excl()
        dom = chromium_dom(web_gateway.url + "/")
        inst.unlock()
    finally:
        rm.close()
    doc = lxml_html.fromstring(dom)
    assert "gpib-gateway on" in doc.findtext(".//h1")
    boards = table_rows(doc, "boards")
    assert [r[0] for r in boards] == ["gpib0", "gpib1"]
    assert boards[0][1] == "k:lab"
    assert boards[0][2].startswith(("not asserted", "asserted"))
    instruments = table_rows(doc, "instruments")
    assert ["gpib0", "12", idn, "TCPIP::127.0.0.1::gpib0,12::INSTR"] in instruments
    links = table_rows(doc, "links")
    mine = [r for r in links if r[1] == "gpib0,12"]
    assert len(mine) == 1 and mine[0][2] == "127.0.0.1" and mine[0][3] == "locked"
    conns = table_rows(doc, "connections")
    assert conns and conns[0][0] == "127.0.0.1" and int(conns[0][1]) >= 1
    # Readable with no scripts: there are none, and the search is a plain form.
    assert not doc.findall(".//script")
    form = doc.find(".//form")
    assert form.get("method") == "post" and form.get("action") == "/search"


def test_silent_clients_are_bounded_in_number_and_time(web_gateway):
    """16 web connections at once; a 17th is closed at once; a silent one
    is closed after 10 s; then the page answers again."""
    silent = [socket.create_connection(("127.0.0.1", web_gateway.http), timeout=15) for _ in range(16)]
    try:
        time.sleep(0.3)
        extra = socket.create_connection(("127.0.0.1", web_gateway.http), timeout=5)
        try:
            extra.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            assert extra.recv(100) == b"", "over the limit: closed with no answer"
        except (ConnectionResetError, BrokenPipeError):
            pass
        finally:
            extra.close()
        # The VXI-11 side is not held up meanwhile.
        assert vxi11_identity(web_gateway, "TCPIP::127.0.0.1::gpib0,12::INSTR") in (None, IDN)
        t0 = time.monotonic()
        for s in silent:
            s.settimeout(max(0.1, 13 - (time.monotonic() - t0)))
            try:
                assert s.recv(100) == b""
            except ConnectionResetError:
                pass
        assert time.monotonic() - t0 < 13
    finally:
        for s in silent:
            s.close()
    assert curl(web_gateway.url + "/")[0] == 200


def test_allow_keeps_others_off_the_page_and_the_udp_portmapper():
    """--allow holds for the web page and the portmapper's UDP side as for VXI-11."""
    gw = run_gateway(["--portmap-port", "any", "--board", "0=k:lab", "--http-port", "any", "--allow", "10.0.0.0/8"])
    try:
        try:
            got = raw_bytes(gw.http, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        except ConnectionResetError:
            got = b""
        assert got == b"", "closed with no answer"
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(1.0)
        try:
            # NULL to the portmapper: xid, CALL, RPC 2, 100000 version 2, procedure 0, no credentials.
            s.sendto(bytes.fromhex("00000007 00000000 00000002 000186a0 00000002 00000000" + "00" * 16),
                     ("127.0.0.1", gw.portmap))
            with pytest.raises(socket.timeout):
                s.recv(512)
        finally:
            s.close()
    finally:
        finish_gateway(gw)
    # The same NULL gets its answer where the client is allowed.
    gw = run_gateway(["--portmap-port", "any", "--board", "0=k:lab", "--allow", "127.0.0.0/8"])
    try:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(5.0)
        try:
            s.sendto(bytes.fromhex("00000007 00000000 00000002 000186a0 00000002 00000000" + "00" * 16),
                     ("127.0.0.1", gw.portmap))
            assert s.recv(512)[:12] == bytes.fromhex("00000007 00000001 00000000")
        finally:
            s.close()
    finally:
        finish_gateway(gw)
