// Transfers and gateway commands over the controller.
#include "bus_ops.h"

#include <chrono>
#include <cstring>
#include <sstream>

#include "log.h"
#include "reply_buffers.h"
#include "vxi11.h"

namespace {
constexpr int32_t eTimeLimit = 6;     // the driver's code for a time limit reached
constexpr uint32_t evCic = 0x001;     // driver events: controller in charge,
constexpr uint32_t evTalker = 0x004;  // addressed to talk,
constexpr uint32_t evListener = 0x008;  // addressed to listen
constexpr uint32_t lnNdac = 0x02;     // bus lines
constexpr uint32_t lnSrq = 0x20;
constexpr uint32_t lnRen = 0x40;

// Busstatus selectors.
enum : uint32_t { bsRemote = 1, bsSrq, bsNdac, bsSysCtl, bsCic, bsTalker, bsListener, bsAddress };

uint32_t get_value(const std::vector<uint8_t>& in, bool fNet) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const std::size_t k = fNet ? i : in.size() - 1 - i;
        v = v << 8 | in[k];
    }
    return v;
}

std::vector<uint8_t> put_value(uint32_t v, std::size_t n, bool fNet) {
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const uint8_t b = static_cast<uint8_t>(v >> (8 * i));
        out[fNet ? n - 1 - i : i] = b;
    }
    return out;
}

// A level event by a wait with no time: present or not; fails with 17.
bool event_now(gu_ctl& c, uint32_t ev, int32_t& err, const std::string& what) {
    c.wait(ev, time_val{0, 0}, false);
    if (c.good()) return true;
    if (c.text && std::strcmp(c.text, "bus error no") == 0 && c.number == eTimeLimit) return false;
    err = vxi_error(c, what);
    return false;
}
}  // namespace

time_val ms_time(uint32_t ms) { return time_val{ms / 1000, ms % 1000 * 1000000u}; }

int32_t vxi_error(const gu_ctl& c, const std::string& what) {
    if (!c.failed()) return vxeNone;
    std::ostringstream os;
    os << what << ": " << gu_explain(c.stat());
    gw_log(os.str());
    if (c.text && std::strcmp(c.text, "bus error no") == 0 && c.number == eTimeLimit) return vxeTimeout;
    return vxeIo;
}

write_result bus_write(gu_ctl& c, const bus_addr* a, const uint8_t* data, std::size_t n, bool fEnd,
                       const time_val& ti, std::atomic<bool>& fAbort, const std::string& what) {
    write_result res;
    std::size_t done = 0;
    bool fFirst = true;
    // The write core has no gate of its own: a failure left by the job
    // before (an expired SRQ check) would be taken for this write's.
    if (!a) c.begin();
    while (fFirst || done < n) {
        if (fAbort.exchange(false)) {
            res.error = vxeAbort;
            break;
        }
        const std::size_t left = n - done;
        const std::size_t piece = left < cTransferPiece ? left : cTransferPiece;
        term_out to;
        to.set_end(fEnd && piece == left);
        int32_t count = static_cast<int32_t>(piece);
        // The first piece addresses the device; the rest follow it as data.
        // Addressing on its own first, so a failure there counts no bytes.
        bool fAddressed = true;
        if (fFirst && a) {
            c.address_listeners(addr_list{*a}, ti);
            fAddressed = !c.failed();
            if (!fAddressed) count = 0;
        }
        if (fAddressed) count = c.cwr(data + done, count, ti, &to);
        fFirst = false;
        done += static_cast<std::size_t>(count);
        res.error = vxi_error(c, what);
        if (res.error || count == 0) break;
    }
    res.size = static_cast<uint32_t>(done);
    return res;
}

