// Each VXI-11 transfer and gateway command as the library's operations,
// run on the board's worker; the outcome in the protocol's terms.
#ifndef GW_BUS_OPS_H
#define GW_BUS_OPS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gu_c.h"

// Pieces of a transfer; an abort is seen between them.
constexpr std::size_t cTransferPiece = 65536;
// A read's wait for its talker with a time limit over a minute goes in slices
// of this many milliseconds, so that an abort, the link's end or the
// gateway's stop ends even a wait with no time limit to speak of.
constexpr uint32_t msWaitSlice = 100;

time_val ms_time(uint32_t ms);
// The protocol's error for the controller's status (0 when good): 15 for a
// time limit, 17 for any other failure, logged with what.
int32_t vxi_error(const gu_ctl& c, const std::string& what);

struct write_result {
    int32_t error = 0;
    uint32_t size = 0;
};
// send to a, with END on the last byte when fEnd; with no a (the interface
// link) the bytes go to the listeners that command bytes addressed. size is
// what moved, 0 when the device could not be addressed.
write_result bus_write(gu_ctl& c, const bus_addr* a, const uint8_t* data, std::size_t n, bool fEnd,
                       const time_val& ti, std::atomic<bool>& fAbort, const std::string& what);

struct read_result {
    int32_t error = 0;
    int32_t reason = 0;
    std::vector<uint8_t> data;
};
// receive of at most cap bytes (the client's requestSize within maxRecvSize)
// from a; tin carries the termination character; ti limits the wait for each
// piece. With no a, from the talker that command bytes addressed. Count
// reached (REQCNT) only when requestSize bytes came: a read that filled the
// cap alone has reason 0. pEnded, when given and set: the link ended or the
// gateway stops, and the read ends as an aborted one. cHead: room left at the
// front of data for the reply's header, so the bytes are read where they go
// out from, with no copy; they follow it.
read_result bus_read(gu_ctl& c, const bus_addr* a, std::size_t cap, std::size_t requestSize, const term_in& tin,
                     const time_val& ti, std::atomic<bool>& fAbort, const std::string& what,
                     const std::atomic<bool>* pEnded = nullptr, std::size_t cHead = 0);
// A read of requestSize cap.
inline read_result bus_read(gu_ctl& c, const bus_addr* a, std::size_t cap, const term_in& tin, const time_val& ti,
                            std::atomic<bool>& fAbort, const std::string& what) {
    return bus_read(c, a, cap, cap, tin, ti, fAbort, what);
}

// A serial poll into stb; its wait goes in slices as a read's does. The
// protocol's error (23 when aborted, or when pEnded is set).
int32_t bus_spoll(gu_ctl& c, const bus_addr& a, const time_val& ti, uint8_t& stb, std::atomic<bool>& fAbort,
                  const std::string& what, const std::atomic<bool>* pEnded = nullptr);

struct docmd_result {
    int32_t error = 0;
    std::vector<uint8_t> data;
};
// A gateway command on the interface link; fNet: multi-byte values are
// big-endian, else in the client's order, taken as little-endian.
docmd_result bus_docmd(gu_ctl& c, int32_t cmd, const std::vector<uint8_t>& in, bool fNet, int32_t datasize,
                       const time_val& ti, const std::string& what);
// Whether cmd is one of the gateway commands that bus_docmd carries out.
bool docmd_known(int32_t cmd);

#endif
