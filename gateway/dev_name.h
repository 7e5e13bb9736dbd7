// Device names of a LAN/GPIB gateway: gpibN, gpibN,PA, gpibN,PA,SA and inst0.
#ifndef GW_DEV_NAME_H
#define GW_DEV_NAME_H

#include <cstdint>
#include <string>

constexpr int32_t iDevAddrMax = 30;   // primary and secondary addresses go up to 30
constexpr int32_t iBoardMax = 99;  // gpib0 .. gpib99

struct dev_name {
    enum kind_t { device, iface, inst0 };
    kind_t kind = device;
    int32_t board = 0;
    int32_t pa = 0;
    bool fSa = false;
    int32_t sa = 0;
};

// Reads a name as VISA clients send it: any case, spaces around the parts,
// trailing NUL bytes. False for anything else, an address over 30 included.
bool parse_dev_name(const std::string& s, dev_name& out);

#endif
