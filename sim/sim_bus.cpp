// The simulated IEEE-488 bus: addressing by command bytes, the controller's
// state, data between talker and listeners, SRQ, lines and virtual time.
#include "sim_bus.h"

#include "ieee488.h"
#include "sim_codes.h"

namespace {
// Command bytes use seven bits; the eighth is not part of the message.
constexpr uint8_t chMask7 = 0x7F;
constexpr int32_t iUnaddress = 31;  // LAD 31 is UNL, TAD 31 is UNT

bool matches_secondary(const sim_node& n, int32_t sa) { return n.addr.fSa && n.addr.iSa == sa; }
}  // namespace

sim_bus::sim_bus(uint32_t linec) : aNode(1), fLinec(linec) {}

void sim_bus::attach(sim_device* dev, const sim_addr& a) {
    sim_node n;
    n.addr = a;
    n.pDev = dev;
    dev->attach(&clk);
    aNode.push_back(n);
}

const sim_node* sim_bus::node(const sim_addr& a) const {
    for (std::size_t i = 1; i < aNode.size(); ++i) {
        const sim_node& n = aNode[i];
        if (n.addr.iPa == a.iPa && n.addr.fSa == a.fSa && (!a.fSa || n.addr.iSa == a.iSa)) return &n;
    }
    return nullptr;
}

bool sim_bus::any_device() const { return aNode.size() > 1; }

bool sim_bus::any_device_listens() const {
    for (std::size_t i = 1; i < aNode.size(); ++i)
        if (aNode[i].fListen) return true;
    return false;
}

void sim_bus::set_remote(sim_node& n, bool fRemote, bool fLockout) {
    if (n.fRemote == fRemote && n.fLockout == fLockout) return;
    n.fRemote = fRemote;
    n.fLockout = fLockout;
    if (n.pDev) n.pDev->remote(fRemote, fLockout);
}

// ---- the interface's requests ---------------------------------------------

uint32_t sim_bus::open(bool sc, const sim_addr& own) {
    if (own.iPa < 0 || own.iPa > iAddrMax || (own.fSa && (own.iSa < 0 || own.iSa > iAddrMax)))
        return errArgument;
    fOpen = true;
    fSc = sc;
    // A system controller is in charge from the start; IFC is still how it
    // puts the devices in a known state.
    fCic = sc;
    fPassed = false;
    fAtn = false;
    fIst = false;
    fReadIdle = false;
    evLatched = 0;
    aNode[0] = sim_node();
    aNode[0].addr = own;
    trace_lines();
    return errNone;
}

void sim_bus::close() {
    // The interface goes off the bus: it releases ATN and REN.
    if (fRen) ren(false);
    fOpen = false;
    fCic = false;
    fAtn = false;
    aNode[0].fListen = aNode[0].fTalk = false;
    trace_lines();
    if (pVcd) pVcd->flush();
}

uint32_t sim_bus::ifc(sim_time tiHold) {
    fReadIdle = false;
    if (!fOpen) return errNotOpen;
    if (!fSc) return errNotSc;
    trace_lines(lnIfc);
    clk.move_to(clk.now() + tiHold);
    advance_devices();
    for (sim_node& n : aNode) {
        n.fListen = n.fTalk = false;
        n.ePend = sim_node::pendNone;
    }
    fSpms = false;
    fCic = true;
    fPassed = false;
    fAtn = true;
    trace_lines();
    return errNone;
}

uint32_t sim_bus::ren(bool fSet) {
    if (!fOpen) return errNotOpen;
    if (!fSc) return errNotSc;
    fRen = fSet;
    if (!fSet)
        for (sim_node& n : aNode) set_remote(n, false, false);
    trace_lines();
    return errNone;
}

uint32_t sim_bus::take_control(bool fCa) {
    if (!fOpen) return errNotOpen;
    // The standby that follows TCT is how a controller completes the pass;
    // ATN is already released, so it succeeds and changes nothing.
    if (!fCic && fPassed && !fCa) return errNone;
    if (!fCic) return errNotCic;
    fAtn = fCa;
    trace_lines();
    return errNone;
}

