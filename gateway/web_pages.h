// What the gateway's web page shows, and its two documents rendered from
// it: the LXI identification document and the status page. Pure text.
#ifndef GW_WEB_PAGES_H
#define GW_WEB_PAGES_H

#include <cstdint>
#include <string>
#include <vector>

struct web_instrument {
    int32_t pa = 0;
    bool fSa = false;
    int32_t sa = 0;
    std::string identity;  // its answer to *IDN?, empty when it gave none
};

struct web_board {
    int32_t board = 0;
    std::string iface;
    bool fSearched = false;    // a listener search has finished
    std::string searchError;   // why the last search failed, if it did
    std::vector<web_instrument> found;
    int srq = -1;              // the SRQ line when last looked at: 1 asserted, 0 not, -1 unknown
    bool fSrqWatched = false;  // someone listens for SRQ on this board
};

struct web_link {
    int32_t lid = 0;
    std::string device;  // gpibN[,PA[,SA]]
    std::string client;  // the client's address
    bool fLocked = false;
    bool fSrq = false;   // SRQ enabled for this link
};

struct web_client {
    std::string address;
    uint32_t cConnections = 0;
};

struct web_status {
    std::string host;     // the address the client reached the page at
    uint16_t httpPort = 0;
    std::string hostname;  // the machine's name
    std::string version;   // the gateway's version
    std::vector<web_board> boards;
    std::vector<web_link> links;
    std::vector<web_client> clients;
};

// The VISA resource name of an instrument on a board, as a client on host uses it.
std::string device_uri(const std::string& host, int32_t board, const web_instrument& d);
// Text safe inside XML or HTML content and attribute values; bytes that
// XML 1.0 cannot hold at all are shown as \xNN.
std::string markup_escape(const std::string& s);

std::string lxi_identification(const web_status& st);
std::string status_page(const web_status& st);

#endif
