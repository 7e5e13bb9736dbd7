"""Runs one file of the real-client tests with pytest; exit 77 (a skip for ctest) when pytest is missing."""
import os
import sys

try:
    import pytest
except ImportError:
    print("skipped: pytest is not installed for %s (Debian: python3-pytest)" % sys.executable)
    sys.exit(77)

# Nothing written into the source tree: no caches, no byte code.
sys.dont_write_bytecode = True
sys.exit(pytest.main(["-q", "-rs", "-p", "no:cacheprovider", os.path.join(os.path.dirname(__file__), sys.argv[1])]
                     + sys.argv[2:]))
