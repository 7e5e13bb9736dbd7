// libgpib's configuration parser on any text: a verdict, a message that is
// a terminated string inside its buffer, nothing read or written outside.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ib_conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static ib_conf c;
    char msg[256];
    std::memset(msg, 'x', sizeof msg);
    const bool ok = ib_conf_parse(reinterpret_cast<const char*>(data), size, "fuzz.conf", c, msg, sizeof msg);
    if (!ok && std::memchr(msg, 0, sizeof msg) == nullptr) __builtin_trap();
    if (ok) {
        for (int i = 0; i < c.cDev; ++i)
            if (c.aDev[i].iMinor < 0 || c.aDev[i].iMinor >= ib_conf::kBoards ||
                !c.aBoard[c.aDev[i].iMinor].fUsed)
                __builtin_trap();
        for (const ib_conf_iface& b : c.aBoard)
            if (b.fUsed && (b.iPad < 0 || b.iPad > 30 || std::memchr(b.szType, 0, sizeof b.szType) == nullptr))
                __builtin_trap();
    }
    return 0;
}
