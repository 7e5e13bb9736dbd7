// The vxi11 transport: a LAN/GPIB gateway's interface link (VXI-11) as the
// controller driver, for strings vxi11:HOST[:PORT]/gpibN.
#ifndef GU_VXI11_TRANSPORT_H
#define GU_VXI11_TRANSPORT_H

#include <cstdint>

#include "umi_user.h"

// What an interface string names: the gateway's host, its portmapper's
// port, and the interface link.
struct vxi11_target {
    static constexpr int cHostMax = 255;
    static constexpr int cLinkMax = 15;
    char szHost[cHostMax + 1] = {};
    uint16_t portmap = 111;
    char szLink[cLinkMax + 1] = {};
};

// Reads the text after "vxi11:": HOST[:PORT]/gpibN, an IPv6 HOST in
// brackets. False for anything else (no link, a link other than gpibN, a
// port outside 1..65535, a host or link too long).
bool vxi11_parse(const char* rest, vxi11_target& t);

// Accepts strings that begin with "vxi11:" and parse; built where the
// project has its VXI-11 client (otherwise it accepts nothing).
class vxi11_transport : public transport {
public:
    vxi11_transport() : transport("vxi11") {}
    connector* create(const char* whole, const char* rest) override;
    // Whether this build has the client, so that create can accept.
    static bool built();
};

#endif
