// The simulated controller driver: checks each control request and its
// block, runs requests on the bus, and answers write transfers once and
// reads as a stream of replies.
#include "sim_driver.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "sim_codes.h"

namespace {
constexpr uint32_t cNanoMax = 1000000000u;
constexpr uint32_t chMax = 0xFF;
constexpr uint32_t cEosMax = 3;
constexpr uint32_t fSpppBits = 0x0F;
constexpr uint8_t chMask7 = 0x7F;
constexpr uint32_t cRepliesPerCatchUp = 64;  // 32 KiB of a read's data

// Flags arrive as whole words. Refusing anything but 0 and 1 means the later tests against 0 lose
// nothing.
bool flag_ok(uint32_t f) { return f <= 1; }
bool time_ok(const time_val& t) { return t.nanoseconds < cNanoMax; }

// With seven bits compared, 0x8A matches 0x0A because both mask to 0x0A; with the full value
// compared they differ.
bool eos_equal(uint32_t b, uint32_t ch, bool fSeven) {
    return fSeven ? (b & chMask7) == (ch & chMask7) : b == ch;
}

// A record read from the caller's memory, which need not be aligned.
template <class T>
T load(const uint8_t* p) {
    T r;
    std::memcpy(static_cast<void*>(&r), p, sizeof r);
    return r;
}

// The reply type that answers a request type; 0 for a type the driver
// does not take (replies, unused records, other interfaces).
int32_t reply_type_for(int32_t type) {
    // This table also decides which requests take_request accepts. A type added here needs its own
    // case in run_single, or it falls through there and is answered with errNone although nothing
    // ran.
    switch (type) {
    case uc_open::kCode:
        return uc_stat_info::kCode;
    case uc_close::kCode:
    case uc_ifc::kCode:
    case uc_ren::kCode:
    case uc_wait::kCode:
    case uc_ca::kCode:
    case uc_ist::kCode:
    case uc_gco_19::kCode:
    case uc_ppc::kCode:
        return uc_stat::kCode;
    case uc_lines::kCode:
        return uc_lines_rep::kCode;
    case uc_pp::kCode:
        return uc_pp_rep::kCode;
    case uc_cmd::kCode:
    case uc_cwr::kCode:
        return uc_out_rep::kCode;
    case uc_crd::kCode:
        return uc_crd_rep::kCode;
    default:
        return 0;
    }
}

bool is_chunk(int32_t type) { return type == uc_cmd::kCode || type == uc_cwr::kCode; }

uintptr_t addr_of(const uint8_t* p) { return reinterpret_cast<uintptr_t>(p); }

// A view whose pointers run base <= cur <= limit, or an empty one (all
// null). Views come from another party's memory, so they are compared as
// addresses.
bool view_ok(const buf_view& v) {
    // An empty view is legal, since many requests bring no data and many replies return none.
    if (!v.base) return !v.cur && !v.limit;
    return addr_of(v.base) <= addr_of(v.cur) && addr_of(v.cur) <= addr_of(v.limit);
}
// Size counts the filled part up to cur, as requests use it; room counts the whole buffer whatever
// cur says, since replies are written from base. With base 100, cur 112 and limit 164, the size is
// 12 and the room 64.
std::size_t view_size(const buf_view& v) { return v.base ? addr_of(v.cur) - addr_of(v.base) : 0; }
std::size_t view_room(const buf_view& v) { return v.base ? addr_of(v.limit) - addr_of(v.base) : 0; }

bool chunk_args_ok(const uc_out& o, int32_t type, const uint8_t* rec) {
    if (!time_ok(o.tiTmo) || !flag_ok(o.fLast)) return false;
    // Only a data write is loaded as uc_cwr; the termination options are not looked at for command
    // chunks.
    if (type != uc_cwr::kCode) return true;
    const term_out to = load<uc_cwr>(rec).termOut;
    return to.chEos <= chMax && flag_ok(to.fEnd) && flag_ok(to.fEoiEos) && flag_ok(to.fEos7) &&
           flag_ok(to.fHighSpeed);
}

bool read_args_ok(const uc_crd& r) {
    const term_in& t = r.termIn;
    // cEos must be checked before the loop below, which uses it as the bound for indexing chEos.
    // Entries past cEos are ignored, whatever they hold.
    if (!time_ok(r.tiTmo) || t.cEos > cEosMax || !flag_ok(t.fDelEnd) || !flag_ok(t.fEos7)) return false;
    for (uint32_t i = 0; i < t.cEos; ++i)
        if (t.chEos[i] > chMax) return false;
    return true;
}

// The numbers are passed on without a range check, and iSa is ignored unless fSa is set.
sim_addr addr_from(const dev_addr& a) {
    const int32_t pa = static_cast<int32_t>(a.iPa);
    return a.fSa ? sim_addr(pa, static_cast<int32_t>(a.iSa)) : sim_addr(pa);
}

sim_time deadline_after(sim_time now, const time_val& t) {
    const sim_time ti = to_sim_time(t);
    // Comparing with the distance left to tiNever avoids a sum that wraps. With now at tiNever - 5
    // and a limit of 10, 10 > 5 gives tiNever instead of a deadline in the past.
    return ti > tiNever - now ? tiNever : now + ti;
}
}  // namespace

