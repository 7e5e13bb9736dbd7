"""PyVISA backend on the GPIB controller library: pyvisa.ResourceManager('IFACE@gu')."""

from .highlevel import GuVisaLibrary

__version__ = "1.0"

WRAPPER_CLASS = GuVisaLibrary