uint32_t sim_bus::set_ist(bool f) {
    if (!fOpen) return errNotOpen;
    fIst = f;
    return errNone;
}

uint32_t sim_bus::local_ppc(bool fEnable, uint32_t sppp) {
    if (!fOpen) return errNotOpen;
    sim_node& n = aNode[0];
    n.fPpOn = fEnable;
    n.fPpSense = (sppp & fPpeSense) != 0;
    n.iPpLine = static_cast<int32_t>(sppp & fPpeLines);
    return errNone;
}

uint32_t sim_bus::ppoll(uint32_t& ppr) {
    if (!fOpen) return errNotOpen;
    if (!fCic) return errNotCic;
    advance_devices();
    ppr = 0;
    for (const sim_node& n : aNode) {
        if (!n.fPpOn) continue;
        const bool ist = n.pDev ? n.pDev->ist() : fIst;
        if (ist == n.fPpSense) ppr |= 1u << n.iPpLine;
    }
    return errNone;
}

uint32_t sim_bus::lines(uint32_t& word) const {
    if (!fOpen) return errNotOpen;
    if (fLinec == 0) return errCapability;
    word = 0;
    if (fAtn) word |= lnAtn;
    // Under ATN every device takes part in the handshake; in standby only
    // the listeners do, which is what the listener search reads.
    if (fAtn ? any_device() : any_device_listens()) word |= lnNdac;
    if (srq()) word |= lnSrq;
    if (fRen) word |= lnRen;
    word &= fLinec;
    return errNone;
}

uint32_t sim_bus::wait(uint32_t mask, uint32_t clear, sim_time ti) {
    if (!fOpen) return errNotOpen;
    const sim_time start = clk.now();
    const sim_time deadline = ti > tiNever - start ? tiNever : start + ti;
    uint32_t e = errTimeout;
    for (;;) {
        advance_devices();
        const uint32_t hit = events() & mask;
        if (hit) {
            // SRQ alone and no device asks for service: the line is stuck.
            bool fAsked = false;
            for (const sim_node& n : aNode)
                if (n.pDev && n.pDev->requests_service()) fAsked = true;
            e = hit == evSrq && !fAsked ? errSrqStuck : errNone;
            break;
        }
        if (!run_to_next(deadline)) break;
    }
    evLatched &= ~clear;
    trace_lines();
    return e;
}

uint32_t sim_bus::clear_latched() {
    if (!fOpen) return errNotOpen;
    evLatched = 0;
    return errNone;
}

// ---- command bytes ----------------------------------------------------------

uint32_t sim_bus::command_begin() {
    fReadIdle = false;
    if (!fOpen) return errNotOpen;
    if (!fCic) return errNotCic;
    // Nobody to handshake the bytes: the transfer cannot complete.
    if (!any_device()) return errBus;
    fAtn = true;
    trace_lines();
    return errNone;
}

uint32_t sim_bus::command(uint8_t raw) {
    // A TCT earlier in the transfer may have handed control away.
    if (!fCic) return errNotCic;
    trace_byte(raw, false);
    const uint8_t b = raw & chMask7;
    if (b < baseListen)
        primary_command(b);
    else if (b < baseTalk)
        listen_address(b - baseListen);
    else if (b < baseSecondary)
        talk_address(b - baseTalk);
    else
        secondary(b);
    // TCT releases ATN; a device asks for service when addressed.
    trace_lines();
    return errNone;
}