// The bus cannot be copied, so the driver refers to the caller's, which must outlive it.
sim_driver::sim_driver(sim_bus& b) : bus(b) {}

// Refused opens are counted too, and they leave an owed reply as it was.
uint32_t sim_driver::dev_open() {
    ++cOpens;
    if (faults.errOpen) return faults.errOpen;
    // A new opener starts with nothing owed.
    eOwed = owedNone;
    return 0;
}

// Only the owed reply is dropped. The bus keeps its state, because closing the interface is a
// request of its own.
void sim_driver::dev_close() { eOwed = owedNone; }

uint32_t sim_driver::dev_control(uint32_t code, void* in, uint32_t cbIn, void* out, uint32_t cbOut) {
    bus.set_stuck_srq(faults.fStuckSrq);
    // A read's replies follow one another within microseconds: on the wall
    // clock, reading the clock for each of them would cost more than the
    // 512 bytes it carries. They catch up every cRepliesPerCatchUp; a wait
    // for the talker moves the devices on by itself.
    const bool fInRead = code == ioc_receive_reply && eOwed == owedRead;
    if (!fInRead || ++cRepliesUncaught == cRepliesPerCatchUp) {
        cRepliesUncaught = 0;
        bus.catch_up();
    }
    sim_call call{code, 0, refNone};
    if (faults.cCallsToFail > 0 && --faults.cCallsToFail == 0) {
        // A code of 0 would report success for a request never run.
        call.err = faults.errCall ? faults.errCall : dev_err_invalid_data();
        call.eWhy = refInjected;
    } else if (!in || !out || cbIn != sizeof(drv_block) || cbOut != sizeof(drv_block)) {
        call.eWhy = refBlock;
    } else {
        drv_block blk;
        std::memcpy(static_cast<void*>(&blk), in, sizeof blk);
        call.eWhy = control(code, blk);
        if (call.eWhy == refNone) std::memcpy(out, static_cast<const void*>(&blk), sizeof blk);
    }
    if (call.eWhy != refNone && call.eWhy != refInjected) call.err = dev_err_invalid_data();
    if (log.fOn) log.calls.push_back(call);
    return call.err;
}

sim_refusal sim_driver::control(uint32_t code, drv_block& blk) {
    switch (code) {
    case ioc_send_request:
        return take_request(code, blk);
    case ioc_receive_reply:
        return give_reply(code, blk);
    case ioc_exchange: {
        // A reply buffer that cannot take the answer refuses the request
        // before it runs.
        if (!blk.repRec.base || !view_ok(blk.repRec) || !view_ok(blk.repData)) return refBlock;
        // A request too malformed to peek at is let through here, because take_request then picks
        // the refusal that describes it.
        if (blk.reqRec.base && view_ok(blk.reqRec) && view_size(blk.reqRec) >= sizeof(uc)) {
            uc hdr(0, 0);
            std::memcpy(static_cast<void*>(&hdr), blk.reqRec.base, sizeof hdr);
            const int32_t t = reply_type_for(hdr.eType());
            if (t && uc_info(t)->size > view_room(blk.repRec)) return refReplyRoom;
        }
        sim_refusal r = take_request(code, blk);
        // After a refusal give_reply must not run: an older reply may still be owed and would be
        // handed out as the answer to this request.
        return r != refNone ? r : give_reply(code, blk);
    }
    default:
        return refCode;
    }
}

