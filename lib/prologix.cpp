// The Prologix adapter driver and its transport: request blocks in, `++`
// lines and data lines out, the adapter's answers back as reply records.
#include "prologix.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ieee488.h"

namespace {
const char szCantOpen[] = "can't open";
const char szPrefix[] = "prologix:";
const char szTcp[] = "tcp://";
const char szBaud[] = "?baud=";

// The driver's answers, in the numbering of the kernel driver.
constexpr uint32_t errOk = 0;
constexpr uint32_t errArg = 4;
constexpr uint32_t errTimeLimit = 6;
constexpr uint32_t evCicLevel = 0x001;
constexpr uint32_t evSrqLevel = 0x100;
constexpr uint32_t lnSrqLine = 0x20;
constexpr uint32_t archPrologix = 0x50;  // 'P'

// The adapter's own limits: a read waits at most 3 s for each byte.
constexpr uint32_t msAdapterTmoMax = 3000;
// How long the adapter may take beyond its own time-out before it counts
// as gone: its answer is late, and the stream can no longer be trusted.
constexpr uint32_t msAdapterSlack = 2000;
constexpr uint32_t msOpenAnswer = 3000;
constexpr uint32_t msConnect = 3000;
// Lines read at open while looking for the version line: a stream that
// keeps sending something else is no adapter.
constexpr int cOpenLinesMax = 16;
// The byte appended to a read that ended on END.
constexpr uint8_t chEot = 0x04;
constexpr uint32_t cNanoMax = 1000000000u;

const char szSetup[] = "++mode 1\n++auto 0\n++eos 3\n++eoi 1\n++eot_enable 1\n++eot_char 4\n++read_tmo_ms 3000\n++ver\n";
const char szVerCmd[] = "++ver\n";

template <class T>
T load(const uint8_t* p) {
    T r;
    std::memcpy(static_cast<void*>(&r), p, sizeof r);
    return r;
}

int32_t reply_type_for(int32_t type) {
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
std::size_t view_size(const buf_view& v) { return v.base && v.cur >= v.base ? static_cast<std::size_t>(v.cur - v.base) : 0; }
std::size_t view_room(const buf_view& v) {
    return v.base && v.limit >= v.base ? static_cast<std::size_t>(v.limit - v.base) : 0;
}

uint32_t ms_of(const time_val& t) {
    const uint64_t ms = static_cast<uint64_t>(t.seconds) * 1000u + (t.nanoseconds % cNanoMax) / 1000000u;
    return ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<uint32_t>(ms);
}

// A decimal number of a line, 0..max, spaces around it allowed.
bool parse_num(const char* s, uint32_t max, uint32_t& v) {
    while (*s == ' ') ++s;
    if (*s < '0' || *s > '9') return false;
    uint32_t n = 0;
    while (*s >= '0' && *s <= '9') {
        n = n * 10 + static_cast<uint32_t>(*s++ - '0');
        if (n > max) return false;
    }
    while (*s == ' ') ++s;
    if (*s != '\0') return false;
    v = n;
    return true;
}

bool starts_with(const char* s, const char* p) { return std::strncmp(s, p, std::strlen(p)) == 0; }
}  // namespace

// ---- open ---------------------------------------------------------------

prologix_driver::~prologix_driver() { stream_close(stream); }

bool prologix_driver::open(const char* target, uint32_t& err) {
    err = 0;
    if (starts_with(target, szTcp)) {
        // HOST, [V6HOST] or either with :PORT.
        const char* h = target + sizeof szTcp - 1;
        char szHost[256];
        uint32_t port = kTcpPort;
        const char* pEnd = nullptr;
        const char* pPort = nullptr;
        if (*h == '[') {
            ++h;
            pEnd = std::strchr(h, ']');
            if (!pEnd) return (err = errArg), false;
            if (pEnd[1] == ':') pPort = pEnd + 2;
            else if (pEnd[1] != '\0') return (err = errArg), false;
        } else {
            pEnd = std::strchr(h, ':');
            if (pEnd) pPort = pEnd + 1;
            else pEnd = h + std::strlen(h);
        }
        const std::size_t n = static_cast<std::size_t>(pEnd - h);
        if (n == 0 || n >= sizeof szHost) return (err = errArg), false;
        std::memcpy(szHost, h, n);
        szHost[n] = '\0';
        if (pPort && (!parse_num(pPort, 65535, port) || port == 0)) return (err = errArg), false;
        if (!stream_open_tcp(szHost, static_cast<uint16_t>(port), msConnect, stream, err)) return false;
    } else {
        char szPath[cDevPathMax + 1];
        const char* q = std::strstr(target, szBaud);
        const std::size_t n = q ? static_cast<std::size_t>(q - target) : std::strlen(target);
        uint32_t baud = 0;
        if (n == 0 || n > cDevPathMax) return (err = errArg), false;
        if (q && !parse_num(q + sizeof szBaud - 1, 4000000, baud)) return (err = errArg), false;
        std::memcpy(szPath, target, n);
        szPath[n] = '\0';
        if (!stream_open_serial(szPath, baud, stream, err)) return false;
    }
    // Whatever the adapter still had to say belongs to someone before us.
    if (!flush_input() || !send_text(szSetup, sizeof szSetup - 1)) return (err = errBroken), false;
    const uint64_t until = stream_now_ms() + msOpenAnswer;
    for (int i = 0; i < cOpenLinesMax; ++i) {
        char sz[cVerMax];
        if (!read_line(sz, sizeof sz, until)) return (err = errBroken), false;
        if (!starts_with(sz, "Prologix GPIB") && !starts_with(sz, "AR488")) continue;
        std::strcpy(szVer, sz);
        model.set_ar488(starts_with(sz, "AR488"));
        model.forget_adapter_addr();
        msReadTmo = msAdapterTmoMax;
        return true;
    }
    err = stream_err_protocol();
    return false;
}

// ---- the stream ----------------------------------------------------------

bool prologix_driver::broke(uint32_t err) {
    if (errBroken == 0) errBroken = err ? err : stream_err_protocol();
    return false;
}

bool prologix_driver::send_text(const char* p, std::size_t n) {
    uint32_t err = 0;
    if (!stream_write(stream, p, n, msAdapterTmoMax, err)) return broke(err);
    return true;
}

bool prologix_driver::send_line(const uint8_t* p, std::size_t n, bool fEoi) {
    if (fEoi != fEoiOn) {
        if (!send_text(fEoi ? "++eoi 1\n" : "++eoi 0\n", 8)) return false;
        fEoiOn = fEoi;
    }
    std::size_t k = pl_escape(p, n, abEsc);
    abEsc[k++] = '\n';
    return send_text(reinterpret_cast<const char*>(abEsc), k);
}

bool prologix_driver::flush_input() {
    // Bounded: a stream that never stops sending is found out by the read
    // that follows.
    for (int i = 0; i < 64; ++i) {
        uint32_t err = 0;
        const long k = stream_read(stream, abRx, cRxMax, 0, err);
        if (k < 0) return broke(err);
        if (k == 0) break;
    }
    cRx = 0;
    return true;
}

bool prologix_driver::fill(uint64_t until) {
    if (cRx == cRxMax) return true;
    // Past the limit even an adapter that keeps sending has said too much.
    const uint64_t now = stream_now_ms();
    if (now >= until) return broke(stream_err_timeout());
    const uint32_t ms = static_cast<uint32_t>(until - now);
    uint32_t err = 0;
    const long k = stream_read(stream, abRx + cRx, cRxMax - cRx, ms, err);
    if (k < 0) return broke(err);
    // Nothing within the limit: the adapter said nothing where it must.
    if (k == 0) return broke(stream_err_timeout());
    cRx += static_cast<std::size_t>(k);
    return true;
}

void prologix_driver::consume(std::size_t n) {
    std::memmove(abRx, abRx + n, cRx - n);
    cRx -= n;
}

bool prologix_driver::read_line(char* out, std::size_t room, uint64_t until) {
    for (;;) {
        void* pLf = std::memchr(abRx, '\n', cRx);
        if (pLf) {
            const std::size_t n = static_cast<std::size_t>(static_cast<uint8_t*>(pLf) - abRx) + 1;
            std::size_t k = n - 1;
            if (k > 0 && abRx[k - 1] == '\r') --k;
            if (k == 0) {
                consume(n);
                continue;
            }
            if (k >= room) k = room - 1;
            std::memcpy(out, abRx, k);
            out[k] = '\0';
            // The raw line ends every read as its sentinel.
            if (n <= sizeof abSentinel) {
                std::memcpy(abSentinel, abRx, n);
                cSentinel = n;
            }
            consume(n);
            return true;
        }
        if (cRx == cRxMax) return broke(stream_err_protocol());
        if (!fill(until)) return false;
    }
}

bool prologix_driver::ask_line(const char* cmd, char* out, std::size_t room) {
    if (!flush_input() || !send_text(cmd, std::strlen(cmd))) return false;
    // The sentinel is kept: read_line would take this line for it.
    uint8_t abKeep[sizeof abSentinel];
    const std::size_t cKeep = cSentinel;
    std::memcpy(abKeep, abSentinel, cKeep);
    const bool fOk = read_line(out, room, stream_now_ms() + msAdapterTmoMax + msAdapterSlack);
    std::memcpy(abSentinel, abKeep, cKeep);
    cSentinel = cKeep;
    return fOk;
}

void prologix_driver::set_read_tmo(uint32_t ms, pl_text& t) {
    if (ms < 1) ms = 1;
    if (ms > msAdapterTmoMax) ms = msAdapterTmoMax;
    if (ms == msReadTmo) return;
    t.put("++read_tmo_ms ").put_num(ms).end();
    msReadTmo = ms;
}

// ---- requests -------------------------------------------------------------

uint32_t prologix_driver::dev_control(uint32_t code, void* in, uint32_t cbIn, void* out, uint32_t cbOut) {
    if (!in || !out || cbIn != sizeof(drv_block) || cbOut != sizeof(drv_block)) return dev_err_invalid_data();
    if (errBroken) return errBroken;
    drv_block blk;
    std::memcpy(static_cast<void*>(&blk), in, sizeof blk);
    const uint32_t err = control(code, blk);
    if (err) return err;
    if (errBroken) return errBroken;
    std::memcpy(out, static_cast<const void*>(&blk), sizeof blk);
    return 0;
}

uint32_t prologix_driver::control(uint32_t code, drv_block& blk) {
    switch (code) {
    case ioc_send_request:
        return take_request(blk);
    case ioc_receive_reply:
        return give_reply(blk);
    case ioc_exchange: {
        const uint32_t e = take_request(blk);
        return e ? e : give_reply(blk);
    }
    default:
        return dev_err_invalid_data();
    }
}

// A read left before its end still has the adapter's answer coming: it is
// dropped up to its version line, so that it cannot pass for the next one.
void prologix_driver::drop_open_read() {
    if (eOwed != owedRead || !fStarted || fPoll || fSentinel) return;
    const std::size_t cHoldBack = cSentinel + 2;
    const uint64_t until = stream_now_ms() + msReadTmo + msAdapterSlack;
    while (!find_sentinel()) {
        if (cRx > cHoldBack) consume(cRx - cHoldBack);
        if (!fill(until)) return;
    }
    cRx = 0;
}

uint32_t prologix_driver::take_request(const drv_block& blk) {
    drop_open_read();
    if (errBroken) return errBroken;
    const std::size_t cb = view_size(blk.reqRec);
    if (cb < sizeof(uc) || cb > uc_buf::kSize) return dev_err_invalid_data();
    uint8_t rec[uc_buf::kSize];
    std::memcpy(rec, blk.reqRec.base, cb);
    uc hdr(0, 0);
    std::memcpy(static_cast<void*>(&hdr), rec, sizeof hdr);
    const uc_type_info* info = uc_info(hdr.eType());
    if (hdr._size != cb || !info || hdr._size != info->size || !reply_type_for(hdr.eType()))
        return dev_err_invalid_data();
    const std::size_t n = view_size(blk.reqData);
    if (n > static_cast<std::size_t>(cChunkMax) || (n && !is_chunk(hdr.eType()))) return dev_err_invalid_data();
    if (is_chunk(hdr.eType())) {
        run_chunk(rec, hdr.eType(), blk.reqData.base, n);
    } else if (hdr.eType() == uc_crd::kCode) {
        crdReq = load<uc_crd>(rec);
        eOwed = owedRead;
        eTypeOwed = uc_crd::kCode;
        eErrRead = errOk;
        cRead = 0;
        fStarted = fSentinel = fEnded = fEoiSeen = false;
        const uint32_t ms = ms_of(crdReq.tiTmo);
        tReadEnd = stream_now_ms() + ms;
    } else {
        run_single(rec, hdr.eType());
    }
    return 0;
}

template <class T>
void prologix_driver::owe(const T& rep) {
    static_assert(sizeof(T) <= sizeof abRep, "a reply fits the reply buffer");
    std::memcpy(abRep, static_cast<const void*>(&rep), sizeof rep);
    cbRep = sizeof rep;
    eOwed = owedReply;
}

void prologix_driver::run_single(const uint8_t* rec, int32_t type) {
    eTypeOwed = type;
    pl_text t;
    uint32_t e = errOk;
    switch (type) {
    case uc_open::kCode: {
        const uc_open r = load<uc_open>(rec);
        uc_stat_info rep;
        rep.info.eArch = archPrologix;
        rep.info.fLinec = lnSrqLine;
        // The adapter is a system controller; its own address is what the
        // controller says, so its talk and listen addresses are known.
        if (r.ifConfig.fSc != 1 || r.ifConfig.iPa > 30) {
            rep.eErr = errNoPrologixForm;
        } else {
            model.set_own(pl_addr{static_cast<uint8_t>(r.ifConfig.iPa), false, 0});
            model.idle();
        }
        rep.fStat = evCicLevel;
        owe(rep);
        return;
    }
    case uc_lines::kCode: {
        uc_lines_rep rep;
        char sz[16];
        uint32_t v = 0;
        if (ask_line("++srq\n", sz, sizeof sz) && parse_num(sz, 1, v)) rep.fStat = v ? lnSrqLine : 0;
        else if (!errBroken) broke(stream_err_protocol());
        rep.uc_stat::fStat = evCicLevel;
        owe(rep);
        return;
    }
    case uc_pp::kCode: {
        uc_pp_rep rep;
        char sz[16];
        uint32_t v = 0;
        if (!model.ar488())
            rep.eErr = errNoPrologixForm;
        else if (ask_line("++ppoll\n", sz, sizeof sz) && parse_num(sz, 255, v))
            rep.fPpr = v;
        else if (!errBroken)
            broke(stream_err_protocol());
        rep.fStat = evCicLevel;
        owe(rep);
        return;
    }
    case uc_ifc::kCode:
        model.idle();
        send_text("++ifc\n", 6);
        break;
    case uc_ren::kCode: {
        const uc_ren r = load<uc_ren>(rec);
        // REN on is the adapter's normal state; only AR488 turns it off.
        if (model.ar488()) send_text(r.fSet ? "++ren 1\n" : "++ren 0\n", 8);
        else if (!r.fSet) e = errNoPrologixForm;
        break;
    }
    case uc_wait::kCode: {
        const uc_wait r = load<uc_wait>(rec);
        bool fSrq = false;
        e = wait_srq(r.ti, fSrq);
        if (!(r.fWait & evSrqLevel)) e = errTimeLimit;
        uc_stat rep;
        rep.eErr = e;
        rep.fStat = evCicLevel | (fSrq ? evSrqLevel : 0);
        owe(rep);
        return;
    }
    case uc_ist::kCode:
    case uc_ppc::kCode:
        e = errNoPrologixForm;
        break;
    default:
        // close, take control and standby, and the latch clear need nothing
        // of the adapter: it is always in charge and latches nothing.
        break;
    }
    uc_stat rep;
    rep.eErr = e;
    rep.fStat = evCicLevel;
    owe(rep);
}

// SRQ through `++srq`, asked again until it is asserted or the time is up;
// a wait for anything else spends its time and expires.
uint32_t prologix_driver::wait_srq(const time_val& ti, bool& fSrq) {
    const uint64_t until = stream_now_ms() + ms_of(ti);
    for (;;) {
        char sz[16];
        uint32_t v = 0;
        if (!ask_line("++srq\n", sz, sizeof sz)) return errTimeLimit;
        if (!parse_num(sz, 1, v)) {
            broke(stream_err_protocol());
            return errTimeLimit;
        }
        if (v) {
            fSrq = true;
            return errOk;
        }
        if (stream_now_ms() >= until) return errTimeLimit;
    }
}

void prologix_driver::run_chunk(const uint8_t* rec, int32_t type, const uint8_t* data, std::size_t n) {
    const uc_out o = load<uc_out>(rec);
    const bool fNext = eOwed == owedWrite && !fWriteDone && eTypeOwed == type && iTransWrite == o.iTrans;
    pl_text t;
    if (!fNext) {
        eOwed = owedWrite;
        eTypeOwed = type;
        iTransWrite = o.iTrans;
        fWriteDone = false;
        cTransWrite = 0;
        cHold = 0;
        eErrWrite = errOk;
        msWrite = ms_of(o.tiTmo);
        if (type == uc_cwr::kCode) {
            if (!model.write_begin(t)) eErrWrite = errNoPrologixForm;
            else send_text(t);
        }
    }
    if (o.fLast) fWriteDone = true;
    if (eErrWrite != errOk || errBroken) return;
    if (type == uc_cmd::kCode) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!model.command(data[i], t)) {
                eErrWrite = errNoPrologixForm;
                break;
            }
            ++cTransWrite;
            // The lines of one byte stay well below the rest of the room.
            if (t.size() > pl_text::kRoom / 2) {
                if (!send_text(t)) return;
                t.clear();
            }
        }
        if (o.fLast && eErrWrite == errOk) model.command_end(t);
        send_text(t);
        return;
    }
    // A data transfer is one line when it fits the hold, so that its END
    // is known before the line starts; longer ones go out in lines without
    // END, which the bus cannot tell from one.
    if (cHold + n > cHoldMax) {
        if (!send_line(abHold, cHold, false)) return;
        cTransWrite += static_cast<uint32_t>(cHold);
        cHold = 0;
    }
    std::memcpy(abHold + cHold, data, n);
    cHold += n;
    if (!o.fLast) return;
    const term_out to = load<uc_cwr>(rec).termOut;
    if (to.fEoiEos || to.fEos7) {
        eErrWrite = errNoPrologixForm;
        model.idle();
        return;
    }
    if (send_line(abHold, cHold, to.fEnd != 0)) cTransWrite += static_cast<uint32_t>(cHold);
    cHold = 0;
}

