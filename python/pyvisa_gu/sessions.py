"""Boards and the INSTR and INTFC sessions on them, over gpibctl controllers."""

import collections
import time

import gpibctl
from pyvisa import constants
from pyvisa.constants import StatusCode

from .status import ERR_SRQ_STUCK, ERR_TIMEOUT, is_timeout

# The board's own bus address, as VISA boards take it.
BOARD_ADDR = 0

# The driver's event and line bits.
EV_CIC = 0x001
EV_TALKER = 0x004
EV_LISTENER = 0x008
EV_SRQ = 0x100
LN_ATN = 0x01
LN_NDAC = 0x02
LN_REN = 0x40

# Serial polls of the SRQ service are short: a device that answers at all
# answers at once.
POLL_TIMEOUT = 1.0
# While SRQ is held by no device of ours, the wait looks again this often.
SRQ_RECHECK = 0.01
# Events kept per session, as VI_ATTR_MAX_QUEUE_LENGTH.
DEFAULT_QUEUE_LENGTH = 50

TMO_INFINITE = constants.VI_TMO_INFINITE


def seconds(ms):
    """A VISA time-out in milliseconds as gpibctl's seconds (None: no limit)."""
    return None if ms == TMO_INFINITE else ms / 1000.0


class SessionError(Exception):
    """A VISA status to return from a session operation."""

    def __init__(self, status):
        super().__init__(status)
        self.status = status


class Board:
    """One interface: a gpibctl controller opened as system controller at
    BOARD_ADDR on first use, shared by every session on the board."""

    def __init__(self, number, iface):
        self.number = number
        self.iface = iface
        self.ctl = None
        self.instrs = []

    def controller(self):
        if self.ctl is None:
            c = gpibctl.Controller(self.iface)
            try:
                c.open(sc=True, addr=BOARD_ADDR)
                c.ifc()
                c.ren(True)
            except gpibctl.Error:
                c_close_quietly(c)
                raise
            self.ctl = c
        return self.ctl

    def close(self):
        if self.ctl is not None:
            c_close_quietly(self.ctl)
            self.ctl = None

    def find_instruments(self):
        """The resource names of the listeners the bus search finds."""
        names = []
        for a in self.controller().find_listeners():
            if isinstance(a, tuple):
                names.append("GPIB%d::%d::%d::INSTR" % (self.number, a[0], a[1]))
            else:
                names.append("GPIB%d::%d::INSTR" % (self.number, a))
        return names

    def event_state(self, mask):
        """True when the driver reports any event of mask now."""
        try:
            self.controller().wait(mask, 0)
            return True
        except gpibctl.Error as e:
            if is_timeout(e):
                return False
            raise

    def poll_requesters(self):
        """Serial-polls the open devices; each one asking for service hands
        its status byte to its sessions. True when one asked."""
        c = self.controller()
        asked = False
        done = set()
        for s in list(self.instrs):
            if s.addr in done:
                continue
            done.add(s.addr)
            try:
                stb = c.spoll(s.addr, POLL_TIMEOUT)
            except gpibctl.Error as e:
                if is_timeout(e):
                    continue  # nobody at that address
                raise
            if stb & 0x40:
                asked = True
                for t in self.instrs:
                    if t.addr == s.addr:
                        t.deliver_srq(stb)
        return asked

    def wait_srq(self, session, timeout):
        """Waits until session has a service request queued, serial-polling
        the board's devices whenever SRQ is asserted. Raises
        SessionError(error_timeout) when timeout seconds (None: no limit)
        pass first; the pauses of the wait count as time spent, so a
        simulated bus in virtual time ends as a real one does."""
        c = self.controller()
        start = time.monotonic()
        paused = 0.0

        def remaining():
            if timeout is None:
                return None
            return max(0.0, timeout - max(time.monotonic() - start, paused))

        while not session.queue:
            left = remaining()
            try:
                c.wait(EV_SRQ, left)
            except gpibctl.Error as e:
                if is_timeout(e):
                    raise SessionError(StatusCode.error_timeout)
                if not (e.text == "bus error no" and e.number == ERR_SRQ_STUCK):
                    raise
            if self.poll_requesters() or session.queue:
                continue
            # SRQ is held by a device no session of ours knows: look again a
            # little later, until the time is up.
            left = remaining()
            if left is not None and left <= 0:
                raise SessionError(StatusCode.error_timeout)
            pause = SRQ_RECHECK if left is None else min(SRQ_RECHECK, left)
            c.wait(0, pause, tolerate=True)
            paused += pause
        return session.queue.popleft()


