// The gateway's settings and its command line, read through one option table.
#ifndef GW_OPTIONS_H
#define GW_OPTIONS_H

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "dev_name.h"

struct board_cfg {
    int32_t board = 0;
    std::string iface;
    std::string bench;  // an instrument file to serve as this board, in place of iface
};

// An address range: family 4 or 6, the address bytes, the prefix length.
struct cidr {
    int family = 4;
    uint8_t ab[16] = {};
    int bits = 0;
    // a is 4 or 16 bytes in network order.
    bool contains(int fam, const uint8_t* a) const;
};
bool parse_cidr(const std::string& s, cidr& out);

struct gateway_config {
    std::string listen = "127.0.0.1";
    // Port of the gateway's own portmapper; with fPortmapSystem the programs
    // are registered with the system's portmapper instead.
    uint16_t portmapPort = 111;
    bool fPortmapSystem = false;
    uint16_t corePort = 0;   // 0: a free port
    uint16_t abortPort = 0;  // 0: a free port
    std::vector<board_cfg> boards;  // none given: 0=k:sim
    std::vector<std::pair<int32_t, std::string>> vcds;  // a board, and the file its simulated bus goes to
    bool fInst0 = false;
    dev_name inst0;
    std::vector<cidr> allow;  // empty: every client
    bool fHttp = false;       // serve the identification document and status page
    uint16_t httpPort = 0;    // their port; 0: a free one
    bool fNoDiscovery = false;  // no broadcast answers beyond the listen address, no mDNS
    // The Prologix protocol on board 0: a TCP port (0: a free one) and a
    // pseudo-terminal's symlink, each when asked for.
    bool fPrologixPort = false;
    uint16_t prologixPort = 0;
    std::string prologixPty;

    // Limits.
    uint32_t cConnMax = 128;           // connections in all
    uint32_t cConnPerClientMax = 0;    // connections from one address; 0: cConnMax
    uint32_t cLinksPerConnMax = 32;
    uint32_t cMaxRecvSize = 1u << 20;  // advertised; every read is capped to it
    uint32_t cRecordMax = 0;           // 0: maxRecvSize plus room for the call's fields
    uint32_t sIdleTimeout = 3600;      // seconds a silent connection is kept
    uint32_t msSrqPace = 10;           // real-time pace of idle SRQ checks

    uint32_t conn_per_client_max() const { return cConnPerClientMax ? cConnPerClientMax : cConnMax; }
    uint32_t record_max() const { return cRecordMax ? cRecordMax : cMaxRecvSize + 4096; }
};

enum class parse_result { run, help, version, error };

// Reads argv into cfg; on error, err says what was wrong.
parse_result parse_options(int argc, char* const argv[], gateway_config& cfg, std::string& err);
// The usage text: one line per option of the table.
void print_usage(std::ostream& os, const char* prog);

#endif
