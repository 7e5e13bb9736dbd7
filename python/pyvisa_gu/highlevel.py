"""The PyVISA library class of the gu backend: sessions by handle, every
failure returned as its VISA status (raised by PyVISA as VisaIOError)."""

import itertools
import os

import gpibctl
from pyvisa import constants, highlevel, rname
from pyvisa.constants import StatusCode
from pyvisa.util import LibraryPath

from .sessions import Board, InstrSession, IntfcSession, SessionError, seconds
from .status import status_of

DEFAULT_IFACE = "k:lab"

_SRQ = constants.EventType.service_request
_ALL_EVENTS = constants.EventType.all_enabled


_BENCH_FILE_ENDS = (".yaml", ".yml")
_bench_ids = itertools.count(1)


def boards_of(text):
    """Interface strings or instrument files by board number: 'k:lab',
    'k:lab,k:sim' or 'thermo.yaml'."""
    ifaces = [s.strip() for s in str(text).split(",")]
    return [s for s in ifaces if s] or [DEFAULT_IFACE]


def is_bench_file(entry):
    return entry.lower().endswith(_BENCH_FILE_ENDS)


def serve_bench_file(path):
    """A simulated bench from an instrument file, as pyvisa-sim users give
    theirs ('thermo.yaml@gu'), served in this process: (bench, interface)."""
    if not os.path.isfile(path):
        raise ValueError("%s: no such instrument file" % path)
    bench = gpibctl.sim.Bench.from_file(path)
    prefix = "pyvisa-gu-%d-%d" % (os.getpid(), next(_bench_ids))
    bench.serve(prefix)
    return bench, "k:" + prefix


def listens_at_secondary_0(c, pa):
    """PyVISA writes GPIB0::9::INSTR as GPIB0::9::0::INSTR: secondary 0 is
    meant only where the bus search finds the device there and not at its
    primary address alone (or where the interface cannot search)."""
    try:
        found = c.find_listeners([pa])
        return (pa, 0) in found and pa not in found
    except gpibctl.Error:
        return False


class EventContext:
    """What a wait_on_event hands out: the event type, and the status byte
    of the service request."""

    def __init__(self, event_type, stb):
        self.event_type = event_type
        self.stb = stb

    def get_attribute(self, attr):
        if int(attr) == constants.VI_ATTR_EVENT_TYPE:
            return self.event_type
        raise SessionError(StatusCode.error_nonsupported_attribute)

    def close(self):
        pass