def c_close_quietly(c):
    try:
        c.close()
    except gpibctl.Error:
        pass


class Session:
    """What INSTR and INTFC sessions share: time-out, termination, END."""

    resource_class = ""

    def __init__(self, board, name):
        self.board = board
        self.name = name
        self.timeout_ms = 2000
        self.termchar = 0x0A
        self.termchar_en = False
        self.send_end = True
        self.srq_queue = False
        self.queue = collections.deque()
        self.queue_length = DEFAULT_QUEUE_LENGTH

    @property
    def ctl(self):
        return self.board.controller()

    @property
    def timeout(self):
        return seconds(self.timeout_ms)

    def eos(self):
        return self.termchar if self.termchar_en else None

    @staticmethod
    def read_status(term):
        if term == "E":
            return StatusCode.success
        if term == "e":
            return StatusCode.success_termination_character_read
        return StatusCode.success_max_count_read

    def close(self):
        pass

    # ---- attributes: (getter, setter or None) by attribute id
    def attributes(self):
        def ren_state():
            return line_state(self.ctl.lines() & LN_REN)

        return {
            constants.VI_ATTR_TMO_VALUE: (lambda: self.timeout_ms, self._set_timeout),
            constants.VI_ATTR_TERMCHAR: (lambda: self.termchar, self._set_termchar),
            constants.VI_ATTR_TERMCHAR_EN: (lambda: self.termchar_en, self._set_flag("termchar_en")),
            constants.VI_ATTR_SEND_END_EN: (lambda: self.send_end, self._set_flag("send_end")),
            constants.VI_ATTR_INTF_NUM: (lambda: self.board.number, None),
            constants.VI_ATTR_INTF_TYPE: (lambda: constants.InterfaceType.gpib, None),
            constants.VI_ATTR_INTF_INST_NAME: (lambda: "GPIB%d (%s)" % (self.board.number, self.board.iface), None),
            constants.VI_ATTR_RSRC_CLASS: (lambda: self.resource_class, None),
            constants.VI_ATTR_RSRC_NAME: (lambda: self.name, None),
            constants.VI_ATTR_RSRC_MANF_NAME: (lambda: "gpibctl", None),
            constants.VI_ATTR_RSRC_IMPL_VERSION: (lambda: 0x00100000, None),
            constants.VI_ATTR_RSRC_SPEC_VERSION: (lambda: 0x00500800, None),
            constants.VI_ATTR_RSRC_LOCK_STATE: (lambda: constants.AccessModes.no_lock, None),
            constants.VI_ATTR_IO_PROT: (lambda: constants.IOProtocol.normal, self._set_io_prot),
            constants.VI_ATTR_DMA_ALLOW_EN: (lambda: False, self._set_dma),
            constants.VI_ATTR_MAX_QUEUE_LENGTH: (lambda: self.queue_length, self._set_queue_length),
            constants.VI_ATTR_GPIB_REN_STATE: (ren_state, None),
        }

    def get_attribute(self, attr):
        entry = self.attributes().get(int(attr))
        if entry is None:
            raise SessionError(StatusCode.error_nonsupported_attribute)
        return entry[0]()

    def set_attribute(self, attr, value):
        entry = self.attributes().get(int(attr))
        if entry is None:
            raise SessionError(StatusCode.error_nonsupported_attribute)
        if entry[1] is None:
            raise SessionError(StatusCode.error_attribute_read_only)
        entry[1](value)

    def _set_timeout(self, v):
        v = int(v)
        if not 0 <= v <= TMO_INFINITE:
            raise SessionError(StatusCode.error_nonsupported_attribute_state)
        self.timeout_ms = v

    def _set_termchar(self, v):
        v = int(v)
        if not 0 <= v <= 0xFF:
            raise SessionError(StatusCode.error_nonsupported_attribute_state)
        self.termchar = v

    def _set_flag(self, field):
        def set_it(v):
            setattr(self, field, bool(v))

        return set_it

    def _set_io_prot(self, v):
        if int(v) != constants.IOProtocol.normal:
            raise SessionError(StatusCode.error_nonsupported_attribute_state)

    def _set_dma(self, v):
        if v:
            raise SessionError(StatusCode.error_nonsupported_attribute_state)

    def _set_queue_length(self, v):
        v = int(v)
        if v < 1:
            raise SessionError(StatusCode.error_nonsupported_attribute_state)
        self.queue_length = v

    # ---- events
    def enable_srq(self):
        was = self.srq_queue
        self.srq_queue = True
        return StatusCode.success_event_already_enabled if was else StatusCode.success

    def disable_srq(self):
        was = self.srq_queue
        self.srq_queue = False
        return StatusCode.success if was else StatusCode.success_event_already_disabled

    def discard_srq(self):
        had = bool(self.queue)
        self.queue.clear()
        return StatusCode.success if had else StatusCode.success_queue_already_empty

    def wait_srq(self, timeout):
        raise SessionError(StatusCode.error_nonsupported_operation)


