"""Fixtures of the real-client tests: a gateway on the lab bench, and a run
that skipped everything exits 77, which ctest reports as a skip."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from gateway_proc import Gateway  # noqa: E402

SKIPPED = 77
_outcomes = {"passed": 0, "failed": 0, "skipped": 0}


def pytest_runtest_logreport(report):
    if report.when == "call" or report.outcome != "passed":
        _outcomes[report.outcome] = _outcomes.get(report.outcome, 0) + 1


def pytest_sessionfinish(session, exitstatus):
    if exitstatus == 0 and _outcomes["skipped"] and not _outcomes["passed"] and not _outcomes["failed"]:
        session.exitstatus = SKIPPED


def run_gateway(args):
    """A started gateway; the test fails if it crashed meanwhile or does not stop cleanly."""
    gw = Gateway(args)
    if not gw.start():
        pytest.fail("gpib-gateway %s exited %s before it was ready; log:\n%s"
                    % (" ".join(args), gw.proc.returncode, gw.log_text()))
    return gw


def finish_gateway(gw):
    alive = gw.running()
    rc = gw.stop()
    assert alive, "gpib-gateway ended during the tests (exit %s); log:\n%s" % (rc, gw.log_text())
    assert rc == 0, "gpib-gateway exited %s on its stop signal; log:\n%s" % (rc, gw.log_text())


@pytest.fixture(scope="module")
def lab_gateway():
    """gpib-gateway serving k:lab as gpib0 on free loopback ports, inst0 the generic instrument."""
    gw = run_gateway(["--listen", "127.0.0.1", "--portmap-port", "any", "--board", "0=k:lab",
                      "--inst0", "gpib0,12"])
    yield gw
    finish_gateway(gw)


def gateway_on_port_111(inst0):
    """gpib-gateway with its portmapper on 127.0.0.1:111, for clients that look nowhere else.

    Only inside the private network namespace that in_netns.sh makes: port 111
    is never bound on the host's own network."""
    if os.environ.get("GPIB_NETNS") != "1":
        pytest.skip("port 111 is bound only in a private network namespace: run through in_netns.sh")
    return run_gateway(["--listen", "127.0.0.1", "--portmap-port", "111", "--board", "0=k:lab", "--inst0", inst0])