// All checks come before anything runs, so a refusal leaves the bus and any owed reply as they
// were. The record is copied first, and everything after works from that one copy.
sim_refusal sim_driver::take_request(uint32_t code, const drv_block& blk) {
    const buf_view& v = blk.reqRec;
    if (!v.base) return refRecord;
    if (!view_ok(v) || !view_ok(blk.reqData)) return refBlock;
    const std::size_t cb = view_size(v);
    // The lower bound makes the header readable; the upper one keeps the copy inside rec.
    if (cb < sizeof(uc) || cb > uc_buf::kSize) return refRecord;
    uint8_t rec[uc_buf::kSize];
    std::memcpy(rec, v.base, cb);
    uc hdr(0, 0);
    std::memcpy(static_cast<void*>(&hdr), rec, sizeof hdr);
    if (hdr._size != cb) return refSize;
    const uc_type_info* info = uc_info(hdr.eType());
    if (!info || !reply_type_for(hdr.eType())) return refType;
    // The header's size now equals both the bytes received and the size of its type, which the
    // load calls in the run functions rely on.
    if (hdr._size != info->size) return refSize;
    const std::size_t n = view_size(blk.reqData);
    // Only chunks may carry data. A chunk with no bytes is accepted, for example one that merely
    // sets fLast.
    if (n > static_cast<std::size_t>(cChunkMax) || (n && !is_chunk(hdr.eType()))) return refData;

    // A bench that records nothing copies nothing.
    if (log.fOn) {
        // Logged before it runs, so a request answered with an error number is on record as well,
        // while a refused one is not.
        sim_record r;
        r.code = code;
        std::memcpy(static_cast<void*>(&r.rec), rec, cb);
        r.data.assign(blk.reqData.base, blk.reqData.base + n);
        r.fAtn = hdr.eType() == uc_cmd::kCode;
        log.requests.push_back(std::move(r));
    }

    if (is_chunk(hdr.eType()))
        run_chunk(rec, hdr.eType(), blk.reqData.base, n);
    else if (hdr.eType() == uc_crd::kCode)
        begin_read(rec);
    else
        run_single(rec, hdr.eType());
    return refNone;
}

bool sim_driver::inject_error(int32_t type, uint32_t& e) {
    // A positive count is used up one hit at a time, zero switches the fault off, and a negative
    // count never runs out. When this returns false, e is left alone.
    if (faults.eTypeErr != type || faults.cErrTimes == 0) return false;
    if (faults.cErrTimes > 0) --faults.cErrTimes;
    e = faults.eErrInjected;
    return true;
}

template <class T>
void sim_driver::owe(const T& rep, int32_t typeFor) {
    // There is a single reply slot: a reply that was not fetched is overwritten by the next
    // request.
    static_assert(sizeof(T) <= sizeof abRep, "a reply fits the reply buffer");
    std::memcpy(abRep, static_cast<const void*>(&rep), sizeof rep);
    cbRep = sizeof rep;
    eOwed = owedReply;
    eTypeOwed = typeFor;
}

