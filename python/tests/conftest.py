"""Fixtures of the Python suites: benches of their own, served under unique
prefixes, and controllers opened on them."""

import itertools

import pytest

import gpibctl

_prefixes = itertools.count()


@pytest.fixture
def bench():
    """A lab bench of the test's own (the multimeter at 9, the generic
    instrument at 12, the loopback instrument at 13, the silent device at
    5), served at a fresh prefix; bench.iface is its interface string."""
    b = gpibctl.sim.Bench(lab=True)
    prefix = "pytest%d" % next(_prefixes)
    b.serve(prefix)
    b.iface = "k:" + prefix
    yield b
    b.release()
    b.withdraw()


@pytest.fixture
def ctl(bench):
    """A controller on the bench, system controller at 0, IFC sent, REN set."""
    c = gpibctl.Controller(bench.iface)
    c.open(sc=True, addr=0)
    c.ifc()
    c.ren(True)
    yield c
    c.close()
