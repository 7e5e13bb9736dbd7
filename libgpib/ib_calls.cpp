// The traditional calls: descriptors, data transfer, polls, waits, options.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "gpib/ib.h"
#include "ib_core.h"
#include "ieee488.h"

namespace {
// Device waits in ibwait use this constant, while board waits take the same bit from the 0x100
// beside SRQI in that function's table, so the two have to change together.
constexpr int kSrqEvent = 0x100;  // the controller's event bit for SRQ

// The end of a write is set from two independent sources: fEnd, which the caller picks for this
// block, and the unit's iEos word. An iEos of XEOS | 0x0A gives chEos 0x0A with fEos7 at 1, a
// seven-bit comparison; adding BIN makes fEos7 0, so that all eight bits count.
term_out out_term(const ib_unit& u, bool fEnd) {
    term_out to;
    to.set_end(fEnd);
    if (u.iEos & XEOS) {
        to.fEoiEos = 1;
        to.chEos = static_cast<uint32_t>(u.iEos & 0xff);
        to.fEos7 = (u.iEos & BIN) ? 0 : 1;
    }
    return to;
}

// The same decoding of iEos as in out_term, but switched by REOS instead of XEOS, so a unit can
// end its reads on the EOS byte while its writes ignore it, or the reverse. BIN and the low byte
// serve both directions.
term_in in_term(const ib_unit& u) {
    term_in tin;
    tin.fDelEnd = 1;
    if (u.iEos & REOS) {
        tin.cEos = 1;
        tin.chEos[0] = static_cast<uint32_t>(u.iEos & 0xff);
        tin.fEos7 = (u.iEos & BIN) ? 0 : 1;
    }
    return tin;
}

// A count that the controller can carry: 0 up to the 32-bit range.
bool count_ok(long count, ib_result& r) {
    // The callers narrow the count to int32_t after this test, and long can be wider than that.
    // INT32_MAX itself passes; one more, where long can hold it, or a negative count gives EARG.
    if (count >= 0 && count <= INT32_MAX) return true;
    r = ib_error(EARG);
    return false;
}

// The data write of a unit: a device is addressed to listen first; a board
// writes to the listeners that its own command bytes addressed.
int do_write(ib_session& s, const void* buf, long count, bool fEnd, bool fAddress) {
    ib_result& r = s.result();
    // A null buffer is accepted as long as the count is zero. For a bad count count_ok has stored
    // the error already, so the inner test fills in EARG for the null buffer.
    if (!count_ok(count, r) || (count > 0 && !buf)) {
        if (!s.failed()) r = ib_error(EARG);
        return 0;
    }
    gu_ctl* c = s.ctl();
    if (!c) return 0;
    const ib_unit& u = *s.unit();
    const term_out to = out_term(u, fEnd);
    int32_t n = static_cast<int32_t>(count);
    // With fAddress false a device's data goes out through cwr without new command bytes. ibwrtf
    // uses this for the later blocks of one message, when the first block has already made the
    // device a listener. A board takes the cwr path whatever fAddress says.
    if (!u.fBoard && fAddress) {
        c->send(s.addr(), buf, n, nullptr, to, s.ti());
    } else {
        n = c->cwr(buf, n, s.ti(), &to);
    }
    r.cnt = n;
    // ib_take carries the controller's outcome into the result and is true on success, so CMPL is
    // added just then. r refers to the session's own result, which is how count and status reach
    // the caller's s.finish().
    if (ib_take(*c, r)) r.sta |= CMPL;
    return n;
}

// The data read of a unit; END in the status when END or the EOS byte ended it.
int do_read(ib_session& s, void* buf, long count, bool fAddress) {
    ib_result& r = s.result();
    if (!count_ok(count, r) || (count > 0 && !buf)) {
        if (!s.failed()) r = ib_error(EARG);
        return 0;
    }
    gu_ctl* c = s.ctl();
    if (!c) return 0;
    const ib_unit& u = *s.unit();
    int32_t n = static_cast<int32_t>(count);
    // The blank is neither of the two end codes tested below, so a read that reports no end
    // condition does not set END.
    int32_t term = ' ';
    // As in do_write, a device is addressed here unless the caller is continuing a message; ibrdf
    // reads its first block this way and the following ones with crd from the talker already set
    // up.
    if (!u.fBoard && fAddress) c->receive(buf, n, s.addr(), in_term(u), s.ti(), &term);
    else n = c->crd(buf, n, s.ti(), in_term(u), &term);
    r.cnt = n;
    if (ib_take(*c, r)) {
        r.sta |= CMPL;
        // ibrdf depends on this bit: it is what tells its loop that the message is over.
        if (term == 'E' || term == 'e') r.sta |= END;
    }
    return n;
}

// The board's own state bits, as far as the controller knows them.
int board_bits(const ib_session& s) { return s.unit()->fBoard && s.board().pCtl ? CIC : 0; }

// Runs one addressed command group at the unit's device.
void device_command(ib_session& s, uint8_t b) {
    gu_ctl* c = s.ctl();
    if (!c) return;
    cmd_buf cb(c->addrOwn);
    cb.dev_listens(s.addr()).command(b);
    c->cmd(cb.data(), cb.len(), s.ti());
    if (ib_take(*c, s.result())) s.result().sta |= CMPL;
}

// Options: which descriptor kinds they belong to, and whether this bus can
// change them at all (a fixed one takes only the value it has).
struct option_def {
    // Rows are written with Ibc codes, but ibask searches them with the caller's Iba code and
    // option_value switches on Iba names. Both names of an option therefore have to be the same
    // number.
    int code;
    bool fBoard;
    bool fDevice;
};
// A new option needs a row here and a case in option_value; lacking either, ibask and ibconfig
// answer EARG. It needs a case in set_option as well if its value can change, since the default
// there refuses a new value.
const option_def aOption[] = {
    {IbcPAD, true, true},          {IbcSAD, true, true},          {IbcTMO, true, true},
    {IbcEOT, true, true},          {IbcPPC, true, false},         {IbcREADDR, false, true},
    {IbcAUTOPOLL, true, false},    {IbcCICPROT, true, false},     {IbcIRQ, true, false},
    {IbcSC, true, false},          {IbcSRE, true, false},         {IbcEOSrd, true, true},
    {IbcEOSwrt, true, true},       {IbcEOScmp, true, true},       {IbcEOSchar, true, true},
    {IbcPP2, true, false},         {IbcTIMING, true, false},      {IbcDMA, true, false},
    {IbcReadAdjust, true, true},   {IbcWriteAdjust, true, true},  {IbcEventQueue, true, false},
    {IbcSPollBit, true, false},    {IbcSendLLO, true, false},     {IbcSPollTime, false, true},
    {IbcPPollTime, true, false},   {IbcEndBitIsNormal, true, true}, {IbcUnAddr, false, true},
    {IbcHSCableLength, true, false}, {IbcIst, true, false},       {IbcRsv, true, false},
    {IbcBNA, false, true},         {Iba7BitEOS, true, false},
};

const option_def* find_option(int code) {
    for (const option_def& o : aOption)
        if (o.code == code) return &o;
    return nullptr;
}

// The value of an option; false for one this unit has not.
bool option_value(ib_session& s, int code, int& v) {
    const ib_unit& u = *s.unit();
    const ib_board& b = s.board();
    switch (code) {
        case IbaPAD: v = u.iPad; return true;
        case IbaSAD: v = u.iSad; return true;
        case IbaTMO: v = u.iTmo; return true;
        case IbaEOT: v = u.fEot ? 1 : 0; return true;
        case IbaPPC: v = b.iPpc; return true;
        case IbaREADDR: v = u.fReaddr ? 1 : 0; return true;
        case IbaAUTOPOLL: v = 0; return true;
        case IbaCICPROT: v = 0; return true;
        case IbaIRQ: v = 0; return true;
        case IbaSC: v = 1; return true;
        case IbaSRE: v = b.fRen ? 1 : 0; return true;
        case IbaEOSrd: v = (u.iEos & REOS) ? 1 : 0; return true;
        case IbaEOSwrt: v = (u.iEos & XEOS) ? 1 : 0; return true;
        case IbaEOScmp: v = (u.iEos & BIN) ? 1 : 0; return true;
        case IbaEOSchar: v = u.iEos & 0xff; return true;
        case IbaPP2: v = 0; return true;
        case IbaTIMING: v = 1; return true;
        case IbaDMA: v = 0; return true;
        case IbaReadAdjust: v = 0; return true;
        case IbaWriteAdjust: v = 0; return true;
        case IbaEventQueue: v = 0; return true;
        case IbaSPollBit: v = 0; return true;
        case IbaSendLLO: v = 0; return true;
        case IbaSPollTime: v = u.iSpollTmo; return true;
        case IbaPPollTime: v = u.iPpollTmo; return true;
        case IbaEndBitIsNormal: v = 1; return true;
        case IbaUnAddr: v = u.fUnAddr ? 1 : 0; return true;
        case IbaHSCableLength: v = 0; return true;
        case IbaIst: v = b.iIst; return true;
        case IbaRsv: v = 0; return true;
        case IbaBNA: v = u.iBoard; return true;
        case Iba7BitEOS: v = 1; return true;
        default: return false;
    }
}

bool bool_arg(int v) { return v == 0 || v == 1; }

// Sets an option; the result is EARG for a value out of range and ECAP for
// one that this bus cannot carry out.
void set_option(ib_session& s, int code, int v) {
    ib_unit& u = *s.unit();
    ib_board& b = s.board();
    ib_result& r = s.result();
    // One bit of iEos is set or cleared while the EOS character and the other flags stay as they
    // are.
    auto flag = [&](int f) { u.iEos = v ? (u.iEos | f) : (u.iEos & ~f); };
    switch (code) {
        case IbcPAD:
            if (v < 0 || v > 30) r = ib_error(EARG);
            else u.iPad = v;
            return;
        case IbcSAD:
            // A secondary address is kept in its command form, 0x60 to 0x7e, and 0 stands for
            // none; a plain 5 is refused where 0x65 is accepted.
            if (v != 0 && (v < 0x60 || v > 0x7e)) r = ib_error(EARG);
            else u.iSad = v;
            return;
        case IbcTMO:
            if (v < 0 || v > 17) r = ib_error(EARG);
            else u.iTmo = v;
            return;
        case IbcEOT: u.fEot = v != 0; return;
        case IbcREADDR: u.fReaddr = v != 0; return;
        case IbcUnAddr: u.fUnAddr = v != 0; return;
        case IbcEOSrd: flag(REOS); return;
        case IbcEOSwrt: flag(XEOS); return;
        case IbcEOScmp: flag(BIN); return;
        case IbcEOSchar:
            // The range test also protects the flags, because a larger value would spill over into
            // the bits above the low byte. With iEos at REOS | 0x0A, a v of 0x0D gives REOS |
            // 0x0D.
            if (v < 0 || v > 255) r = ib_error(EARG);
            else u.iEos = (u.iEos & ~0xff) | v;
            return;
        case IbcSPollTime:
            // This is a time-out code from 0 to 17, not a time; ibrsp and ibwait convert it with
            // ib_time when they poll.
            if (v < 0 || v > 17) r = ib_error(EARG);
            else u.iSpollTmo = v;
            return;
        case IbcPPollTime:
            if (v < 0 || v > 17) r = ib_error(EARG);
            else u.iPpollTmo = v;
            return;
        case IbcSRE: {
            gu_ctl* c = s.ctl();
            if (!c) return;
            c->ren(v != 0);
            if (ib_take(*c, r)) b.fRen = v != 0;
            return;
        }
        case IbcIst: {
            gu_ctl* c = s.ctl();
            if (!c) return;
            c->set_ist(v != 0);
            if (ib_take(*c, r)) b.iIst = v != 0;
            return;
        }
        case IbcPPC: {
            gu_ctl* c = s.ctl();
            if (!c) return;
            c->local_ppc(static_cast<uint32_t>(v));
            if (ib_take(*c, r)) b.iPpc = v;
            return;
        }
        case IbcBNA: {
            // The index has to be inside the table and its entry marked fUsed; otherwise the unit
            // stays on its board and the result is ENEB.
            const ib_conf* pc = nullptr;
            if (!ib_config(pc, r)) return;
            // The unit changes boards under its old board's lock; its next
            // call takes the new board's.
            if (v < 0 || v >= kBoards || !pc->aBoard[v].fUsed) r = ib_error(ENEB);
            else u.iBoard = v;
            return;
        }
        default: {
            // Options this bus has no means for: only the value they hold.
            int cur = 0;
            option_value(s, code, cur);
            // ECAP marks a legal value that cannot be had, EARG one that makes no sense. IbcDMA
            // holds 0, so 0 passes, 1 gives ECAP and 5 gives EARG. IbcTIMING holds 1 and is exempt
            // from the 0-or-1 test, so a 2 there gives ECAP.
            if (v != cur) r = ib_error(bool_arg(v) || code == IbcTIMING ? ECAP : EARG);
            return;
        }
    }
}
}  // namespace