void sim_driver::run_single(const uint8_t* rec, int32_t type) {
    uint32_t e = errNone;
    // An injected error replaces the bus call altogether, but the reply is still built and carries
    // the current state word.
    const bool fInjected = inject_error(type, e);
    switch (type) {
    case uc_open::kCode: {
        const uc_open r = load<uc_open>(rec);
        uc_stat_info rep;
        rep.info.eArch = archSim;
        rep.info.cIntr = cSimIntr;
        rep.info.fLinec = bus.line_caps();
        if (!fInjected)
            e = flag_ok(r.ifConfig.fSc) && flag_ok(r.ifConfig.fSa)
                    ? bus.open(r.ifConfig.fSc != 0, addr_from(r.ifConfig))
                    : errArgument;
        rep.eErr = e;
        // Taken after the bus call, so the state word shows what the request brought about.
        rep.fStat = stat_word();
        owe(rep, type);
        return;
    }
    case uc_lines::kCode: {
        uc_lines_rep rep;
        uint32_t word = 0;
        if (!fInjected) e = bus.lines(word);
        // The reply has two fields of this name: its own holds the line word, and the one
        // inherited from uc_stat, set below, holds the state word.
        rep.fStat = word;
        rep.eErr = e;
        rep.uc_stat::fStat = stat_word();
        owe(rep, type);
        return;
    }
    case uc_pp::kCode: {
        uc_pp_rep rep;
        uint32_t ppr = 0;
        if (!fInjected) e = bus.ppoll(ppr);
        rep.fPpr = ppr;
        rep.eErr = e;
        rep.fStat = stat_word();
        owe(rep, type);
        return;
    }
    default:
        break;
    }
    if (!fInjected) {
        switch (type) {
        case uc_close::kCode:
            // Closing reports no error, so e stays errNone.
            bus.close();
            break;
        case uc_ifc::kCode: {
            const uc_ifc r = load<uc_ifc>(rec);
            e = time_ok(r.ti) ? bus.ifc(to_sim_time(r.ti)) : errArgument;
            break;
        }
        case uc_ren::kCode: {
            const uc_ren r = load<uc_ren>(rec);
            e = flag_ok(r.fSet) ? bus.ren(r.fSet != 0) : errArgument;
            break;
        }
        case uc_wait::kCode: {
            const uc_wait r = load<uc_wait>(rec);
            e = time_ok(r.ti) ? bus.wait(r.fWait, r.fClear, to_sim_time(r.ti)) : errArgument;
            break;
        }
        case uc_ca::kCode: {
            const uc_ca r = load<uc_ca>(rec);
            e = flag_ok(r.fCa) && flag_ok(r.fTcs) ? bus.take_control(r.fCa != 0) : errArgument;
            break;
        }
        case uc_ist::kCode: {
            const uc_ist r = load<uc_ist>(rec);
            e = flag_ok(r.fIst) ? bus.set_ist(r.fIst != 0) : errArgument;
            break;
        }
        case uc_gco_19::kCode:
            e = bus.clear_latched();
            break;
        case uc_ppc::kCode: {
            const uc_ppc r = load<uc_ppc>(rec);
            // The value 0x0A, for instance, passes as sense bit set and line number 2, while 0x10
            // is refused.
            e = flag_ok(r.fEnable) && r.fSPPP <= fSpppBits ? bus.local_ppc(r.fEnable != 0, r.fSPPP)
                                                           : errArgument;
            break;
        }
        default:
            break;
        }
    }
    uc_stat rep;
    rep.eErr = e;
    rep.fStat = stat_word();
    owe(rep, type);
}

void sim_driver::run_chunk(const uint8_t* rec, int32_t type, const uint8_t* data, std::size_t n) {
    const uc_out o = load<uc_out>(rec);
    const bool fArgs = chunk_args_ok(o, type, rec);
    // A chunk continues the transfer only while that is still open and has the same type and
    // number. After a chunk with fLast, another one with the same iTrans starts a new transfer.
    const bool fNext = eOwed == owedWrite && !fWriteDone && eTypeOwed == type && iTransWrite == o.iTrans;
    if (!fNext) {
        // A chunk of another transfer ends the one before: its reply is lost.
        eOwed = owedWrite;
        eTypeOwed = type;
        iTransWrite = o.iTrans;
        fWriteDone = false;
        cTransWrite = 0;
        eErrWrite = errNone;
        // Faults and the begin call apply once per transfer, so an injected error is used up by a
        // whole transfer and not by each of its chunks.
        if (!inject_error(type, eErrWrite)) {
            if (!fArgs)
                eErrWrite = errArgument;
            else
                eErrWrite = type == uc_cmd::kCode ? bus.command_begin() : bus.write_begin();
        }
    } else if (eErrWrite == errNone && !fArgs) {
        // Reached only when no error is recorded yet, so the first error of a transfer is the one
        // reported.
        eErrWrite = errArgument;
    }
    // This must precede the error return: a failed transfer whose final chunk has arrived then
    // reports its own error, not the errTimeout of an abandoned one.
    if (o.fLast) fWriteDone = true;
    if (eErrWrite != errNone) return;  // the rest of a failed transfer is dropped

    if (type == uc_cmd::kCode) {
        for (std::size_t i = 0; i < n; ++i) {
            eErrWrite = bus.command(data[i]);
            // The failing byte is not counted: an error on the third byte leaves the count at 2.
            if (eErrWrite != errNone) return;
            ++cTransWrite;
        }
        return;
    }
    // Only the final chunk carries termination options; they apply to its bytes.
    const term_out to = load<uc_cwr>(rec).termOut;
    for (std::size_t i = 0; i < n; ++i) {
        const uint8_t b = data[i];
        // END goes with the last byte of the final chunk when fEnd is set, which for n = 3 is i =
        // 2, and separately with a byte that matches chEos when fEoiEos is set.
        const bool fEnd = (o.fLast && to.fEnd && i + 1 == n) ||
                          (to.fEoiEos && eos_equal(b, to.chEos, to.fEos7 != 0));
        bus.write(b, fEnd);
        ++cTransWrite;
    }
}