// ---- reads ------------------------------------------------------------------

bool prologix_driver::read_start() {
    pl_text t;
    const uint64_t now = stream_now_ms();
    set_read_tmo(tReadEnd > now ? static_cast<uint32_t>(tReadEnd - now) : 1, t);
    bool fPollNow = false;
    if (!fStarted) {
        pl_text r;
        if (!model.read_begin(crdReq.termIn.cEos, static_cast<uint8_t>(crdReq.termIn.chEos[0]),
                              crdReq.termIn.fDelEnd != 0, crdReq.termIn.fEos7 != 0, r, fPollNow)) {
            eErrRead = errNoPrologixForm;
            return false;
        }
        fPoll = fPollNow;
        t.put(r);
        fStarted = true;
    } else {
        // Another read of the same talker: the adapter's limit ran out first.
        t.put(crdReq.termIn.cEos == 0 ? "++read eoi" : "++read ");
        if (crdReq.termIn.cEos != 0) t.put_num(crdReq.termIn.chEos[0]);
        t.end();
    }
    t.put(szVerCmd);
    fSentinel = fEnded = fEoiSeen = false;
    return flush_input() && send_text(t);
}

// Looks for the version line that ends each answer. What follows it is
// more than the adapter should have said, and is dropped.
bool prologix_driver::find_sentinel() {
    if (cSentinel == 0 || cRx < cSentinel) return false;
    for (std::size_t p = 0; p + cSentinel <= cRx; ++p) {
        if (std::memcmp(abRx + p, abSentinel, cSentinel) != 0) continue;
        cRx = p;
        if (cRx > 0 && abRx[cRx - 1] == chEot) {
            --cRx;
            fEoiSeen = true;
        }
        const bool fChar = crdReq.termIn.cEos != 0 && cRx > 0 &&
                           abRx[cRx - 1] == static_cast<uint8_t>(crdReq.termIn.chEos[0]);
        fEnded = fEoiSeen || fChar;
        fSentinel = true;
        return true;
    }
    return false;
}

