// Byte streams on Windows: not yet offered; every open says so, and the
// rest of the library builds and runs without them.
#include <windows.h>

#include "dev/stream.h"

namespace {
constexpr uint32_t errNotSupported = 50;  // ERROR_NOT_SUPPORTED
constexpr uint32_t errInvalidData = 13;   // ERROR_INVALID_DATA
constexpr uint32_t errNetReset = 64;      // ERROR_NETNAME_DELETED
constexpr uint32_t errTimeout = 1460;     // ERROR_TIMEOUT
}  // namespace

bool stream_open_tcp(const char*, uint16_t, uint32_t, byte_stream&, uint32_t& err) {
    err = errNotSupported;
    return false;
}

bool stream_open_serial(const char*, uint32_t, byte_stream&, uint32_t& err) {
    err = errNotSupported;
    return false;
}

bool stream_write(byte_stream&, const void*, std::size_t, uint32_t, uint32_t& err) {
    err = errNotSupported;
    return false;
}

long stream_read(byte_stream&, void*, std::size_t, uint32_t, uint32_t& err) {
    err = errNotSupported;
    return -1;
}

void stream_close(byte_stream& s) { s.h = -1; }

uint64_t stream_now_ms() { return ::GetTickCount64(); }

uint32_t stream_err_closed() { return errNetReset; }
uint32_t stream_err_protocol() { return errInvalidData; }
uint32_t stream_err_timeout() { return errTimeout; }