void sim_driver::begin_read(const uint8_t* rec) {
    // The request is kept because no byte is read here: they are fetched in read_into, possibly
    // over several replies. Errors found here also wait for the first reply.
    crdReq = load<uc_crd>(rec);
    eOwed = owedRead;
    eTypeOwed = uc_crd::kCode;
    cRead = 0;
    eErrRead = errNone;
    if (inject_error(uc_crd::kCode, eErrRead)) return;
    if (!read_args_ok(crdReq)) {
        eErrRead = errArgument;
        return;
    }
    // The deadline is fixed once and covers the whole read; asking for another window does not
    // extend it.
    tiReadEnd = deadline_after(bus.now(), crdReq.tiTmo);
    eErrRead = bus.read_begin();
}

uc_crd_rep sim_driver::read_into(uint8_t* window, std::size_t room, std::size_t& n) {
    uc_crd_rep rep;
    n = 0;
    if (eErrRead != errNone) {
        rep.eErr = eErrRead;
        rep.fStat = stat_word();
        eOwed = owedNone;
        return rep;
    }
    // Cannot go below zero, since room is capped by it each time. With cMax 100 and windows of 64
    // bytes, the first reply brings up to 64 bytes and the second at most the 36 left.
    const std::size_t left = crdReq.cMax - cRead;
    if (room > left) room = left;
    if (room > static_cast<std::size_t>(cChunkMax)) room = cChunkMax;
    const term_in& t = crdReq.termIn;
    uint32_t e = errNone;
    bool fDel = false;
    bool fByEnd = false;
    // Without EOS characters nothing is looked at byte by byte: the talker's
    // bytes go to the window in runs, each ending at END at the latest.
    while (t.cEos == 0 && n < room) {
        bool fEnd = false;
        const std::size_t got = bus.read_run(window + n, room - n, fEnd);
        if (got == 0) {
            // A silent talker is asked again after time has moved to the next device event. False
            // means the deadline was reached; bytes already in the window are still delivered with
            // the timeout.
            if (bus.run_to_next(tiReadEnd)) continue;
            e = errTimeout;
            break;
        }
        n += got;
        // Without fDelEnd, END does not stop the read and the next run follows in the same window.
        if (fEnd && t.fDelEnd) {
            fDel = fByEnd = true;
            break;
        }
    }
    while (t.cEos != 0 && n < room) {
        uint8_t b = 0;
        bool fEnd = false;
        if (!bus.read(b, fEnd)) {
            if (bus.run_to_next(tiReadEnd)) continue;
            e = errTimeout;
            break;
        }
        // The byte is stored before it is tested, so a terminating character is part of the data
        // delivered.
        window[n++] = b;
        // Both causes are noted for the same byte, so one that matches an EOS character and comes
        // with END is reported as ended by END too.
        if (fEnd && t.fDelEnd) fDel = fByEnd = true;
        for (uint32_t i = 0; i < t.cEos; ++i)
            if (eos_equal(b, t.chEos[i], t.fEos7 != 0)) fDel = true;
        if (fDel) break;
    }
    cRead += static_cast<uint32_t>(n);
    // If none of these holds, the window is merely full and the read stays owed, so the next
    // receive continues it. A window without room likewise returns no bytes and, unless cMax is 0,
    // ends nothing.
    if (fDel || e != errNone || cRead >= crdReq.cMax) {
        eOwed = owedNone;
        if (fByEnd) bus.note_end();
        // cRead spans all windows of this read, so a timeout after earlier data does not count as
        // idle.
        if (e == errTimeout && cRead == 0) bus.note_idle_read();
    }
    rep.eErr = e;
    rep.fDel = fDel;
    rep.fDelEnd = fByEnd;
    rep.fStat = stat_word();
    return rep;
}