void sim_bus::primary_command(uint8_t b) {
    // Every primary command ends what the last one left pending; PPC then
    // opens the configuration of its listeners.
    for (sim_node& n : aNode) n.ePend = sim_node::pendNone;
    switch (b) {
    case chGtl:
        for (sim_node& n : aNode)
            if (n.pDev && n.fListen) set_remote(n, false, n.fLockout);
        break;
    case chSdc:
        for (sim_node& n : aNode)
            if (n.pDev && n.fListen) n.pDev->clear();
        break;
    case chPpc:
        for (sim_node& n : aNode)
            if (n.pDev && n.fListen) n.ePend = sim_node::pendPpConfig;
        break;
    case chGet:
        for (sim_node& n : aNode)
            if (n.pDev && n.fListen) n.pDev->trigger();
        break;
    case chTct:
        for (sim_node& n : aNode) {
            if (n.pDev && n.fTalk) {
                // The device takes control; the interface steps back.
                fCic = false;
                fPassed = true;
                fAtn = false;
                evLatched |= evCtlPassed;
            }
        }
        break;
    case chLlo:
        if (fRen)
            for (sim_node& n : aNode)
                if (n.pDev) set_remote(n, n.fRemote, true);
        break;
    case chDcl:
        for (sim_node& n : aNode)
            if (n.pDev) n.pDev->clear();
        break;
    case chPpu:
        for (sim_node& n : aNode)
            if (n.pDev) n.fPpOn = false;
        break;
    case chSpe:
        fSpms = true;
        break;
    case chSpd:
        fSpms = false;
        break;
    default:
        break;  // commands no device here acts on
    }
}

void sim_bus::listen_address(int32_t pa) {
    for (sim_node& n : aNode) {
        n.ePend = sim_node::pendNone;
        if (pa == iUnaddress) {
            n.fListen = false;
        } else if (n.addr.iPa == pa) {
            // An extended listener waits for its secondary address.
            if (n.addr.fSa) {
                n.ePend = sim_node::pendListen;
            } else {
                n.fListen = true;
                if (fRen && n.pDev) set_remote(n, true, n.fLockout);
            }
        }
    }
}

void sim_bus::talk_address(int32_t pa) {
    for (sim_node& n : aNode) {
        n.ePend = sim_node::pendNone;
        if (n.addr.iPa != pa || pa == iUnaddress) {
            n.fTalk = false;  // another talk address: one talker at a time
        } else if (n.addr.fSa) {
            n.ePend = sim_node::pendTalk;
        } else {
            n.fTalk = true;
        }
    }
}

void sim_bus::secondary(uint8_t b) {
    const int32_t sa = b - baseSecondary;
    for (sim_node& n : aNode) {
        switch (n.ePend) {
        case sim_node::pendPpConfig:
            if (b >= chPpd) {
                n.fPpOn = false;
            } else {
                n.fPpOn = true;
                n.fPpSense = (b & fPpeSense) != 0;
                n.iPpLine = b & fPpeLines;
            }
            break;
        case sim_node::pendListen:
            if (matches_secondary(n, sa)) {
                n.fListen = true;
                if (fRen && n.pDev) set_remote(n, true, n.fLockout);
            }
            break;
        case sim_node::pendTalk:
            // The other secondary addresses of the same primary unaddress it.
            n.fTalk = matches_secondary(n, sa);
            break;
        case sim_node::pendNone:
            break;
        }
    }
}

// ---- data -------------------------------------------------------------------

uint32_t sim_bus::write_begin() {
    fReadIdle = false;
    if (!fOpen) return errNotOpen;
    if (!aNode[0].fTalk) return errAddressing;
    if (!any_device_listens()) return errNoListener;
    fAtn = false;
    trace_lines();
    return errNone;
}

void sim_bus::write(uint8_t b, bool fEnd) {
    trace_byte(b, fEnd);
    for (sim_node& n : aNode)
        if (n.pDev && n.fListen) n.pDev->listen(b, fEnd);
}

uint32_t sim_bus::read_begin() {
    if (!fOpen) return errNotOpen;
    if (!aNode[0].fListen) return errAddressing;
    fAtn = false;
    // After a read that got nothing before its time limit, with no command
    // since, the talker cannot tell this read from that one: it goes on.
    const bool fGoesOn = fReadIdle;
    fReadIdle = false;
    if (!fGoesOn)
        for (sim_node& n : aNode)
            if (n.pDev && n.fTalk) n.pDev->read_begun();
    trace_lines();
    return errNone;
}

