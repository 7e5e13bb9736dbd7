// The portmapper program (version 2, over TCP and UDP): GETPORT, DUMP and
// NULL answered from a table of the gateway's own programs, and the calls
// that register them with the system's portmapper instead.
#ifndef GW_PORTMAP_H
#define GW_PORTMAP_H

#include <cstdint>
#include <vector>

#include "rpc.h"

constexpr uint32_t progPortmap = 100000;
constexpr uint32_t versPortmap = 2;
constexpr uint32_t pmapNull = 0;
constexpr uint32_t pmapSet = 1;
constexpr uint32_t pmapUnset = 2;
constexpr uint32_t pmapGetport = 3;
constexpr uint32_t pmapDump = 4;
constexpr uint32_t protTcp = 6;
constexpr uint32_t protUdp = 17;

struct pmap_mapping {
    uint32_t prog = 0;
    uint32_t vers = 0;
    uint32_t prot = 0;
    uint32_t port = 0;
};

// The answer to one portmapper call (program and version already matched):
// a framed reply record.
void portmap_answer(const rpc_call& call, const std::vector<pmap_mapping>& table, std::vector<uint8_t>& out);

// A framed SET or UNSET call for one mapping.
void portmap_call(std::vector<uint8_t>& out, uint32_t xid, uint32_t proc, const pmap_mapping& m);

#endif