sim_refusal sim_driver::give_reply(uint32_t code, drv_block& blk) {
    buf_view& rr = blk.repRec;
    buf_view& rd = blk.repData;
    if (!rr.base || !view_ok(rr) || !view_ok(rd)) return refBlock;
    if (eOwed == owedNone) return refNothingOwed;
    const std::size_t cbRoom = view_room(rr);

    uint8_t rep[uc_buf::kSize] = {};
    std::size_t cb = 0;
    std::size_t n = 0;
    // The odd reply is a header followed by zeros, sent once. eOwed is not touched, so the real
    // reply can still be fetched by the next call.
    if (faults.eTypeOdd != 0 && faults.eTypeOdd == eTypeOwed) {
        const uc_type_info* info = uc_info(faults.eTypeOddReply);
        cb = info ? info->size : sizeof(uc);
        if (cb > cbRoom) return refReplyRoom;
        const uc hdr(faults.eTypeOddReply, static_cast<uint32_t>(cb));
        std::memcpy(rep, static_cast<const void*>(&hdr), sizeof hdr);
        faults.eTypeOdd = 0;
    } else {
        cb = uc_info(reply_type_for(eTypeOwed))->size;
        // Refused before anything is consumed, so the caller can ask again with a larger buffer.
        if (cb > cbRoom) return refReplyRoom;
        switch (eOwed) {
        case owedReply:
            std::memcpy(rep, abRep, cbRep);
            eOwed = owedNone;
            break;
        case owedWrite: {
            uc_out_rep r;
            // Asked for before the final chunk: the transfer is abandoned.
            r.eErr = fWriteDone ? eErrWrite : errTimeout;
            r.cTrans = cTransWrite;
            r.fStat = stat_word();
            std::memcpy(rep, static_cast<const void*>(&r), sizeof r);
            eOwed = owedNone;
            break;
        }
        case owedRead: {
            // The only kind of reply that can stay owed: read_into clears eOwed when the read is
            // over.
            const uc_crd_rep r = read_into(rd.base, view_room(rd), n);
            std::memcpy(rep, static_cast<const void*>(&r), sizeof r);
            break;
        }
        case owedNone:
            break;
        }
    }
    std::memcpy(rr.base, rep, cb);
    rr.cur = rr.base + cb;
    if (rd.base) rd.cur = rd.base + n;
    // eTypeOwed still names the reply just given, even when eOwed has been cleared above.
    if (faults.eTypePastWindow != 0 && faults.eTypePastWindow == eTypeOwed) {
        // Reported, never written: the position lies outside the window.
        rd.cur = reinterpret_cast<uint8_t*>(addr_of(rd.limit) + static_cast<uintptr_t>(faults.cPastWindow));
        faults.eTypePastWindow = 0;
    }

    if (log.fOn) {
        sim_record r;
        r.code = code;
        std::memcpy(static_cast<void*>(&r.rec), rep, cb);
        // The length comes from n and not from rd.cur, which the fault above may have moved out of
        // the window.
        if (rd.base) r.data.assign(rd.base, rd.base + n);
        log.replies.push_back(std::move(r));
    }
    return refNone;
}

sim_bus* sim_served_bus(const char* iface) {
    // The kernel transport's form: 'k', then the path prefix after the first colon.
    if (!iface || iface[0] != 'k') return nullptr;
    const char* colon = std::strchr(iface, ':');
    if (!colon) return nullptr;
    char sz[cDevPathMax + 1];
    // For "k:sim" this builds sim\gco\0, where the last two characters are a backslash and the
    // digit 0. snprintf returns the full length even when it had to cut, so the test below rejects
    // a prefix that is too long.
    const int n = std::snprintf(sz, sizeof sz, "%s\\gco\\0", colon + 1);
    if (n < 0 || n > cDevPathMax) return nullptr;
    // The cast gives null both when nothing is served at the path and when the device there is not
    // a sim_driver.
    auto* drv = dynamic_cast<sim_driver*>(dev_served(sz));
    return drv ? &drv->bench_bus() : nullptr;
}
