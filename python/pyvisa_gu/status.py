"""The VISA status codes of gpibctl failures, as PyVISA users expect them."""

import gpibctl
from pyvisa.constants import StatusCode

# The driver's error numbers ("bus error no").
ERR_NOT_CIC = 1
ERR_NO_LISTENER = 2
ERR_ADDRESSING = 3
ERR_ARGUMENT = 4
ERR_NOT_SC = 5
ERR_TIMEOUT = 6
ERR_NOT_OPEN = 7
ERR_CAPABILITY = 11
ERR_NO_DEVICES = 14
ERR_SRQ_STUCK = 16

_BUS_ERRORS = {
    ERR_NOT_CIC: StatusCode.error_not_cic,
    ERR_NO_LISTENER: StatusCode.error_no_listeners,
    ERR_ADDRESSING: StatusCode.error_io,
    ERR_ARGUMENT: StatusCode.error_invalid_parameter,
    ERR_NOT_SC: StatusCode.error_not_system_controller,
    ERR_TIMEOUT: StatusCode.error_timeout,
    ERR_NOT_OPEN: StatusCode.error_invalid_setup,
    ERR_CAPABILITY: StatusCode.error_nonsupported_operation,
    ERR_NO_DEVICES: StatusCode.error_no_listeners,
    ERR_SRQ_STUCK: StatusCode.error_srq_not_occurred,
}

# The library's own "error no" 14: what the interface does not offer.
_LIB_UNSUPPORTED = 14


def is_timeout(err: gpibctl.Error) -> bool:
    return err.text == "bus error no" and err.number == ERR_TIMEOUT


def status_of(err: gpibctl.Error) -> StatusCode:
    """The VISA error for a failed controller operation."""
    if err.kind == gpibctl.BAD:
        return StatusCode.error_connection_lost
    if err.text == "bus error no":
        return _BUS_ERRORS.get(err.number, StatusCode.error_io)
    if err.text == "error no" and err.number == _LIB_UNSUPPORTED:
        return StatusCode.error_nonsupported_operation
    return StatusCode.error_io
