// Byte streams to an adapter: a TCP connection, or a serial port (a
// pseudo-terminal too). One file per platform implements these; every call
// blocks for at most the time it is given and returns the system's error
// code in err when it fails.
#ifndef GU_STREAM_H
#define GU_STREAM_H

#include <cstddef>
#include <cstdint>

struct byte_stream {
    intptr_t h = -1;
    bool is_open() const { return h != -1; }
};

// Connects to host (a name, an IPv4 address or an IPv6 one) at port.
bool stream_open_tcp(const char* host, uint16_t port, uint32_t msLimit, byte_stream& s, uint32_t& err);
// Opens a serial port in raw mode at baud (0: leave the rate as it is).
bool stream_open_serial(const char* path, uint32_t baud, byte_stream& s, uint32_t& err);
// Writes all n bytes within msLimit.
bool stream_write(byte_stream& s, const void* p, std::size_t n, uint32_t msLimit, uint32_t& err);
// Waits at most msLimit for bytes: the count read, 0 when none came in
// time, -1 when the stream failed or its far end closed it.
long stream_read(byte_stream& s, void* p, std::size_t room, uint32_t msLimit, uint32_t& err);
void stream_close(byte_stream& s);
// A monotonic clock in milliseconds.
uint64_t stream_now_ms();
// The codes of a far end that closed the stream, of one that stayed silent,
// and of a peer that broke the protocol.
uint32_t stream_err_closed();
uint32_t stream_err_timeout();
uint32_t stream_err_protocol();

#endif