bool prologix_driver::read_poll(uint8_t& stb, bool& fAnswered) {
    const uint64_t until = stream_now_ms() + msReadTmo + msAdapterSlack;
    while (!find_sentinel()) {
        // A poll's answer is a few digits: a full buffer is no answer.
        if (cRx == cRxMax) return broke(stream_err_protocol());
        if (!fill(until)) return false;
    }
    char sz[16];
    std::size_t k = cRx;
    while (k > 0 && (abRx[k - 1] == '\r' || abRx[k - 1] == '\n')) --k;
    fAnswered = k > 0;
    if (!fAnswered) return true;
    uint32_t v = 0;
    if (k >= sizeof sz) return broke(stream_err_protocol());
    std::memcpy(sz, abRx, k);
    sz[k] = '\0';
    if (!parse_num(sz, 255, v)) return broke(stream_err_protocol());
    stb = static_cast<uint8_t>(v);
    cRx = 0;
    return true;
}

uc_crd_rep prologix_driver::read_into(uint8_t* window, std::size_t room, std::size_t& n) {
    uc_crd_rep rep;
    rep.fStat = evCicLevel;
    n = 0;
    if (!fStarted && eErrRead == errOk) read_start();
    if (eErrRead != errOk || errBroken) {
        rep.eErr = eErrRead ? eErrRead : errTimeLimit;
        eOwed = owedNone;
        return rep;
    }
    const std::size_t left = crdReq.cMax - cRead;
    if (room > left) room = left;
    if (room > static_cast<std::size_t>(cChunkMax)) room = cChunkMax;
    if (fPoll) {
        uint8_t stb = 0;
        bool fAnswered = false;
        eOwed = owedNone;
        if (!read_poll(stb, fAnswered)) return rep;
        if (!fAnswered) {
            rep.eErr = errTimeLimit;
            return rep;
        }
        if (room > 0) {
            window[0] = stb;
            n = 1;
        }
        return rep;
    }
    // The last bytes could be the start of the version line, or the byte
    // that tells END: they are held back until the line is found.
    const std::size_t cHoldBack = cSentinel + 2;
    for (;;) {
        if (!fSentinel) find_sentinel();
        const std::size_t avail = fSentinel ? cRx : (cRx > cHoldBack ? cRx - cHoldBack : 0);
        if (avail > 0 && n < room) {
            const std::size_t k = avail < room - n ? avail : room - n;
            std::memcpy(window + n, abRx, k);
            consume(k);
            n += k;
            continue;
        }
        if (fSentinel && cRx == 0) {
            if (fEnded) {
                rep.fDel = 1;
                rep.fDelEnd = fEoiSeen ? 1 : 0;
                eOwed = owedNone;
                break;
            }
            if (stream_now_ms() >= tReadEnd) {
                rep.eErr = errTimeLimit;
                eOwed = owedNone;
                break;
            }
            if (n > 0) break;  // the caller takes these; the next reply reads on
            if (!read_start()) break;
            continue;
        }
        if (n == room) {
            if (cRead + n < crdReq.cMax) break;
            // The count is reached: the rest of the answer is dropped, up
            // to the version line, so that it does not become the next one's.
            // One bound for the whole rest: an adapter that keeps sending
            // must not keep the read going.
            const uint64_t until = stream_now_ms() + msReadTmo + msAdapterSlack;
            while (!fSentinel) {
                if (cRx > cHoldBack) consume(cRx - cHoldBack);
                if (!fill(until)) break;
                find_sentinel();
            }
            cRx = 0;
            eOwed = owedNone;
            break;
        }
        if (!fill(stream_now_ms() + msReadTmo + msAdapterSlack)) break;
    }
    cRead += static_cast<uint32_t>(n);
    if (errBroken) eOwed = owedNone;
    return rep;
}