namespace {
bool timed_out(const gu_ctl& c) {
    return c.failed() && c.text && std::strcmp(c.text, "bus error no") == 0 && c.number == eTimeLimit;
}

// A wait of one time limit, given to the driver in slices, so that between
// them an abort, the link's end or the stop can be seen.
class wait_slices {
public:
    explicit wait_slices(const time_val& ti)
        : nsLimit(static_cast<uint64_t>(ti.seconds) * 1000000000u + ti.nanoseconds), nsLeft(nsLimit),
          fSlice(nsLimit > nsSliceFrom) {}
    // The time limit of the next driver request.
    time_val next() {
        nsCall = fSlice && nsLeft > nsSlice ? nsSlice : nsLeft;
        t0 = clock::now();
        return time_val{static_cast<uint32_t>(nsCall / 1000000000u), static_cast<uint32_t>(nsCall % 1000000000u)};
    }
    // After the request: true when only its slice ran out, so the wait goes on.
    bool goes_on(const gu_ctl& c) {
        if (!timed_out(c) || nsCall >= nsLeft) return false;
        nsLeft -= nsCall;
        // A driver whose waits return at once (a bench on virtual time) gets
        // the rest of the limit in one request: slicing would only spin.
        if (clock::now() - t0 < std::chrono::nanoseconds(nsCall / 2)) fSlice = false;
        return true;
    }
    // Something arrived: the next wait has the whole limit again.
    void renew() { nsLeft = nsLimit; }

private:
    using clock = std::chrono::steady_clock;
    static constexpr uint64_t nsSlice = uint64_t{msWaitSlice} * 1000000u;
    // Limits up to this go in one request, as a client's own: a peer that
    // gets the slices as calls of their own (another gateway) would take
    // each expired slice for a failed read.
    static constexpr uint64_t nsSliceFrom = uint64_t{60} * 1000000000u;
    const uint64_t nsLimit;
    uint64_t nsLeft;
    uint64_t nsCall = 0;
    bool fSlice;
    clock::time_point t0;
};

bool cancelled(std::atomic<bool>& fAbort, const std::atomic<bool>* pEnded) {
    return fAbort.exchange(false) || (pEnded && pEnded->load());
}
}  // namespace

int32_t bus_spoll(gu_ctl& c, const bus_addr& a, const time_val& ti, uint8_t& stb, std::atomic<bool>& fAbort,
                  const std::string& what, const std::atomic<bool>* pEnded) {
    wait_slices wait(ti);
    for (;;) {
        if (cancelled(fAbort, pEnded)) return vxeAbort;
        // Each slice is a whole poll again: the first one's addressing stays
        // harmless, and the poll that answers ends it as usual.
        c.spoll(stb, a, wait.next());
        if (!wait.goes_on(c)) return vxi_error(c, what);
    }
}

read_result bus_read(gu_ctl& c, const bus_addr* a, std::size_t cap, std::size_t requestSize, const term_in& tin,
                     const time_val& ti, std::atomic<bool>& fAbort, const std::string& what,
                     const std::atomic<bool>* pEnded, std::size_t cHead) {
    read_result res;
    // Nothing asked: nothing to read, and no time limit to reach.
    if (requestSize == 0) {
        res.reason = reasonCount;
        res.data.resize(cHead);
        return res;
    }
    // A large read reuses a reply's storage that has been written out.
    res.data = take_reply_buffer(cHead + cap);
    uint8_t* const pData = res.data.data() + cHead;
    std::size_t got = 0;
    bool fFirst = true;
    // Each piece has the whole limit for its wait.
    wait_slices wait(ti);
    while (fFirst || got < cap) {
        if (cancelled(fAbort, pEnded)) {
            res.error = vxeAbort;
            break;
        }
        const std::size_t left = cap - got;
        int32_t n = static_cast<int32_t>(left < cTransferPiece ? left : cTransferPiece);
        int32_t term = 0;
        // Addressing on its own first, so a failure there returns no bytes.
        // With no address, the talker is the one command bytes addressed,
        // and the status left by the job before is not this read's.
        if (fFirst && a) {
            c.address_talker(*a, ti);
            if (c.failed()) {
                res.error = vxi_error(c, what);
                break;
            }
        }
        fFirst = false;
        const time_val tiCall = wait.next();
        // crd has no gate, so the status of a slice before must not linger.
        c.reset();
        n = c.crd(pData + got, n, tiCall, tin, &term);
        got += static_cast<std::size_t>(n);
        if (wait.goes_on(c)) continue;
        res.error = vxi_error(c, what);
        if (res.error) break;
        wait.renew();
        if (term == 'E') res.reason |= reasonEnd;
        if (term == 'e') res.reason |= reasonTermChar;
        // END on the termination character is both reasons.
        if (term == 'E' && tin.cEos && got && pData[got - 1] == static_cast<uint8_t>(tin.chEos[0]))
            res.reason |= reasonTermChar;
        if (res.reason) break;
    }
    if (!res.error && got == requestSize) res.reason |= reasonCount;
    // Full to the cap but short of requestSize: not a reason, yet no time-out
    // either; the client reads on.
    if (!res.error && !res.reason && got == cap) {
        res.data.resize(cHead + got);
        return res;
    }
    // A read that ended for no reason of its own ran out of time.
    if (!res.error && !res.reason) res.error = vxeTimeout;
    res.data.resize(cHead + got);
    return res;
}