def line_state(bit):
    return constants.LineState.asserted if bit else constants.LineState.unasserted


class InstrSession(Session):
    """GPIBb::PA[::SA]::INSTR: one device."""

    resource_class = "INSTR"

    def __init__(self, board, name, pa, sa):
        super().__init__(board, name)
        self.pa = pa
        self.sa = sa
        self.unaddress = False
        self.readdress = True
        # Status bytes the SRQ service read for this device, for read_stb.
        self.stb_pending = collections.deque(maxlen=DEFAULT_QUEUE_LENGTH)
        board.instrs.append(self)

    @property
    def addr(self):
        return self.pa if self.sa is None else (self.pa, self.sa)

    def close(self):
        if self in self.board.instrs:
            self.board.instrs.remove(self)

    def _unaddress(self):
        if self.unaddress:
            self.ctl.cmd(b"\x3f\x5f", self.timeout)  # UNL UNT

    def write(self, data):
        n = self.ctl.send(self.addr, data, self.timeout, end=self.send_end)
        self._unaddress()
        return n

    def read(self, count):
        data, term = self.ctl.receive(self.addr, count, self.timeout, eos=self.eos(), with_term=True)
        self._unaddress()
        return data, self.read_status(term)

    def read_stb(self):
        if self.stb_pending:
            return self.stb_pending.popleft()
        return self.ctl.spoll(self.addr, self.timeout)

    def clear(self):
        self.ctl.clear([self.addr], self.timeout)
        self.stb_pending.clear()

    def assert_trigger(self, protocol):
        if protocol not in (constants.TriggerProtocol.default, constants.TriggerProtocol.on):
            raise SessionError(StatusCode.error_invalid_protocol)
        self.ctl.trigger([self.addr], self.timeout)

    def control_ren(self, mode):
        c, t, a = self.ctl, self.timeout, [self.addr]
        ops = {
            constants.VI_GPIB_REN_DEASSERT: lambda: c.ren(False),
            constants.VI_GPIB_REN_ASSERT: lambda: c.ren(True),
            constants.VI_GPIB_REN_DEASSERT_GTL: lambda: (c.local(a, t), c.ren(False)),
            constants.VI_GPIB_REN_ASSERT_ADDRESS: lambda: c.remote(a, t),
            constants.VI_GPIB_REN_ASSERT_ADDRESS_LLO: lambda: c.lockout(a, t),
            constants.VI_GPIB_REN_ASSERT_LLO: lambda: c.lockout(None, t),
            constants.VI_GPIB_REN_ADDRESS_GTL: lambda: c.local(a, t),
        }
        if int(mode) not in ops:
            raise SessionError(StatusCode.error_invalid_mode)
        ops[int(mode)]()

    def deliver_srq(self, stb):
        self.stb_pending.append(stb)
        if self.srq_queue and len(self.queue) < self.queue_length:
            self.queue.append(stb)

    def wait_srq(self, timeout):
        return self.board.wait_srq(self, timeout)

    def attributes(self):
        d = super().attributes()
        d.update(
            {
                constants.VI_ATTR_GPIB_PRIMARY_ADDR: (lambda: self.pa, None),
                constants.VI_ATTR_GPIB_SECONDARY_ADDR: (
                    lambda: constants.VI_NO_SEC_ADDR if self.sa is None else self.sa,
                    None,
                ),
                constants.VI_ATTR_GPIB_UNADDR_EN: (lambda: self.unaddress, self._set_flag("unaddress")),
                constants.VI_ATTR_GPIB_READDR_EN: (lambda: self.readdress, self._set_readdress),
            }
        )
        return d

    def _set_readdress(self, v):
        # Every operation addresses its device: there is no other way here.
        if not v:
            raise SessionError(StatusCode.error_nonsupported_attribute_state)