uint32_t prologix_driver::give_reply(drv_block& blk) {
    buf_view& rr = blk.repRec;
    buf_view& rd = blk.repData;
    if (!rr.base || eOwed == owedNone) return dev_err_invalid_data();
    const std::size_t cb = uc_info(reply_type_for(eTypeOwed))->size;
    if (cb > view_room(rr)) return dev_err_invalid_data();
    uint8_t rep[uc_buf::kSize] = {};
    std::size_t n = 0;
    switch (eOwed) {
    case owedReply:
        std::memcpy(rep, abRep, cbRep);
        eOwed = owedNone;
        break;
    case owedWrite: {
        uc_out_rep r;
        r.eErr = fWriteDone ? eErrWrite : errTimeLimit;
        r.cTrans = cTransWrite;
        r.fStat = evCicLevel;
        std::memcpy(rep, static_cast<const void*>(&r), sizeof r);
        eOwed = owedNone;
        break;
    }
    case owedRead: {
        const uc_crd_rep r = read_into(rd.base, view_room(rd), n);
        std::memcpy(rep, static_cast<const void*>(&r), sizeof r);
        break;
    }
    case owedNone:
        break;
    }
    if (errBroken) return errBroken;
    std::memcpy(rr.base, rep, cb);
    rr.cur = rr.base + cb;
    if (rd.base) rd.cur = rd.base + n;
    return 0;
}