bool docmd_known(int32_t cmd) {
    switch (cmd) {
    case cmdSendCommand:
    case cmdBusStatus:
    case cmdAtnControl:
    case cmdRenControl:
    case cmdPassControl:
    case cmdBusAddress:
    case cmdIfcControl:
        return true;
    default:
        return false;
    }
}

docmd_result bus_docmd(gu_ctl& c, int32_t cmd, const std::vector<uint8_t>& in, bool fNet, int32_t datasize,
                       const time_val& ti, const std::string& what) {
    docmd_result res;
    auto sized = [&](std::size_t n) {
        if (static_cast<std::size_t>(datasize) == n && in.size() == n) return true;
        res.error = vxeParameter;
        return false;
    };
    switch (cmd) {
    case cmdSendCommand: {
        if (in.empty() || in.size() > 0x7FFFFFFF) {
            res.error = vxeParameter;
            break;
        }
        const int32_t n = c.cmd(in.data(), static_cast<int32_t>(in.size()), ti);
        res.error = vxi_error(c, what);
        res.data.assign(in.begin(), in.begin() + n);
        break;
    }
    case cmdBusStatus: {
        if (!sized(2)) break;
        const uint32_t sel = get_value(in, fNet);
        uint32_t v = 0;
        uint32_t lines = 0;
        switch (sel) {
        case bsRemote:
        case bsSrq:
        case bsNdac:
            c.iblines(lines);
            res.error = vxi_error(c, what);
            v = (lines & (sel == bsRemote ? lnRen : sel == bsSrq ? lnSrq : lnNdac)) != 0;
            break;
        case bsSysCtl:
            v = c.fSc ? 1 : 0;
            break;
        case bsCic:
            v = event_now(c, evCic, res.error, what);
            break;
        case bsTalker:
            v = event_now(c, evTalker, res.error, what);
            break;
        case bsListener:
            v = event_now(c, evListener, res.error, what);
            break;
        case bsAddress:
            v = static_cast<uint32_t>(c.addrOwn.iPa);
            break;
        default:
            res.error = vxeParameter;
        }
        if (!res.error) res.data = put_value(v, 2, fNet);
        break;
    }
    case cmdAtnControl:
        if (!sized(2)) break;
        get_value(in, fNet) ? c.take_control(true) : c.go_to_standby();
        res.error = vxi_error(c, what);
        res.data = in;
        break;
    case cmdRenControl:
        if (!sized(2)) break;
        c.ren(get_value(in, fNet) != 0);
        res.error = vxi_error(c, what);
        res.data = in;
        break;
    case cmdPassControl: {
        if (!sized(4)) break;
        const uint32_t pa = get_value(in, fNet);
        if (pa > 30) {
            res.error = vxeParameter;
            break;
        }
        c.pass_control(bus_addr{static_cast<int32_t>(pa), false, 0}, ti);
        res.error = vxi_error(c, what);
        res.data = in;
        break;
    }
    case cmdBusAddress: {
        if (!sized(4)) break;
        const uint32_t pa = get_value(in, fNet);
        if (pa > 30) {
            res.error = vxeParameter;
            break;
        }
        // The interface takes its new address from a fresh open.
        c.open(c.fSc, bus_addr{static_cast<int32_t>(pa), false, 0});
        res.error = vxi_error(c, what);
        res.data = in;
        break;
    }
    case cmdIfcControl:
        c.ifc();
        res.error = vxi_error(c, what);
        break;
    default:
        res.error = vxeUnsupported;
    }
    return res;
}
