// The Prologix protocol's pure parts: escapes, the host line reader and
// the command-byte model.
#include "prologix_proto.h"

#include <cstring>

#include "ieee488.h"

namespace {
// Turns bus traffic into adapter text and host text back into bytes, with no I/O of its own. The
// line reader keeps its unfinished line between feed calls, so input may be cut at any byte, even
// right after an escape. The model takes command bytes one at a time: addressing bytes change only
// who talks or listens, and write_begin or read_begin later checks that state and writes the lines
// for it. A refusal wipes the addressing, so the bus must be addressed again before the next
// transfer.
constexpr uint8_t chCmdMask = 0x7F;  // DIO8 carries no meaning in a command byte
constexpr uint8_t iAddrNone = 31;    // the address 31 of UNL and UNT
}  // namespace

// A special byte takes two places in out: 'a', '+', LF become 'a', ESC, '+', ESC, LF, 3 bytes in
// and 5 out. The buffers must not overlap, since the writing runs ahead of the reading.
std::size_t pl_escape(const uint8_t* p, std::size_t n, uint8_t* out) {
    uint8_t* q = out;
    for (std::size_t i = 0; i < n; ++i) {
        if (pl_needs_escape(p[i])) *q++ = chPlEsc;
        *q++ = p[i];
    }
    return static_cast<std::size_t>(q - out);
}

// ---- the line reader ------------------------------------------------------

std::size_t pl_line_reader::feed(const uint8_t* p, std::size_t n, event& ev) {
    ev = evNone;
    if (fTaken) {
        cLen = 0;
        fTaken = false;
        if (fCarry) ab[cLen++] = chCarry;
        fCarry = false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const uint8_t b = p[i];
        if (!fEsc && (b == '\r' || b == '\n')) {
            const bool fEmpty = cRaw == 0;
            const bool fCmd = fCommand;
            const bool fDrop = fDropped;
            // A lone '+' at the start was data after all.
            if (fPlusFirst && !fCommand && cRaw == 1) ab[cLen++] = '+';
            cRaw = 0;
            fCommand = fPlusFirst = fDropped = false;
            if (fEmpty) continue;
            fTaken = true;
            ev = fDrop ? evTooLong : fCmd ? evCommand : evData;
            if (ev == evTooLong) cLen = 0;
            if (ev == evData && cLen == 0) {
                fTaken = false;
                ev = evNone;
                continue;
            }
            return i + 1;
        }
        if (!fEsc && b == chPlEsc) {
            if (fPlusFirst && cRaw == 1) {
                ab[cLen++] = '+';
                fPlusFirst = false;
            }
            fEsc = true;
            ++cRaw;
            continue;
        }
        const bool fEscaped = fEsc;
        fEsc = false;
        ++cRaw;
        if (cRaw == 1 && b == '+' && !fEscaped) {
            fPlusFirst = true;
            continue;
        }
        if (cRaw == 2 && fPlusFirst) {
            if (b == '+' && !fEscaped) {
                fCommand = true;
                continue;
            }
            ab[cLen++] = '+';
            fPlusFirst = false;
        }
        if (fCommand) {
            if (fDropped) continue;
            if (cLen == cCommandMax) {
                fDropped = true;
                cLen = 0;
                continue;
            }
            ab[cLen++] = b;
            continue;
        }
        // A full room goes out as a part only once more data follows, so
        // a line that fills it exactly still ends as data, with its end.
        if (cLen == cDataMax) {
            chCarry = b;
            fCarry = true;
            fTaken = true;
            ev = evDataPart;
            return i + 1;
        }
        ab[cLen++] = b;
    }
    return n;
}

// ---- text ---------------------------------------------------------------------

pl_text& pl_text::put(const char* s) { return put(s, static_cast<int>(std::strlen(s))); }

pl_text& pl_text::put(const char* p, int n) {
    // Every caller's lines fit the room by far; a cut is never sent whole.
    if (n >= 0 && n <= kRoom - cLen) {
        std::memcpy(ab + cLen, p, static_cast<std::size_t>(n));
        cLen += n;
    }
    return *this;
}

