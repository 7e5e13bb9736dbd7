"""pyvisa-shell, PyVISA's own interactive tool, on the gu backend through a
pipe: list, open and query on the lab bench."""

import os
import subprocess
import sys

import pytest

SHELL = "/usr/bin/pyvisa-shell"

if not os.path.exists(SHELL):
    pytest.exit("SKIPPED: the pyvisa-shell test: no %s (install python3-pyvisa)" % SHELL, returncode=77)


def run_shell(commands):
    p = subprocess.run(
        [sys.executable, SHELL, "-b", "gu"],
        input="".join(c + "\n" for c in commands),
        capture_output=True,
        text=True,
        timeout=120,
    )
    return p.returncode, p.stdout, p.stderr


def test_list_open_query():
    rc, out, err = run_shell(["list", "open GPIB0::12::INSTR", "query *IDN?", "exit"])
    assert rc == 0, err
    for name in ("GPIB0::5::INSTR", "GPIB0::9::INSTR", "GPIB0::12::INSTR", "GPIB0::13::INSTR"):
        assert name in out, out
    assert "GPIB0::12::INSTR has been opened." in out, out
    assert "Response: GUSIM,MESSAGE INSTRUMENT,0,1.0" in out, out


def test_errors_are_reported_and_the_shell_goes_on():
    rc, out, err = run_shell(
        ["open GPIB0::5::INSTR", "timeout 100", "read", "close", "open GPIB0::9::INSTR", "query F0X", "exit"]
    )
    assert rc == 0, err
    assert "VI_ERROR_TMO" in out, out
    assert "Response: NVDC" in out, out