class GuVisaLibrary(highlevel.VisaLibraryBase):
    """ResourceManager('IFACE@gu'): GPIB board n on the nth interface string
    of IFACE (comma-separated; k:lab when empty), through gpibctl. An entry
    ending in .yaml or .yml is an instrument file, served as a simulated
    bench in this process."""

    @staticmethod
    def get_library_paths():
        return (LibraryPath(DEFAULT_IFACE, "default"),)

    @staticmethod
    def get_debug_info():
        return {"Version": __import__("pyvisa_gu").__version__, "Module": gpibctl.__file__}

    def _init(self):
        # Benches from instrument files live as long as this library object.
        self.benches = []
        ifaces = []
        for entry in boards_of(self.library_path):
            if is_bench_file(entry):
                bench, entry = serve_bench_file(entry)
                self.benches.append(bench)
            ifaces.append(entry)
        self.boards = [Board(n, s) for n, s in enumerate(ifaces)]
        # An interface that does not open fails here, naming it, rather than
        # leaving list_resources to find nothing.
        try:
            for b in self.boards:
                b.controller()
        except gpibctl.Error:
            for b in self.boards:
                b.close()
            raise
        self.sessions = {}
        self._ids = itertools.count(1000)

    def _register(self, obj):
        sid = next(self._ids)
        self.sessions[sid] = obj
        return sid

    def _call(self, session, fn, *args, fallback=None):
        """Runs fn on the session object; returns (value, status)."""
        obj = self.sessions.get(session)
        if obj is None or obj is self:
            return fallback, self.handle_return_value(session, StatusCode.error_invalid_object)
        try:
            value = fn(obj, *args)
        except SessionError as e:
            return fallback, self.handle_return_value(session, e.status)
        except gpibctl.Error as e:
            partial = e.data if e.data is not None else fallback
            return partial, self.handle_return_value(session, status_of(e))
        if isinstance(value, tuple) and len(value) == 2 and isinstance(value[1], StatusCode):
            value, status = value
            return value, self.handle_return_value(session, status)
        return value, self.handle_return_value(session, StatusCode.success)

    def _op(self, session, name, *args, fallback=None):
        """Runs the session's method name; a kind of session without it does
        not support the operation."""

        def run(s):
            method = getattr(s, name, None)
            if method is None:
                raise SessionError(StatusCode.error_nonsupported_operation)
            return method(*args)

        return self._call(session, run, fallback=fallback)

    # ---- resource manager
    def open_default_resource_manager(self):
        return self._register(self), self.handle_return_value(None, StatusCode.success)

    def list_resources(self, session, query="?*::INSTR"):
        found = []
        for b in self.boards:
            try:
                found += b.find_instruments()
            except gpibctl.Error:
                continue  # a board that cannot be searched lists nothing
            found.append("GPIB%d::INTFC" % b.number)
        return rname.filter(found, query)

    def open(self, session, resource_name, access_mode=constants.AccessModes.no_lock,
             open_timeout=constants.VI_TMO_IMMEDIATE):
        try:
            parsed = rname.parse_resource_name(resource_name)
        except rname.InvalidResourceName:
            return 0, self.handle_return_value(None, StatusCode.error_invalid_resource_name)
        if parsed.interface_type_const != constants.InterfaceType.gpib:
            return 0, self.handle_return_value(None, StatusCode.error_resource_not_found)
        if access_mode not in (constants.AccessModes.no_lock, 0):
            return 0, self.handle_return_value(None, StatusCode.error_invalid_access_mode)
        board_no = int(parsed.board or 0)
        if not 0 <= board_no < len(self.boards):
            return 0, self.handle_return_value(None, StatusCode.error_resource_not_found)
        board = self.boards[board_no]
        try:
            c = board.controller()
            if parsed.resource_class == "INTFC":
                obj = IntfcSession(board, str(parsed))
            elif parsed.resource_class == "INSTR":
                pa = int(parsed.primary_address)
                sa = int(parsed.secondary_address) if parsed.secondary_address not in ("", None) else None
                if not 0 <= pa <= 30 or (sa is not None and not 0 <= sa <= 30):
                    return 0, self.handle_return_value(None, StatusCode.error_invalid_resource_name)
                if sa == 0 and not listens_at_secondary_0(c, pa):
                    sa = None
                name = "GPIB%d::%d%s::INSTR" % (board_no, pa, "" if sa is None else "::%d" % sa)
                obj = InstrSession(board, name, pa, sa)
            else:
                return 0, self.handle_return_value(None, StatusCode.error_resource_not_found)
        except gpibctl.Error as e:
            if "can't open" in str(e):
                return 0, self.handle_return_value(None, StatusCode.error_resource_not_found)
            return 0, self.handle_return_value(None, status_of(e))
        sid = self._register(obj)
        return sid, self.handle_return_value(sid, StatusCode.success)

    def close(self, session):
        obj = self.sessions.pop(session, None)
        if obj is None:
            return self.handle_return_value(session, StatusCode.error_invalid_object)
        if obj is self:
            for s in list(self.sessions.values()):
                if s is not self:
                    s.close()
            self.sessions.clear()
            for b in self.boards:
                b.close()
        else:
            obj.close()
        return self.handle_return_value(session, StatusCode.success)

    # ---- data
    def read(self, session, count):
        data, status = self._op(session, "read", count, fallback=b"")
        return data, status

    def write(self, session, data):
        return self._op(session, "write", bytes(data), fallback=0)

    def buffer_read(self, session, count):
        return self.read(session, count)

    def buffer_write(self, session, data):
        return self.write(session, data)

    def flush(self, session, mask):
        # Nothing is buffered on this side of the driver.
        return self._call(session, lambda s: None)[1]

    # ---- device and bus operations
    def read_stb(self, session):
        return self._op(session, "read_stb", fallback=0)

    def clear(self, session):
        return self._op(session, "clear")[1]

    def assert_trigger(self, session, protocol):
        return self._op(session, "assert_trigger", protocol)[1]

    def gpib_control_ren(self, session, mode):
        return self._op(session, "control_ren", mode)[1]

    def gpib_control_atn(self, session, mode):
        return self._op(session, "control_atn", mode)[1]

    def gpib_send_ifc(self, session):
        return self._op(session, "send_ifc")[1]

    def gpib_command(self, session, command_byte):
        return self._op(session, "command", bytes(command_byte), fallback=0)

    def gpib_pass_control(self, session, primary_address, secondary_address):
        return self._op(session, "pass_control", primary_address, secondary_address)[1]

    # ---- attributes
    def get_attribute(self, session, attribute):
        return self._op(session, "get_attribute", attribute)

    def set_attribute(self, session, attribute, attribute_state):
        return self._op(session, "set_attribute", attribute, attribute_state)[1]

    # ---- events: service requests, queue mechanism
    @staticmethod
    def _check_event(event_type, mechanism, allow_all):
        if event_type != _SRQ and not (allow_all and event_type == _ALL_EVENTS):
            raise SessionError(StatusCode.error_invalid_event)
        if mechanism == constants.EventMechanism.queue:
            return
        if allow_all and mechanism == constants.EventMechanism.all:
            return
        raise SessionError(StatusCode.error_nonsupported_mechanism)

    def enable_event(self, session, event_type, mechanism, context=None):
        def run(s):
            self._check_event(event_type, mechanism, False)
            return None, s.enable_srq()

        return self._call(session, run)[1]

    def disable_event(self, session, event_type, mechanism):
        def run(s):
            self._check_event(event_type, mechanism, True)
            return None, s.disable_srq()

        return self._call(session, run)[1]

    def discard_events(self, session, event_type, mechanism):
        def run(s):
            self._check_event(event_type, mechanism, True)
            return None, s.discard_srq()

        return self._call(session, run)[1]

    def wait_on_event(self, session, in_event_type, timeout):
        def run(s):
            if in_event_type not in (_SRQ, _ALL_EVENTS):
                raise SessionError(StatusCode.error_invalid_event)
            if not s.srq_queue:
                raise SessionError(StatusCode.error_not_enabled)
            stb = s.wait_srq(seconds(timeout))
            return self._register(EventContext(_SRQ, stb))

        context, status = self._call(session, run)
        return _SRQ, context, status

    def install_handler(self, session, event_type, handler, user_handle):
        raise highlevel.errors.VisaIOError(StatusCode.error_nonsupported_mechanism)

    def uninstall_handler(self, session, event_type, handler, user_handle=None):
        raise highlevel.errors.VisaIOError(StatusCode.error_nonsupported_mechanism)

    # ---- locks: one process, no locks to share
    def lock(self, session, lock_type, timeout, requested_key=None):
        return "", self.handle_return_value(session, StatusCode.error_nonsupported_operation)

    def unlock(self, session):
        return self.handle_return_value(session, StatusCode.error_nonsupported_operation)

    def status_description(self, session, status):
        return str(status), StatusCode.success