bool sim_bus::read(uint8_t& b, bool& fEnd) {
    sim_node* talker = nullptr;
    for (sim_node& n : aNode)
        if (n.pDev && n.fTalk) talker = &n;
    if (!talker) return false;
    if (fSpms) {
        // Serial poll: the talker sends its status byte; a request it
        // reports is answered by being read.
        b = talker->pDev->status_byte();
        fEnd = false;
        if (b & fStbRqs) talker->pDev->polled();
        trace_byte(b, fEnd);
        return true;
    }
    if (!talker->pDev->talk(b, fEnd)) return false;
    trace_byte(b, fEnd);
    // Other listening devices hear the talker too.
    for (sim_node& n : aNode)
        if (n.pDev && n.fListen && &n != talker) n.pDev->listen(b, fEnd);
    return true;
}

std::size_t sim_bus::read_run(uint8_t* out, std::size_t max, bool& fEnd) {
    // One pass, as every reply of a long read comes here: the talker, and
    // whether a device other than it listens.
    sim_node* talker = nullptr;
    const sim_node* listener = nullptr;
    int cListeners = 0;
    for (sim_node& n : aNode) {
        if (!n.pDev) continue;
        if (n.fTalk) talker = &n;
        if (n.fListen) {
            listener = &n;
            ++cListeners;
        }
    }
    fEnd = false;
    if (!talker || max == 0) return 0;
    const bool fOthers = cListeners > 1 || (cListeners == 1 && listener != talker);
    // Other listeners hear every byte, and a poll says one: the byte path.
    if (fSpms || fOthers) return read(out[0], fEnd) ? 1 : 0;
    const std::size_t n = talker->pDev->talk_run(out, max, fEnd);
    if (pVcd)
        for (std::size_t i = 0; i < n; ++i) trace_byte(out[i], fEnd && i + 1 == n);
    return n;
}

// ---- the recorder -----------------------------------------------------------

void sim_bus::set_vcd(sim_vcd* v) {
    pVcd = v;
    // A recorder that opens at its first use is not woken here.
    if (v && v->writing()) trace_lines();
}

void sim_bus::trace_lines(uint32_t lnExtra) {
    if (!pVcd) return;
    uint32_t ln = lnExtra;
    if (fAtn) ln |= lnAtn;
    if (fRen) ln |= lnRen;
    if (srq()) ln |= lnSrq;
    pVcd->lines(clk.now(), ln);
}

void sim_bus::trace_byte(uint8_t b, bool fEnd) {
    if (!pVcd) return;
    trace_lines();
    pVcd->byte(clk.now(), b, fEnd);
}

// ---- time and events --------------------------------------------------------

void sim_bus::advance_devices() {
    for (sim_node& n : aNode)
        if (n.pDev) n.pDev->advance();
}

bool sim_bus::run_to_next(sim_time deadline) {
    sim_time next = tiNever;
    for (const sim_node& n : aNode)
        if (n.pDev) {
            const sim_time t = n.pDev->next_event();
            if (t < next) next = t;
        }
    // An event already due still moves time on, so a wait always ends.
    if (next <= clk.now()) next = clk.now() + 1;
    const bool fEvent = next <= deadline;
    clk.move_to(fEvent ? next : deadline);
    advance_devices();
    return fEvent;
}

bool sim_bus::srq() const {
    if (fStuckSrq) return true;
    for (const sim_node& n : aNode)
        if (n.pDev && n.pDev->requests_service()) return true;
    return false;
}

uint32_t sim_bus::events() const {
    uint32_t e = evLatched;
    if (fCic) e |= evCic;
    if (fAtn) e |= evAtn;
    if (aNode[0].fTalk) e |= evTalker;
    if (aNode[0].fListen) e |= evListener;
    if (fRen) e |= evRen;
    if (srq()) e |= evSrq;
    return e;
}
