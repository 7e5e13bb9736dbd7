#!/usr/bin/env python3
"""libgpib.so.0 loaded by Python's ctypes as gpib_ctypes loads it: the names
it binds at load with their argument types, then calls on the lab bench."""
import ctypes
import sys
import unittest
from ctypes import POINTER, byref, c_char_p, c_int, c_long, c_short, create_string_buffer

LIB = sys.argv.pop(1) if len(sys.argv) > 1 else "libgpib.so.0"

ERR, TIMO, END, CMPL = 0x8000, 0x4000, 0x2000, 0x100
EDVR, ENOL, EARG, EABO = 0, 2, 4, 6
T1s, T30ms = 11, 8

# What gpib_ctypes binds when it loads, with its argument types.
BOUND = {
    "ibask": [c_int, c_int, POINTER(c_int)],
    "ibclr": [c_int],
    "ibcmd": [c_int, c_char_p, c_long],
    "ibconfig": [c_int, c_int, c_int],
    "ibdev": [c_int, c_int, c_int, c_int, c_int, c_int],
    "ibfind": [c_char_p],
    "ibln": [c_int, c_int, c_int, POINTER(c_short)],
    "ibloc": [c_int],
    "ibonl": [c_int, c_int],
    "ibrd": [c_int, c_char_p, c_long],
    "ibrsp": [c_int, c_char_p],
    "ibsic": [c_int],
    "ibsre": [c_int, c_int],
    "ibtmo": [c_int, c_int],
    "ibtrg": [c_int],
    "ibwait": [c_int, c_int],
    "ibwrta": [c_int, c_char_p, c_long],
    "ibwrt": [c_int, c_char_p, c_long],
    "iblines": [c_int, POINTER(c_short)],
}
# And, where present: these.
OPTIONAL = {"ibspb": [c_int, POINTER(c_short)], "ThreadIbsta": [], "ThreadIberr": [],
            "ThreadIbcntl": []}

try:
    lib = ctypes.cdll.LoadLibrary(LIB)
except OSError as e:
    print(f"cannot load {LIB}: {e}", file=sys.stderr)
    sys.exit(1)
for name, args in {**BOUND, **OPTIONAL}.items():
    f = getattr(lib, name)
    f.argtypes = args
    f.restype = c_long if name == "ThreadIbcntl" else c_int
lib.ibvers.argtypes = [POINTER(c_char_p)]
ibsta = c_int.in_dll(lib, "ibsta")
iberr = c_int.in_dll(lib, "iberr")
ibcntl = c_long.in_dll(lib, "ibcntl")


class CtypesClient(unittest.TestCase):
    def setUp(self):
        self.gen = lib.ibdev(0, 12, 0, T1s, 1, 0)
        self.assertGreaterEqual(self.gen, 16)

    def tearDown(self):
        lib.ibonl(self.gen, 0)

    def test_query_generic(self):
        self.assertFalse(lib.ibwrt(self.gen, b"*IDN?\n", 6) & ERR)
        buf = create_string_buffer(256)
        sta = lib.ibrd(self.gen, buf, 256)
        self.assertTrue(sta & END and not sta & ERR)
        self.assertEqual(buf.raw[: ibcntl.value], b"GUSIM,MESSAGE INSTRUMENT,0,1.0\n")
        self.assertEqual(lib.ThreadIbcntl(), ibcntl.value)
        self.assertEqual(lib.ThreadIbsta(), sta)

    def test_board_number_is_a_descriptor(self):
        v = c_int(-1)
        self.assertFalse(lib.ibask(0, 0x1, byref(v)) & ERR)  # IbaPAD
        self.assertEqual(v.value, 0)
        found = c_short(-1)
        self.assertFalse(lib.ibln(0, 9, 0, byref(found)) & ERR)
        self.assertEqual(found.value, 1)
        lines = c_short(0)
        self.assertFalse(lib.iblines(0, byref(lines)) & ERR)
        self.assertEqual(lines.value & 0xFF, 0xFF)
        # pyvisa-py's board search: only configured boards answer.
        answered = [b for b in range(16) if not lib.ibask(b, 0x1, byref(v)) & ERR]
        self.assertEqual(answered, [0, 1])
        self.assertEqual(lib.ThreadIberr(), EARG)

    def test_find(self):
        self.assertEqual(lib.ibfind(b"gpib0"), 0)
        dmm = lib.ibfind(b"dmm")
        self.assertGreaterEqual(dmm, 16)
        stb = create_string_buffer(1)
        self.assertFalse(lib.ibrsp(dmm, stb) & ERR)
        self.assertFalse(lib.ibclr(dmm) & ERR)
        self.assertFalse(lib.ibtrg(dmm) & ERR)
        self.assertFalse(lib.ibloc(dmm) & ERR)
        self.assertFalse(lib.ibonl(dmm, 0) & ERR)
        self.assertEqual(lib.ibfind(b"nothing"), -1)
        self.assertTrue(ibsta.value & ERR)
        self.assertEqual(iberr.value, EDVR)
        # After EDVR the count is the system's errno, as gpib_ctypes prints it.
        self.assertEqual(ibcntl.value, 19)  # ENODEV

    def test_timeout_and_no_listener(self):
        silent = lib.ibdev(0, 5, 0, T30ms, 1, 0)
        buf = create_string_buffer(16)
        sta = lib.ibrd(silent, buf, 16)
        self.assertEqual(sta & (ERR | TIMO), ERR | TIMO)
        self.assertEqual(lib.ThreadIberr(), EABO)
        lib.ibonl(silent, 0)
        nobody = lib.ibdev(0, 22, 0, T30ms, 1, 0)
        self.assertTrue(lib.ibwrt(nobody, b"x", 1) & ERR)
        self.assertEqual(iberr.value, ENOL)
        lib.ibonl(nobody, 0)

    def test_board_calls(self):
        self.assertFalse(lib.ibsic(0) & ERR)
        self.assertFalse(lib.ibsre(0, 1) & ERR)
        self.assertFalse(lib.ibcmd(0, b"?_", 2) & ERR)
        self.assertFalse(lib.ibconfig(self.gen, 0x3, T30ms) & ERR)  # IbcTMO
        self.assertEqual(lib.ThreadIberr(), T1s)  # the previous value
        self.assertFalse(lib.ibtmo(self.gen, T1s) & ERR)
        sp = c_short(-1)
        self.assertFalse(lib.ibspb(self.gen, byref(sp)) & ERR)
        self.assertEqual(sp.value, 0)
        v = c_char_p()
        lib.ibvers(byref(v))
        self.assertEqual(v.value, b"4.3.6")

    def test_async_write(self):
        sta = lib.ibwrta(self.gen, b"*IDN?\n", 6)
        self.assertFalse(sta & ERR)
        self.assertTrue(lib.ibwait(self.gen, CMPL) & CMPL)
        self.assertEqual(lib.AsyncIbcnt(), 6)
        buf = create_string_buffer(64)
        self.assertTrue(lib.ibrd(self.gen, buf, 64) & END)


if __name__ == "__main__":
    unittest.main(verbosity=2)
