"""A real VISA client against benches read from instrument files: pyvisa-py
talks VXI-11 to gpib-gateway --bench on loopback.

Usage: pyvisa_bench_test.py GATEWAY BENCHES_DIR. Exits 77 (skipped) when
pyvisa or pyvisa-py is missing."""
import os
import re
import select
import subprocess
import sys
import time
import unittest

try:
    import pyvisa
    from pyvisa_py.protocols import rpc
except ImportError as e:  # the test needs Debian's python3-pyvisa and python3-pyvisa-py
    print("skipped: %s" % e)
    sys.exit(77)

GATEWAY, BENCHES = sys.argv[1], sys.argv[2]
READING = re.compile(r"[+-]1\.\d{6}E\+00")


class gateway_bench(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc = subprocess.Popen(
            [GATEWAY, "--portmap-port", "any",
             "--bench", "0=" + os.path.join(BENCHES, "multimeter.yaml"),
             "--bench", "1=" + os.path.join(BENCHES, "power_supply.yaml")],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = ""
        deadline = time.monotonic() + 20
        while "ready" not in line and time.monotonic() < deadline:
            if select.select([cls.proc.stdout], [], [], 1)[0]:
                line = cls.proc.stdout.readline()
                if not line:
                    break
        if "ready" not in line:
            cls.proc.kill()
            cls.proc.wait(10)
            raise RuntimeError("gateway not ready: %r %s" % (line, cls.proc.stderr.read()))
        # pyvisa-py asks the portmapper at PMAP_PORT: the gateway's own.
        rpc.PMAP_PORT = int(re.search(r"portmap=(\d+)", line).group(1))
        cls.rm = pyvisa.ResourceManager("@py")

    @classmethod
    def tearDownClass(cls):
        cls.rm.close()
        cls.proc.terminate()
        try:
            cls.proc.wait(10)
        except subprocess.TimeoutExpired:
            cls.proc.kill()
            cls.proc.wait(10)

    def open(self, name):
        inst = self.rm.open_resource(name)
        inst.timeout = 2000
        inst.write_termination = "\n"
        inst.read_termination = "\n"
        inst.clear()  # nothing left over from another test
        self.addCleanup(inst.close)
        return inst

    def test_dialogues_properties_and_random_readings(self):
        dmm = self.open("TCPIP::127.0.0.1::gpib0,22::INSTR")
        self.assertEqual(dmm.query("*IDN?"), "GUSIM,DMM-6,0,3.0")
        dmm.write("VOLT:RANG 100")
        self.assertEqual(dmm.query("VOLT:RANG?"), "100")
        self.assertRegex(dmm.query("READ?"), READING)
        values = dmm.query("FETC:ARR? 4").split(", ")
        self.assertEqual(len(values), 4)
        self.assertTrue(all(0 <= float(v) <= 10 for v in values))

    def test_a_read_with_nothing_queued_times_out_then_reads_the_query_error(self):
        dmm = self.open("TCPIP::127.0.0.1::gpib0,22::INSTR")
        with self.assertRaises(pyvisa.errors.VisaIOError) as e:
            dmm.read()
        self.assertEqual(e.exception.error_code, pyvisa.constants.StatusCode.error_timeout)
        self.assertEqual(dmm.read(), "ERR: query")

    def test_status_byte_clear_and_trigger(self):
        dmm = self.open("TCPIP::127.0.0.1::gpib0,22::INSTR")
        dmm.write("*IDN?")
        dmm.clear()
        self.assertEqual(dmm.read_stb() & 0x10, 0)  # the response went with the clear
        dmm.assert_trigger()
        self.assertRegex(dmm.read(), READING)
        dmm.write("*IDN?")
        self.assertEqual(dmm.read(), "GUSIM,DMM-6,0,3.0")

    def test_error_queue_and_event_register_on_a_second_board(self):
        psu = self.open("TCPIP::127.0.0.1::gpib1,5::INSTR")
        self.assertEqual(psu.query("*IDN?"), "GUSIM,PSU-3,0,2.1")
        psu.write("VOLT 99")
        self.assertEqual(psu.query("SYST:ERR?"), '-100,"Command error"')
        self.assertEqual(psu.query("SYST:ERR?"), '+0,"No error"')
        self.assertEqual(psu.query("*ESR?"), "32")
        psu.write("INST:NSEL 3")
        psu.write("VOLT 7.25")
        self.assertEqual(psu.query("VOLT?"), "7.250")
        psu.write("INST:NSEL 1")
        self.assertEqual(psu.query("VOLT?"), "0.000")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