// ---- transport, connector, channel ------------------------------------------

connector* prologix_transport::create(const char* whole, const char*) {
    if (!whole || !starts_with(whole, szPrefix)) return nullptr;
    prologix_connector* c = new (std::nothrow) prologix_connector(whole + sizeof szPrefix - 1);
    if (c && !c->target()) {
        delete c;
        return nullptr;
    }
    return c;
}

prologix_connector::prologix_connector(const char* target) : pszTarget(nullptr) {
    const std::size_t n = std::strlen(target);
    pszTarget = new (std::nothrow) char[n + 1];
    if (pszTarget) std::memcpy(pszTarget, target, n + 1);
}

prologix_connector::~prologix_connector() { delete[] pszTarget; }

gu_stat prologix_connector::open_channel(channel*& slot, const iface_desc* desc, int) {
    prologix_channel* ch = new (std::nothrow) prologix_channel(desc, pszTarget);
    gu_stat st;
    if (!ch || !ch->good()) {
        if (ch) st = ch->stat();
        else st.fail(szCantOpen, 0);
        delete ch;
        slot = nullptr;
        return st;
    }
    slot = ch;
    return st;
}

prologix_channel::prologix_channel(const iface_desc* d, const char* target) : channel(d) {
    pDrv = new (std::nothrow) prologix_driver;
    uint32_t err = 0;
    if (!pDrv) {
        fail(szCantOpen, 0);
        return;
    }
    if (!pDrv->open(target, err)) {
        fail(szCantOpen, static_cast<int32_t>(err));
        return;
    }
    dev.pDrv = pDrv;
    pDirect = &dev;
}

prologix_channel::~prologix_channel() { delete pDrv; }

const gu_stat* prologix_channel::send_request(const uc& req, const buf_view& reqData) {
    if (!good()) return this;
    drv_block blk;
    blk.reqRec = record_view(req);
    blk.reqData = reqData;
    kernel_control(*this, dev, ioc_send_request, blk, nullptr);
    return this;
}

const gu_stat* prologix_channel::receive_reply(uc_buf& rep, buf_view& repData) {
    if (!good()) return this;
    drv_block blk;
    blk.repRec = record_view(rep);
    blk.repData = repData;
    kernel_control(*this, dev, ioc_receive_reply, blk, &repData);
    return this;
}

const gu_stat* prologix_channel::exchange(const uc& req, const buf_view& reqData, uc_buf& rep, buf_view& repData) {
    if (!good()) return this;
    drv_block blk;
    blk.reqRec = record_view(req);
    blk.reqData = reqData;
    blk.repRec = record_view(rep);
    blk.repData = repData;
    kernel_control(*this, dev, ioc_exchange, blk, &repData);
    return this;
}
