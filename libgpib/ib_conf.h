// The configuration file in the gpib.conf format: interface and device blocks.
#ifndef IB_CONF_H
#define IB_CONF_H

#include <cstddef>

struct ib_conf_iface {
    bool fUsed = false;
    int iLine = 0;  // where the block starts, for messages
    char szName[64] = {};
    char szType[512] = {};
    int iPad = 0;
    int iSad = 0;  // 0 none, else 0x60 + n
    int iTmo = 12;  // T3s
    int iEos = 0;   // flags in the high byte, as ibeos takes it
    bool fEot = true;
    bool fMaster = true;
};

struct ib_conf_dev {
    int iLine = 0;
    int iMinor = 0;
    char szName[64] = {};
    int iPad = 0;
    int iSad = 0;
    int iTmo = 12;
    int iEos = 0;
    bool fEot = true;
};

struct ib_conf {
    static constexpr int kBoards = 16;
    static constexpr int kDevices = 128;
    ib_conf_iface aBoard[kBoards];
    ib_conf_dev aDev[kDevices];
    int cDev = 0;
};

// The built-in configuration: board 0, "gpib0", on the simulated bench.
void ib_conf_default(ib_conf& c);
// Parses a whole file's text; on a fault fills msg with "name:line: what".
bool ib_conf_parse(const char* text, std::size_t n, const char* name, ib_conf& c, char* msg,
                   std::size_t size);
// Reads and parses the file; a file that cannot be read is a fault with the
// system's words, and *err gets its errno (EINVAL for a bad file).
bool ib_conf_load(const char* path, ib_conf& c, char* msg, std::size_t size, int* err);

#endif