extern "C" {

GPIB_API int GPIB_CALL ibdev(int board_index, int pad, int sad, int timo, int send_eoi, int eosmode) {
    // Until a descriptor exists there is no session, so a failure to open is published from this
    // local result through ib_finish.
    ib_result r;
    const int ud = ib_open_device(board_index, pad, sad, timo, send_eoi != 0, eosmode, r);
    if (ud < 0) {
        ib_finish(r);
        return -1;
    }
    // The board goes online with its first device, as a configured board does.
    ib_session s(ud, true);
    // The caller gets -1 and so has no descriptor to close; the unit opened above has to be closed
    // here or it would stay in use.
    if (!s.ctl()) {
        ib_close_unit(ud);
        s.finish();
        return -1;
    }
    s.result().sta |= CMPL;
    s.finish();
    return ud;
}

GPIB_API int GPIB_CALL ibfind(const char* dev) {
    ib_result r;
    const ib_conf* pc = nullptr;
    if (!ib_config(pc, r)) {
        ib_finish(r);
        return -1;
    }
    // Boards are searched before devices, so a board's name hides an equal device name. A board's
    // descriptor is its index in the table, while a device goes through ibdev and gets the
    // descriptor opened there. A null name skips both searches and ends as EDVR.
    if (dev) {
        for (int i = 0; i < kBoards; ++i) {
            if (!pc->aBoard[i].fUsed || std::strcmp(pc->aBoard[i].szName, dev) != 0) continue;
            ib_session s(i, true);
            if (s.ctl()) s.result().sta |= CMPL | CIC;
            s.finish();
            return s.failed() ? -1 : i;
        }
        for (int i = 0; i < pc->cDev; ++i) {
            const ib_conf_dev& d = pc->aDev[i];
            if (std::strcmp(d.szName, dev) == 0)
                return ibdev(d.iMinor, d.iPad, d.iSad, d.iTmo, d.fEot ? 1 : 0, d.iEos);
        }
    }
    ib_finish(ib_error(EDVR, ENODEV));
    return -1;
}

GPIB_API int GPIB_CALL ibonl(int ud, int onl) {
    ib_session s(ud, onl != 0);
    if (!s.unit()) return s.finish();
    if (s.unit()->fAsync) {
        s.unit()->fAsync = false;  // nothing runs on after its unit closes
    }
    if (s.unit()->fBoard) {
        if (!onl) {
            ib_board_offline(s.board());
            s.board().fClosed = true;
        } else if (!s.ctl()) {
            return s.finish();
        }
        s.result().sta |= CMPL;
        return s.finish();
    }
    if (onl) {
        if (s.ctl()) s.result().sta |= CMPL;
        return s.finish();
    }
    s.result().sta |= CMPL;
    // The status is published and saved while the unit still exists, because nothing of it may be
    // used after ib_close_unit.
    const int sta = s.finish();
    // The unit is freed under its board's lock, so no call of its own runs.
    ib_close_unit(ud);
    return sta;
}

GPIB_API int GPIB_CALL ibwrt(int ud, const void* buf, long count) {
    ib_session s(ud);
    // The unit's fEot decides whether END goes with the last byte of this buffer; ibwrtf holds it
    // back until the last block of the file.
    if (s.unit()) do_write(s, buf, count, s.unit()->fEot, true);
    return s.finish();
}

GPIB_API int GPIB_CALL ibrd(int ud, void* buf, long count) {
    ib_session s(ud);
    if (s.unit()) do_read(s, buf, count, true);
    return s.finish();
}

// Asynchronous transfers are carried out at once, under the board's lock;
// ibwait(ud, CMPL) hands their results to the Async* values.
namespace {
// The finished transfer's status, error and count are parked in the unit, with CMPL added even
// after a failure so that ibwait sees it as over. fAsync then makes further ibrda, ibwrta and
// ibcmda calls fail with EOIP until ibwait with CMPL, ibstop or ibonl clears it.
int start_async(ib_session& s) {
    ib_unit& u = *s.unit();
    u.fAsync = true;
    u.iAsyncSta = s.result().sta | CMPL;
    u.iAsyncErr = s.result().err;
    u.cAsync = s.result().cnt;
    // The call itself reports the start; the transfer's outcome waits for ibwait.
    if (!(s.result().sta & ERR) || s.result().err != EARG) {
        // A wrong argument (EARG) is reported at once and skips this. Other errors are wiped from
        // the call's own status: a transfer that timed out returns without ERR and TIMO, and both
        // come back from ibwait.
        s.result().sta &= ~(ERR | TIMO | END | CMPL);
        s.result().err = 0;
    }
    return s.finish();
}
}  // namespace

GPIB_API int GPIB_CALL ibrda(int ud, void* buf, long count) {
    ib_session s(ud);
    if (!s.unit()) return s.finish();
    if (s.unit()->fAsync) {
        s.result() = ib_error(EOIP);
        return s.finish();
    }
    do_read(s, buf, count, true);
    return start_async(s);
}

GPIB_API int GPIB_CALL ibwrta(int ud, const void* buf, long count) {
    ib_session s(ud);
    if (!s.unit()) return s.finish();
    if (s.unit()->fAsync) {
        s.result() = ib_error(EOIP);
        return s.finish();
    }
    do_write(s, buf, count, s.unit()->fEot, true);
    return start_async(s);
}

GPIB_API int GPIB_CALL ibcmd(int ud, const void* cmd, long count) {
    ib_session s(ud);
    if (!s.own_board_only()) return s.finish();
    ib_result& r = s.result();
    if (!count_ok(count, r) || (count > 0 && !cmd)) {
        if (!s.failed()) r = ib_error(EARG);
        return s.finish();
    }
    gu_ctl* c = s.ctl();
    if (!c) return s.finish();
    r.cnt = c->cmd(cmd, static_cast<int32_t>(count), s.ti());
    if (ib_take(*c, r)) r.sta |= CMPL | CIC;
    return s.finish();
}

GPIB_API int GPIB_CALL ibcmda(int ud, const void* cmd, long count) {
    {
        // The check has a session in a scope of its own, which ends before ibcmd opens another one
        // on the same unit.
        ib_session s(ud);
        if (!s.own_board_only()) return s.finish();
        if (s.unit()->fAsync) {
            s.result() = ib_error(EOIP);
            return s.finish();
        }
    }
    ibcmd(ud, cmd, count);
    ib_session s(ud);
    if (!s.unit()) return s.finish();
    // ibcmd ran in its own session, so its outcome is fetched from the thread's status values and
    // put into this one, where start_async expects it.
    s.result().sta = ThreadIbsta();
    s.result().err = ThreadIberr();
    s.result().cnt = ThreadIbcntl();
    return start_async(s);
}

GPIB_API int GPIB_CALL ibwait(int ud, int mask) {
    ib_session s(ud);
    ib_unit* u = s.unit();
    if (!u) return s.finish();
    ib_result& r = s.result();
    const int waitable = u->fBoard ? (TIMO | END | SRQI | CMPL | CIC | ATN | TACS | LACS)
                                   : (TIMO | END | RQS | CMPL);
    // Devices and boards can wait for different bits: RQS belongs to a device, SRQI and the line
    // states to a board. A bit that exists but cannot be waited for here, such as DTAS, gives
    // ECAP. As soon as the mask holds a bit outside that list too, the answer is EARG.
    if (mask & ~waitable) {
        r = ib_error(mask & ~(waitable | DCAS | DTAS | REM | LOK | EVENT | SPOLL) ? EARG : ECAP);
        return s.finish();
    }
    if (u->fAsync) {
        // The transfer is already done: completing it hands over its result.
        ib_result a;
        a.sta = u->iAsyncSta;
        a.err = u->iAsyncErr;
        a.cnt = u->cAsync;
        // Handing over the result also ends the pending state, so the unit can start its next
        // transfer. Without CMPL in the mask the result stays parked and the call goes on to the
        // other conditions.
        if (mask & CMPL) {
            u->fAsync = false;
            ib_set_async(a);
            r = a;
            return s.finish();
        }
    } else if (mask & CMPL) {
        r.sta |= CMPL | board_bits(s);
        return s.finish();
    }
    // A mask of 0 just reports the state without touching the controller; CMPL is missing from it
    // while a transfer's result is still parked.
    if (mask == 0 || mask == TIMO) {
        r.sta |= (u->fAsync ? 0 : CMPL) | board_bits(s);
        if (mask == TIMO) {
            // Nothing to wait for but the time-out itself.
            gu_ctl* c = s.ctl();
            if (!c) return s.finish();
            c->wait(0, s.ti(), true);
            if (ib_take(*c, r)) r.sta |= TIMO;
        }
        return s.finish();
    }
    gu_ctl* c = s.ctl();
    if (!c) return s.finish();
    // The unit's time-out limits the wait only if the caller asked for TIMO; otherwise TNONE lets
    // it last until an event comes.
    const time_val ti = (mask & TIMO) ? s.ti() : ib_time(TNONE);
    if (!u->fBoard) {
        // RQS or END of a device: RQS is seen by a serial poll once SRQ is up.
        if (mask & RQS) {
            // SRQ is one line shared by the whole bus, so its rise does not say who asked. The
            // serial poll that follows reads this device's own status byte, and RQS is reported
            // when fStbRqs is set in it.
            c->wait(kSrqEvent, ti, false);
            if (c->bus_err() == 6) {
                r.sta |= TIMO;
                return s.finish();
            }
            if (!ib_take(*c, r)) return s.finish();
            uint8_t stb = 0;
            c->spoll(stb, s.addr(), ib_time(u->iSpollTmo));
            if (ib_take(*c, r) && (stb & fStbRqs)) r.sta |= RQS;
            if (!(r.sta & ERR)) r.sta |= CMPL;
            return s.finish();
        }
        // A device's mask can hold nothing but END here, with or without TIMO, since RQS, CMPL and
        // the bare masks have been dealt with above. 0x40 is the event bit that the table below
        // pairs with END.
        c->wait(0x40, ti, false);
        if (c->bus_err() == 6) r.sta |= TIMO;
        else if (ib_take(*c, r)) r.sta |= END | CMPL;
        return s.finish();
    }
    // The controller's own event bits for the waitable ibsta bits.
    static const int aMap[][2] = {{SRQI, 0x100}, {CIC, 0x1}, {ATN, 0x2}, {TACS, 0x4},
                                  {LACS, 0x8},   {END, 0x40}};
    // A mask of SRQI | CIC gives 0x100 | 0x1 = 0x101. TIMO has no event bit; it acts through ti
    // alone.
    uint32_t ev = 0;
    for (const auto& m : aMap)
        if (mask & m[0]) ev |= static_cast<uint32_t>(m[1]);
    // One event out of ev is enough to end this wait, and the call's outcome does not tell which,
    // hence the second pass over the table.
    c->wait(ev, ti, false);
    if (c->bus_err() == 6) {
        r.sta |= TIMO | CMPL | board_bits(s);
        return s.finish();
    }
    if (!ib_take(*c, r)) return s.finish();
    // Which of the events are present: each asked with no waiting.
    for (const auto& m : aMap) {
        if (!(mask & m[0])) continue;
        c->wait(static_cast<uint32_t>(m[1]), time_val{0, 0}, false);
        if (c->good()) r.sta |= m[0];
    }
    c->reset();
    r.sta |= CMPL;
    return s.finish();
}

GPIB_API int GPIB_CALL ibstop(int ud) {
    ib_session s(ud);
    if (!s.unit()) return s.finish();
    // Only the parked result can be dropped, as the transfer itself is over by now. EABO tells the
    // caller that the outcome is gone and ibwait will not deliver it.
    if (s.unit()->fAsync) {
        s.unit()->fAsync = false;
        s.result() = ib_error(EABO);
    }
    return s.finish();
}

GPIB_API int GPIB_CALL ibclr(int ud) {
    ib_session s(ud);
    if (s.device_only()) device_command(s, chSdc);
    return s.finish();
}

GPIB_API int GPIB_CALL ibtrg(int ud) {
    ib_session s(ud);
    if (s.device_only()) device_command(s, chGet);
    return s.finish();
}

GPIB_API int GPIB_CALL ibloc(int ud) {
    ib_session s(ud);
    if (!s.unit()) return s.finish();
    // A board is the controller: it is never in remote, so it is in local already.
    if (s.unit()->fBoard) s.result().sta |= CMPL | board_bits(s);
    else device_command(s, chGtl);
    return s.finish();
}

GPIB_API int GPIB_CALL ibpct(int ud) {
    ib_session s(ud);
    if (!s.device_only()) return s.finish();
    gu_ctl* c = s.ctl();
    if (!c) return s.finish();
    c->pass_control(s.addr(), s.ti());
    if (ib_take(*c, s.result())) s.result().sta |= CMPL;
    return s.finish();
}

// The poll uses the unit's serial poll time-out, not its general one. The caller's byte is written
// only after a successful poll, and the status then carries RQS if the device was asking for
// service.
GPIB_API int GPIB_CALL ibrsp(int ud, char* spr) {
    ib_session s(ud);
    if (!s.device_only()) return s.finish();
    if (!spr) {
        s.result() = ib_error(EARG);
        return s.finish();
    }
    gu_ctl* c = s.ctl();
    if (!c) return s.finish();
    uint8_t stb = 0;
    c->spoll(stb, s.addr(), ib_time(s.unit()->iSpollTmo));
    if (ib_take(*c, s.result())) {
        *spr = static_cast<char>(stb);
        s.result().sta |= CMPL | ((stb & fStbRqs) ? RQS : 0);
        s.result().cnt = 1;
    }
    return s.finish();
}

GPIB_API int GPIB_CALL ibrpp(int ud, char* ppr) {
    ib_session s(ud);
    if (!s.unit()) return s.finish();
    if (!ppr) {
        s.result() = ib_error(EARG);
        return s.finish();
    }
    gu_ctl* c = s.ctl();
    if (!c) return s.finish();
    uint8_t b = 0;
    // No address is passed: a parallel poll is answered by the whole bus, so a device descriptor
    // supplies just its time-out and its board.
    c->ppoll(b, ib_time(s.unit()->iPpollTmo));
    if (ib_take(*c, s.result())) {
        *ppr = static_cast<char>(b);
        s.result().sta |= CMPL;
    }
    return s.finish();
}

GPIB_API int GPIB_CALL ibppc(int ud, int v) {
    ib_session s(ud);
    if (!s.unit()) return s.finish();
    gu_ctl* c = s.ctl();
    if (!c) return s.finish();
    ib_result& r = s.result();
    // This is read before set_option overwrites it and returned in iberr on success. For a device
    // no earlier setting is kept, so 0 is reported.
    const int prev = s.unit()->fBoard ? s.board().iPpc : 0;
    if (s.unit()->fBoard) {
        set_option(s, IbcPPC, v);
    } else if (v == 0 || v == PPD) {
        cmd_buf cb(c->addrOwn);
        // PPD is a secondary command that has its meaning only after PPC, so the order listen
        // address, PPC, PPD has to stay.
        cb.dev_listens(s.addr()).command(chPpc).command(chPpd);
        c->cmd(cb.data(), cb.len(), s.ti());
        ib_take(*c, r);
    } else if ((v & 0xf0) == PPE) {
        c->ppc(s.addr(), v & 7, (v & 8) ? 1 : 0, s.ti());
        ib_take(*c, r);
    } else {
        r = ib_error(EARG);
    }
    if (!s.failed()) {
        r.sta |= CMPL;
        r.err = prev;
    }
    return s.finish();
}

GPIB_API int GPIB_CALL ibsic(int ud) {
    ib_session s(ud);
    if (!s.own_board_only()) return s.finish();
    gu_ctl* c = s.ctl();
    if (!c) return s.finish();
    c->ifc();
    // Interface clear leaves the board in charge with ATN asserted, which the status reports
    // without asking the controller again.
    if (ib_take(*c, s.result())) s.result().sta |= CMPL | CIC | ATN;
    return s.finish();
}

GPIB_API int GPIB_CALL ibsre(int ud, int v) {
    ib_session s(ud);
    if (!s.own_board_only()) return s.finish();
    // The old state has to be taken first, because set_option updates fRen; the same order holds
    // for iIst in ibist.
    const int prev = s.board().fRen ? 1 : 0;
    set_option(s, IbcSRE, v);
    if (!s.failed()) {
        s.result().sta |= CMPL | CIC;
        s.result().err = prev;
    }
    return s.finish();
}

GPIB_API int GPIB_CALL ibrsc(int ud, int v) {
    ib_session s(ud);
    if (!s.own_board_only()) return s.finish();
    // This controller is always the system controller.
    if (v == 0) s.result() = ib_error(ECAP);
    else s.result().sta |= CMPL, s.result().err = 1;
    return s.finish();
}

GPIB_API int GPIB_CALL ibist(int ud, int ist) {
    ib_session s(ud);
    if (!s.own_board_only()) return s.finish();
    const int prev = s.board().iIst;
    set_option(s, IbcIst, ist);
    if (!s.failed()) s.result().sta |= CMPL, s.result().err = prev;
    return s.finish();
}

GPIB_API int GPIB_CALL ibcac(int ud, int synchronous) {
    ib_session s(ud);
    if (!s.own_board_only()) return s.finish();
    gu_ctl* c = s.ctl();
    if (!c) return s.finish();
    c->take_control(synchronous != 0);
    if (ib_take(*c, s.result())) s.result().sta |= CMPL | CIC | ATN;
    return s.finish();
}

GPIB_API int GPIB_CALL ibgts(int ud, int shadow_handshake) {
    ib_session s(ud);
    if (!s.own_board_only()) return s.finish();
    // Shadow handshaking (listening in on a transfer) is not in this controller.
    if (shadow_handshake) {
        s.result() = ib_error(ECAP);
        return s.finish();
    }
    gu_ctl* c = s.ctl();
    if (!c) return s.finish();
    c->go_to_standby();
    // ATN is left out, unlike in ibcac and ibsic, since a controller in standby has released that
    // line.
    if (ib_take(*c, s.result())) s.result().sta |= CMPL | CIC;
    return s.finish();
}

GPIB_API int GPIB_CALL iblines(int ud, short* line_status) {
    ib_session s(ud);
    if (!s.unit()) return s.finish();
    if (!line_status) {
        s.result() = ib_error(EARG);
        return s.finish();
    }
    gu_ctl* c = s.ctl();
    if (!c) return s.finish();
    uint32_t lines = 0;
    uint32_t caps = 0;
    // Two separate questions: which lines the controller can observe, and what state they are in.
    // The caller needs the first to know which of the second to believe.
    c->line_caps(caps);
    c->iblines(lines);
    if (!ib_take(*c, s.result())) return s.finish();
    // The controller's line bits and the interface's, line by line.
    static const uint32_t aMap[][2] = {{0x08, ValidDAV}, {0x02, ValidNDAC}, {0x04, ValidNRFD},
                                       {0x80, ValidIFC}, {0x40, ValidREN},  {0x20, ValidSRQ},
                                       {0x01, ValidATN}, {0x10, ValidEOI}};
    uint32_t v = 0;
    for (const auto& m : aMap) {
        // The low byte says that a line can be read and the high byte that it is asserted. With
        // 0x20 present in both caps and lines, v gains ValidSRQ and ValidSRQ << 8.
        if (caps & m[0]) v |= m[1];
        if (lines & m[0]) v |= m[1] << 8;
    }
    *line_status = static_cast<short>(v);
    s.result().sta |= CMPL | board_bits(s);
    return s.finish();
}

GPIB_API int GPIB_CALL ibln(int ud, int pad, int sad, short* found_listener) {
    ib_session s(ud);
    if (!s.unit()) return s.finish();
    if (!found_listener || pad < 0 || pad > 30 || (sad != NO_SAD && sad != ALL_SAD && (sad < 0x60 || sad > 0x7e))) {
        s.result() = ib_error(EARG);
        return s.finish();
    }
    gu_ctl* c = s.ctl();
    if (!c) return s.finish();
    ib_board& b = s.board();
    // The two lists belong to the board and are reused from call to call, so leftovers have to be
    // cleared before the search.
    b.lstA.clear();
    b.lstB.clear();
    bool fFound = false;
    if (sad == ALL_SAD) {
        // With ALL_SAD the primary address alone is handed over, and find_listeners fills lstB
        // with what answers there; a single entry is enough for a find.
        b.lstA.push_back(bus_addr{pad, false, 0});
        c->find_listeners(b.lstB, b.lstA, time_val{0, 1500}, s.ti());
        fFound = !b.lstB.empty();
    } else {
        cmd_buf cb(c->addrOwn);
        // Unlisten comes first so that a listener left from earlier traffic cannot answer in place
        // of the one asked for. The secondary address is reduced from its command form: 0x65
        // becomes 5.
        cb.command(chUnl).add_listener(bus_addr{pad, sad != 0, sad != 0 ? sad - 0x60 : 0});
        c->cmd(cb.data(), cb.len(), s.ti());
        uint32_t lines = 0;
        if (c->good()) c->settle_lines(lines, time_val{0, 1500});
        // 0x02 is the NDAC bit, as in the table of iblines. A present listener holds NDAC asserted
        // once the lines have settled, so the bit answers the question without any data being
        // sent.
        fFound = c->good() && (lines & 0x02);
    }
    if (ib_take(*c, s.result())) {
        *found_listener = fFound ? 1 : 0;
        s.result().sta |= CMPL | board_bits(s);
    }
    return s.finish();
}

GPIB_API int GPIB_CALL ibask(int ud, int option, int* value) {
    ib_session s(ud);
    if (!s.unit()) return s.finish();
    const option_def* o = find_option(option);
    int v = 0;
    // The tests run in this order for a reason: o is checked before its flags are read, and
    // option_value runs only for an option that suits this kind of descriptor.
    if (!value || !o || !(s.unit()->fBoard ? o->fBoard : o->fDevice) || !option_value(s, option, v)) {
        s.result() = ib_error(EARG);
        return s.finish();
    }
    *value = v;
    s.result().sta |= CMPL;
    return s.finish();
}

GPIB_API int GPIB_CALL ibconfig(int ud, int option, int value) {
    ib_session s(ud);
    if (!s.unit()) return s.finish();
    const option_def* o = find_option(option);
    int prev = 0;
    // Iba7BitEOS can be asked for but not set, so it is refused before set_option is reached.
    // option_value also captures the previous value, which has to happen before the change.
    if (!o || option == Iba7BitEOS || !(s.unit()->fBoard ? o->fBoard : o->fDevice) ||
        !option_value(s, option, prev)) {
        s.result() = ib_error(EARG);
        return s.finish();
    }
    set_option(s, option, value);
    // The option's previous value is reported in iberr.
    if (!s.failed()) s.result().sta |= CMPL, s.result().err = prev;
    return s.finish();
}

namespace {
// ibpad, ibsad, ibtmo and ibeot share ibconfig's path, and with it the range checks and the
// previous value in iberr.
int simple_option(int ud, int option, int v) { return ibconfig(ud, option, v); }
}  // namespace

GPIB_API int GPIB_CALL ibpad(int ud, int v) { return simple_option(ud, IbcPAD, v); }
GPIB_API int GPIB_CALL ibsad(int ud, int v) { return simple_option(ud, IbcSAD, v); }
GPIB_API int GPIB_CALL ibtmo(int ud, int v) { return simple_option(ud, IbcTMO, v); }
GPIB_API int GPIB_CALL ibeot(int ud, int v) { return simple_option(ud, IbcEOT, v); }

GPIB_API int GPIB_CALL ibeos(int ud, int v) {
    ib_session s(ud);
    if (!s.unit()) return s.finish();
    // Anything outside the character byte and the three flags is refused. What passes replaces the
    // whole word, whereas the EOS options of ibconfig change one part and keep the rest.
    if (v < 0 || (v & ~(0xff | REOS | XEOS | BIN))) {
        s.result() = ib_error(EARG);
        return s.finish();
    }
    const int prev = s.unit()->iEos;
    s.unit()->iEos = v;
    s.result().sta |= CMPL;
    s.result().err = prev;
    return s.finish();
}

GPIB_API int GPIB_CALL ibdma(int ud, int v) {
    ib_session s(ud);
    if (!s.own_board_only()) return s.finish();
    // Transfers go through the controller's driver; there is no DMA to choose.
    if (v) s.result() = ib_error(ECAP);
    else s.result().sta |= CMPL;
    return s.finish();
}

GPIB_API int GPIB_CALL ibbna(int ud, char* board_name) {
    ib_session s(ud);
    if (!s.device_only()) return s.finish();
    const ib_conf* pc = nullptr;
    if (!ib_config(pc, s.result())) return s.finish();
    int iNew = -1;
    // A null name never enters the loop and ends as ENEB, like an unknown one. The loop does not
    // stop at a match, so of two boards with equal names the later one is taken.
    for (int i = 0; board_name && i < kBoards; ++i)
        if (pc->aBoard[i].fUsed && std::strcmp(pc->aBoard[i].szName, board_name) == 0) iNew = i;
    if (iNew < 0) {
        s.result() = ib_error(ENEB);
        return s.finish();
    }
    // The unit changes boards while its old board's lock is held; a call on
    // it from now on takes the new board's lock.
    const int prev = s.unit()->iBoard;
    s.unit()->iBoard = iNew;
    s.result().sta |= CMPL;
    s.result().err = prev;
    return s.finish();
}

GPIB_API int GPIB_CALL ibevent(int ud, short* event) {
    ib_session s(ud);
    if (!s.own_board_only()) return s.finish();
    (void)event;
    // The event queue (the board as a device) is not in this controller.
    s.result() = ib_error(ECAP);
    return s.finish();
}

GPIB_API int GPIB_CALL ibrsv(int ud, int v) {
    ib_session s(ud);
    if (!s.own_board_only()) return s.finish();
    (void)v;
    // Requesting service is for a board that is a device, never the system controller.
    s.result() = ib_error(ECAP);
    return s.finish();
}

GPIB_API int GPIB_CALL ibrsv2(int ud, int status_byte, int new_reason_for_service) {
    (void)new_reason_for_service;
    // The reason argument makes no difference, since ibrsv refuses the request for a board and
    // rejects other descriptors itself.
    return ibrsv(ud, status_byte);
}

GPIB_API int GPIB_CALL ibspb(int ud, short* sp_bytes) {
    ib_session s(ud);
    if (!s.device_only()) return s.finish();
    if (!sp_bytes) {
        s.result() = ib_error(EARG);
        return s.finish();
    }
    // No automatic polling: no status bytes are ever queued.
    *sp_bytes = 0;
    s.result().sta |= CMPL;
    return s.finish();
}

GPIB_API int GPIB_CALL ibvers(char** version) {
    // The array is static because the caller keeps a pointer into it after the return. No
    // descriptor is involved, so the status goes out through ib_finish directly.
    static char szVersion[] = "4.3.6";
    if (version) *version = szVersion;
    ib_result r;
    r.sta = CMPL;
    return ib_finish(r);
}

GPIB_API int GPIB_CALL ibwrtf(int ud, const char* file_path) {
    ib_session s(ud);
    if (!s.unit()) return s.finish();
    std::FILE* f = file_path ? std::fopen(file_path, "rb") : nullptr;
    if (!f) {
        s.result() = ib_error(EFSO, file_path ? errno : EINVAL);
        return s.finish();
    }
    // One block read ahead, so that END goes with the file's last byte.
    static thread_local char ab[2][4096];
    int cur = 0;
    std::size_t n = std::fread(ab[cur], 1, sizeof ab[cur], f);
    long total = 0;
    bool fFirst = true;
    for (;;) {
        // Read errors are caught here, one turn late: a failed read ahead makes fLast false, so
        // the block in hand still goes out, but without END, and the next turn stops with EFSO.
        if (std::ferror(f)) {
            s.result() = ib_error(EFSO, errno ? errno : EIO);
            break;
        }
        // A short block means the end of the file, so there is nothing more to read. For 5000
        // bytes the first block has 4096 and next is 904, so it goes without END; the second is
        // short and goes as the last. A file of exactly 4096 bytes gets next = 0 and ends with its
        // first block.
        const std::size_t next = n == sizeof ab[cur] ? std::fread(ab[1 - cur], 1, sizeof ab[cur], f) : 0;
        const bool fLast = next == 0 && !std::ferror(f);
        // An empty file still gets one write of zero bytes, because fFirst is true; the device is
        // addressed and the outcome reported as usual.
        if (n > 0 || fFirst) {
            const int w = do_write(s, ab[cur], static_cast<long>(n), fLast && s.unit()->fEot, fFirst);
            total += w;
            fFirst = false;
            if (s.failed()) break;
        }
        if (fLast) break;
        cur = 1 - cur;
        n = next;
    }
    std::fclose(f);
    s.result().cnt = total;
    return s.finish();
}

GPIB_API int GPIB_CALL ibrdf(int ud, const char* file_path) {
    ib_session s(ud);
    if (!s.unit()) return s.finish();
    std::FILE* f = file_path ? std::fopen(file_path, "wb") : nullptr;
    if (!f) {
        s.result() = ib_error(EFSO, file_path ? errno : EINVAL);
        return s.finish();
    }
    static thread_local char ab[4096];
    long total = 0;
    bool fFirst = true;
    for (;;) {
        // Each block starts from a clean result, so that the END and failure tests below judge
        // this read and not an earlier one.
        s.result() = ib_result();
        const int n = do_read(s, ab, sizeof ab, fFirst);
        fFirst = false;
        // Whatever arrived is written out before the outcome of the read is looked at, so the
        // bytes received ahead of a bus error still reach the file.
        if (n > 0 && std::fwrite(ab, 1, static_cast<std::size_t>(n), f) != static_cast<std::size_t>(n)) {
            s.result() = ib_error(EFSO, errno ? errno : EIO);
            break;
        }
        total += n;
        // A message longer than the buffer is read block by block until END arrives. A failed read
        // or one of no bytes also stops the loop, which could otherwise go round without progress.
        if (s.failed() || (s.result().sta & END) || n == 0) break;
    }
    // Buffered data may not reach the disk until fclose, so its failure counts as a write error,
    // unless an earlier error is already there to report.
    if (std::fclose(f) != 0 && !s.failed()) s.result() = ib_error(EFSO, errno ? errno : EIO);
    // After EFSO the count keeps what ib_error put there along with the system's error number, so
    // the byte total is stored in the other cases only.
    if (!(s.result().sta & ERR) || s.result().err != EFSO) s.result().cnt = total;
    return s.finish();
}

}  // extern "C"