class IntfcSession(Session):
    """GPIBb::INTFC: the board itself."""

    resource_class = "INTFC"

    def write(self, data):
        return self.ctl.write(data, self.timeout, end=self.send_end)

    def read(self, count):
        data, term = self.ctl.read(None, count, self.timeout, eos=self.eos(), with_term=True)
        return data, self.read_status(term)

    def send_ifc(self):
        self.ctl.ifc()

    def command(self, data):
        return self.ctl.cmd(data, self.timeout)

    def control_atn(self, mode):
        c = self.ctl
        ops = {
            constants.VI_GPIB_ATN_DEASSERT: c.go_to_standby,
            constants.VI_GPIB_ATN_ASSERT: lambda: c.take_control(True),
            constants.VI_GPIB_ATN_ASSERT_IMMEDIATE: lambda: c.take_control(False),
        }
        if int(mode) == constants.VI_GPIB_ATN_DEASSERT_HANDSHAKE:
            raise SessionError(StatusCode.error_nonsupported_operation)
        if int(mode) not in ops:
            raise SessionError(StatusCode.error_invalid_mode)
        ops[int(mode)]()

    def control_ren(self, mode):
        c = self.ctl
        ops = {
            constants.VI_GPIB_REN_DEASSERT: lambda: c.ren(False),
            constants.VI_GPIB_REN_ASSERT: lambda: c.ren(True),
            # Releasing REN returns every device to local.
            constants.VI_GPIB_REN_DEASSERT_GTL: lambda: c.ren(False),
            constants.VI_GPIB_REN_ASSERT_LLO: lambda: c.lockout(None, self.timeout),
        }
        if int(mode) in (
            constants.VI_GPIB_REN_ASSERT_ADDRESS,
            constants.VI_GPIB_REN_ASSERT_ADDRESS_LLO,
            constants.VI_GPIB_REN_ADDRESS_GTL,
        ):
            raise SessionError(StatusCode.error_nonsupported_operation)
        if int(mode) not in ops:
            raise SessionError(StatusCode.error_invalid_mode)
        ops[int(mode)]()

    def pass_control(self, pa, sa):
        if not 0 <= pa <= 30 or not (sa == constants.VI_NO_SEC_ADDR or 0 <= sa <= 30):
            raise SessionError(StatusCode.error_invalid_parameter)
        self.ctl.pass_control(pa if sa == constants.VI_NO_SEC_ADDR else (pa, sa), self.timeout)

    def clear(self):
        # Clearing an interface is the universal device clear.
        self.ctl.clear(None, self.timeout)

    def attributes(self):
        b = self.board

        def addr_state():
            if b.event_state(EV_TALKER):
                return constants.AddressState.talker
            if b.event_state(EV_LISTENER):
                return constants.AddressState.listenr
            return constants.AddressState.unaddressed

        d = super().attributes()
        d.update(
            {
                constants.VI_ATTR_GPIB_PRIMARY_ADDR: (lambda: BOARD_ADDR, None),
                constants.VI_ATTR_GPIB_SECONDARY_ADDR: (lambda: constants.VI_NO_SEC_ADDR, None),
                constants.VI_ATTR_GPIB_SYS_CNTRL_STATE: (lambda: True, None),
                constants.VI_ATTR_GPIB_CIC_STATE: (lambda: b.event_state(EV_CIC), None),
                constants.VI_ATTR_GPIB_ATN_STATE: (lambda: line_state(self.ctl.lines() & LN_ATN), None),
                constants.VI_ATTR_GPIB_NDAC_STATE: (lambda: line_state(self.ctl.lines() & LN_NDAC), None),
                constants.VI_ATTR_GPIB_ADDR_STATE: (addr_state, None),
            }
        )
        return d


__all__ = ["Board", "InstrSession", "IntfcSession", "SessionError", "ERR_TIMEOUT"]
