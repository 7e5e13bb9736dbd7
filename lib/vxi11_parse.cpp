// The vxi11 interface string: HOST[:PORT]/gpibN after "vxi11:".
#include <cstdlib>
#include <cstring>

#include "vxi11_transport.h"

namespace {
// Splits the string at its last slash, checks the link name after it, then finds where the host
// ends and whether a port follows. The target is reset first and may be partly filled when the
// result is false.
constexpr long portMax = 65535;

// Room for cMax + 1 characters is needed in out, for the terminator.
bool copy_to(char* out, std::size_t cMax, const char* p, std::size_t n) {
    if (n == 0 || n > cMax) return false;
    std::memcpy(out, p, n);
    out[n] = '\0';
    return true;
}

// gpib, then one or more digits.
bool link_ok(const char* s) {
    if (std::strncmp(s, "gpib", 4) != 0 || !s[4]) return false;
    for (const char* p = s + 4; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}
}  // namespace

bool vxi11_parse(const char* rest, vxi11_target& t) {
    t = vxi11_target{};
    const char* slash = std::strrchr(rest, '/');
    if (!slash || !link_ok(slash + 1)) return false;
    if (!copy_to(t.szLink, vxi11_target::cLinkMax, slash + 1, std::strlen(slash + 1))) return false;
    const char* hostEnd = slash;
    const char* host = rest;
    const char* colon = nullptr;
    if (*rest == '[') {
        // The search stops at the slash, so a bracket in the link part can't close the host.
        const char* close = static_cast<const char*>(std::memchr(rest, ']', static_cast<std::size_t>(slash - rest)));
        if (!close) return false;
        host = rest + 1;
        hostEnd = close;
        if (close + 1 != slash) {
            if (close[1] != ':') return false;
            colon = close + 1;
        }
    } else {
        for (const char* p = rest; p < slash; ++p) {
            if (*p != ':') continue;
            if (colon) return false;  // an IPv6 address goes in brackets
            colon = p;
        }
        if (colon) hostEnd = colon;
    }
    if (colon) {
        const char* digits = colon + 1;
        if (digits == slash) return false;
        long port = 0;
        for (const char* p = digits; p < slash; ++p) {
            if (*p < '0' || *p > '9') return false;
            port = port * 10 + (*p - '0');
            // Tested at each digit so a long number can't overflow: 65536 fails on its last digit.
            if (port > portMax) return false;
        }
        if (port == 0) return false;
        t.portmap = static_cast<uint16_t>(port);
    }
    // An empty host, as in []/gpib0, fails here through copy_to's zero length.
    return copy_to(t.szHost, vxi11_target::cHostMax, host, static_cast<std::size_t>(hostEnd - host));
}
