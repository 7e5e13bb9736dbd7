"""PyVISA's instrument-assisted TCPIP INSTR suite, unmodified, run by pyvisa-py against the
gateway's loopback instrument at inst0 (the role of the Keysight virtual instrument)."""
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

from conftest import finish_gateway, gateway_on_port_111

SUITE = "pyvisa.testsuite.keysight_assisted_tests.test_tcpip_resources"
CLASS = "TestTCPIPInstr"

# What fails there is pyvisa-py's own: each test id with the gap it meets.
PYVISA_PY_GAPS = {
    "test_timeout": "pyvisa-py keeps a time-out of 0.1 ms as 0.1, where VISA rounds it up to 1 ms",
    "test_attribute_handling": "pyvisa-py answers VI_TMO_IMMEDIATE as 0, not as the resource's smallest time-out",
    "test_io_prot_attr": "pyvisa-py's TCPIP session knows no VI_ATTR_IO_PROT",
    "test_write_raw_read_bytes": "pyvisa-py has no flush of the read buffer (NotImplementedError)",
    "test_shared_locking": "VXI-11 locks are exclusive; pyvisa-py sends a shared lock as device_lock, "
                           "which a held lock refuses",
    "test_handling_invalid_handler": "pyvisa-py installs no event handlers (NotImplementedError)",
    "test_uninstalling_missing_visa_handler": "pyvisa-py installs no event handlers (NotImplementedError)",
    "test_handler_clean_up_on_resource_del": "pyvisa-py installs no event handlers (NotImplementedError)",
    "test_uninstall_all_handlers": "pyvisa-py installs no event handlers (NotImplementedError)",
    "test_managing_visa_handler": "pyvisa-py installs no event handlers (NotImplementedError)",
    "test_wrapping_handler": "pyvisa-py installs no event handlers (NotImplementedError)",
    "test_manual_async_read": "pyvisa-py has no asynchronous reads (NotImplementedError)",
    "test_getting_unknown_buffer": "pyvisa-py has no asynchronous reads, so no buffers (NotImplementedError)",
    "test_wait_on_event_timeout": "pyvisa-py has no event queue (NotImplementedError)",
    "test_wait_on_event": "pyvisa-py has no event queue (NotImplementedError)",
}


@pytest.fixture(scope="module")
def gateway():
    gw = gateway_on_port_111("gpib0,13")
    yield gw
    finish_gateway(gw)


def test_instrument_assisted_suite(gateway, tmp_path):
    pytest.importorskip("pyvisa", reason="PyVISA is not installed (Debian: python3-pyvisa)")
    pytest.importorskip("pyvisa_py", reason="pyvisa-py is not installed (Debian: python3-pyvisa-py)")
    report = tmp_path / "suite.xml"
    env = dict(os.environ, PYVISA_LIBRARY="@py", PYVISA_KEYSIGHT_VIRTUAL_INSTR="1")
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--pyargs", SUITE,
                        "-k", CLASS, "--junitxml", str(report)],
                       cwd=str(tmp_path), env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    out = r.stdout.decode("utf-8", "replace")[-6000:]
    assert report.exists(), "the suite did not run:\n" + out + r.stderr.decode("utf-8", "replace")
    passed, failed = set(), {}
    for case in ET.parse(str(report)).getroot().iter("testcase"):
        if not case.get("classname", "").endswith(CLASS):
            continue
        bad = case.find("failure")
        if bad is None:
            bad = case.find("error")
        if bad is not None:
            failed[case.get("name")] = bad.get("message", "")
        elif case.find("skipped") is None:
            passed.add(case.get("name"))
    unexpected = {name: why for name, why in failed.items() if name not in PYVISA_PY_GAPS}
    assert not unexpected, "failures that are not pyvisa-py's known gaps: %r\n%s" % (unexpected, out)
    mended = sorted(set(PYVISA_PY_GAPS) - set(failed))
    assert not mended, "these pass now; take them off the list of pyvisa-py's gaps: %r" % mended
    assert len(passed) >= 30, "only %d of the suite's tests passed:\n%s" % (len(passed), out)