pl_text& pl_text::put_num(uint32_t v) {
    char sz[12];
    int i = sizeof sz - 1;
    sz[i] = '\0';
    do {
        sz[--i] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    return put(sz + i);
}

pl_text& pl_text::put(const pl_addr& a) {
    put_num(a.iPa);
    if (a.fSa) put(" ").put_num(baseSecondary + a.iSa);
    return *this;
}

// ---- the model -------------------------------------------------------------------

void pl_model::idle() {
    // The address fields keep their old values; eTalker and cListeners say whether they count. The
    // remembered ++addr also stays, as it is a setting apart from the bus addressing.
    eTalker = talkNone;
    cListeners = 0;
    fOwnListens = false;
    fSpe = false;
    eLast = lastOther;
    chLast = 0;
}

bool pl_model::refuse() {
    idle();
    return false;
}

// Counts the ++addr line as carried out once it is written. If the text is then not sent,
// forget_adapter_addr must be called, or later commands go to the wrong device.
void pl_model::addr_line(const pl_addr& a, pl_text& out) {
    if (fAddrKnown && addrAdapter == a) return;
    out.put("++addr ").put(a).end();
    addrAdapter = a;
    fAddrKnown = true;
}

bool pl_model::command(uint8_t raw, pl_text& out) {
    const uint8_t b = raw & chCmdMask;
    // eLast is reset first, so a secondary attaches only to the byte directly before it, and a
    // second secondary in a row is refused. 0x25 then 0x62 makes listener 5 with secondary 2.
    const last eWas = eLast;
    eLast = lastOther;
    chLast = b;
    if (b >= baseSecondary) {
        // A secondary belongs to the primary just before it; the adapter
        // has no form for one on its own.
        const uint8_t iSa = static_cast<uint8_t>(b - baseSecondary);
        if (iSa == iAddrNone) return refuse();
        if (eWas == lastOwn) return true;
        if (eWas == lastListen) {
            aListeners[cListeners - 1].fSa = true;
            aListeners[cListeners - 1].iSa = iSa;
            return true;
        }
        if (eWas == lastTalk) {
            addrTalker.fSa = true;
            addrTalker.iSa = iSa;
            return true;
        }
        return refuse();
    }
    if (b >= baseTalk) {
        const uint8_t pa = static_cast<uint8_t>(b - baseTalk);
        if (pa == iAddrNone) {
            eTalker = talkNone;
        } else if (pa == addrOwn.iPa) {
            eTalker = talkOwn;
            eLast = lastOwn;
        } else {
            eTalker = talkDev;
            addrTalker = pl_addr{pa, false, 0};
            eLast = lastTalk;
        }
        return true;
    }
    if (b >= baseListen) {
        const uint8_t pa = static_cast<uint8_t>(b - baseListen);
        if (pa == iAddrNone) {
            cListeners = 0;
            fOwnListens = false;
        } else if (pa == addrOwn.iPa) {
            fOwnListens = true;
            eLast = lastOwn;
        } else {
            // An entry that has a secondary does not match, so one primary can be listed with
            // several secondaries.
            for (int i = 0; i < cListeners; ++i)
                if (aListeners[i].iPa == pa && !aListeners[i].fSa) return true;
            if (cListeners == cListenersMax) return refuse();
            aListeners[cListeners++] = pl_addr{pa, false, 0};
            eLast = lastListen;
        }
        return true;
    }
    switch (b) {
    case chSpe:
        fSpe = true;
        return true;
    case chSpd:
        fSpe = false;
        return true;
    case chLlo:
        out.put("++llo").end();
        return true;
    case chDcl:
        if (!fAr488) return refuse();
        out.put("++dcl").end();
        return true;
    case chGet:
        if (cListeners == 0) return true;
        out.put("++trg");
        for (int i = 0; i < cListeners; ++i) out.put(" ").put(aListeners[i]);
        out.end();
        return true;
    case chSdc:
    case chGtl:
        // The adapter clears or releases one device at a time; for several
        // listeners, one after the other has the same effect.
        for (int i = 0; i < cListeners; ++i) {
            addr_line(aListeners[i], out);
            out.put(b == chSdc ? "++clr" : "++loc").end();
        }
        return true;
    case chTct:
        // Control passes only to a device addressed as talker. The addressing is then no longer
        // this side's to track, hence idle().
        if (!fAr488 || eTalker != talkDev) return refuse();
        out.put("++tct ").put(addrTalker).end();
        idle();
        return true;
    default:
        // PPC, PPU and the undefined codes have no `++` form.
        return refuse();
    }
}

void pl_model::command_end(pl_text& out) {
    // chLast is 0 after a refusal or a passed control, so neither line is written then.
    if (!fAr488) return;
    if (chLast == chUnl)
        out.put("++unl").end();
    else if (chLast == chUnt)
        out.put("++unt").end();
}

bool pl_model::write_begin(pl_text& out) {
    if (eTalker != talkOwn || cListeners != 1 || fOwnListens || fSpe) return refuse();
    addr_line(aListeners[0], out);
    return true;
}

bool pl_model::read_begin(uint32_t cEos, uint8_t chEos, bool fDelEnd, bool fEos7, pl_text& out, bool& fPoll) {
    fPoll = false;
    if (eTalker != talkDev || cListeners != 0) return refuse();
    // The poll comes before the END and EOS tests, so those settings do not matter to it. ++spoll
    // carries the address itself, and the remembered ++addr stays.
    if (fSpe) {
        fPoll = true;
        out.put("++spoll ").put(addrTalker).end();
        return true;
    }
    // A read with a form stops at END and has at most one end byte, compared in all 8 bits: cEos 1
    // with chEos 10 gives "++read 10".
    if (!fDelEnd || fEos7 || cEos > 1) return refuse();
    addr_line(addrTalker, out);
    if (cEos == 0)
        out.put("++read eoi").end();
    else
        out.put("++read ").put_num(chEos).end();
    return true;
}
