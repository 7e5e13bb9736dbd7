// The controller library: the status record's printed forms, the handle,
// the controller object and its operations.
#include "gu_c.h"

#include <cstdio>
#include <new>
#include <ostream>

namespace {
// Status texts of checks name this module and the check's fixed number.
const char szModule[] = "gu_c";
constexpr int32_t lineChanFailed = 155;
constexpr int32_t lineChanOpen = 788;
constexpr int32_t lineNoTransport = 814;
constexpr int32_t lineCtlOpen = 821;
constexpr int32_t lineNoMemory = 830;

const char szBusErr[] = "bus error no";
const char szErrNo[] = "error no";
}  // namespace

// ---- the status record ----------------------------------------------------

std::ostream& operator<<(std::ostream& os, const gu_stat& s) {
    os << "stat=";
    switch (s.kind) {
        case gu_stat::kGood: os << "good"; break;
        case gu_stat::kFail: os << "fail"; break;
        case gu_stat::kBad: os << "bad"; break;
        default: os << std::hex << s.kind; break;
    }
    os << " (";
    if (s.text) os << s.text;
    return os << ") " << std::dec << s.number;
}

void gu_stat::format(char* buf, std::size_t size) const {
    if (!buf || size == 0) return;
    std::snprintf(buf, size, "stat=%x (%s %d)", static_cast<unsigned>(kind), text ? text : "-nil-",
                  static_cast<int>(number));
}

// ---- handle and controller --------------------------------------------------

gu_handle::gu_handle(const char* iface) {
    connector* conn = transport_lookup(iface ? iface : "");
    if (!conn) {
        bad(szModule, lineNoTransport);
        return;
    }
    pCtl = new (std::nothrow) gu_ctl(*conn);
    delete conn;
    if (!pCtl) {
        bad(szModule, lineNoMemory);
        return;
    }
    if (!pCtl->good()) fail(szModule, lineCtlOpen);
}

gu_handle::~gu_handle() { delete pCtl; }

gu_ctl* gu_handle::release() {
    gu_ctl* p = pCtl;
    pCtl = nullptr;
    return p;
}

gu_ctl::gu_ctl(connector& conn) {
    for (int i = 0; i < cIfaces; ++i) {
        if (conn.open_channel(apChan[i], &gco, i).failed()) {
            fail(szModule, lineChanOpen);
            break;
        }
    }
}

gu_ctl::~gu_ctl() {
    // Channels refer to the descriptor, so they go first.
    for (int i = 0; i < cIfaces; ++i) delete apChan[i];
}

void gu_ctl::take_reply(const uc_stat& rep) {
    eBusErr = static_cast<int32_t>(rep.eErr);
    if (eBusErr != 0) fail(szBusErr, eBusErr);
}

void gu_ctl::chan_failed(const channel*) { bad(szModule, lineChanFailed); }

void gu_ctl::set_error(int32_t code) {
    eBusErr = code;
    if (code != 0) fail(szErrNo, code);
}

// ---- operations -------------------------------------------------------------
