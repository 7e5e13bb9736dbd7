// The controller library: the status record's printed forms, the handle,
// the controller object and its operations.
#include "gu_c.h"

#include "ieee488.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <ostream>

namespace {
// Status texts of checks name this module and the check's fixed number.
const char szModule[] = "gu_c";
// Their numbers come from the table that gives each its meaning in words.
#define GU_STAT_CHECK(name, number, words) constexpr int32_t name = number;
#include "gu_stat.def"

const char szBusErr[] = "bus error no";
const char szErrNo[] = "error no";
}  // namespace

// ---- the status record ----------------------------------------------------

// One form whatever the caller set (showbase, uppercase, showpos, width);
// the caller's flags, fill and width are given back, the base as decimal.
std::ostream& operator<<(std::ostream& os, const gu_stat& s) {
    const std::ios::fmtflags f = os.flags(std::ios::dec);
    const std::streamsize w = os.width(0);
    os << "stat=";
    switch (s.kind) {
        case gu_stat::kGood: os << "good"; break;
        case gu_stat::kFail: os << "fail"; break;
        case gu_stat::kBad: os << "bad"; break;
        default: os << std::hex << s.kind << std::dec; break;
    }
    os << " (";
    if (s.text) os << s.text;
    os << ") " << s.number;
    os.flags((f & ~std::ios::basefield) | std::ios::dec);
    os.width(w);
    return os;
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

void gu_ctl::bus_failed() { fail(szBusErr, eBusErr); }

void gu_ctl::chan_failed(const channel*) { bad(szModule, lineChanFailed); }

void gu_ctl::set_error(int32_t code) {
    eBusErr = code;
    if (code != 0) fail(szErrNo, code);
}

// ---- operations -------------------------------------------------------------

namespace {
// Fixed numbers of the controller's own checks, in gu_stat.def:
// lineBadCount, a negative count or maximum, or a read of a positive count
// into no buffer. lineCmdOverflow, command bytes that did not fit the
// builder: a cut address list would address the wrong devices, so nothing
// is sent. lineBadReply, a single-request operation got a reply of a type
// it does not expect. lineBadWriteReply, a write transfer was answered by a
// reply other than the write reply. lineReadRunaway, a read dropped
// cUnexpectedMax replies of another type in a row: a driver that never
// answers with a read reply must not keep the read going forever.
constexpr int cUnexpectedMax = 64;

constexpr int cSecondaries = 31;

constexpr uint32_t fLineNdac = 0x02;     // line word and capability: NDAC
constexpr int32_t errNoCapability = 14;  // "error no" for a missing capability
constexpr uint32_t errWaitTimeout = 6;   // the driver's code for an expired wait

// Refusals of the controller's own checks keep a bad status: bad is sticky.
void refuse(gu_ctl& c, int32_t line) {
    if (c.kind != gu_stat::kBad) c.fail(szModule, line);
}

// Two lower-case hex digits a byte, "." before every fourth after the first;
// written character by character, so the line's base is not touched.
void trace_dump(text_line& l, const uint8_t* p, std::size_t n) {
    static const char szHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < n; ++i) {
        if (i != 0 && i % 4 == 0) l.put('.');
        l.put(szHex[p[i] >> 4]);
        l.put(szHex[p[i] & 0xF]);
    }
}

// The trace's writers stay out of line, so that an operation's loop keeps
// its registers when no trace is set.
#define GU_TRACE_WRITER [[gnu::noinline, gnu::cold]]

// A chunk line of the write core: label, length, final flag, time limit,
// the options when given, and the chunk's bytes.
GU_TRACE_WRITER void trace_chunk(std::ostream& os, const uint8_t* p, int32_t k, bool fFinal, const time_val& ti,
                                 const term_out* to) {
    text_line l(os);
    l.dec() << (to ? "cwr " : "cmd ") << k << ' ' << (fFinal ? 1 : 0) << ' ' << ti << ' ';
    if (to) l << *to << ' ';
    trace_dump(l, p, static_cast<std::size_t>(k));
    l.end();
}

// A label and a record in its printed form.
template <class T>
GU_TRACE_WRITER void trace_record(std::ostream& os, const char* szLabel, const T& r) {
    text_line l(os);
    l << szLabel << r;
    l.end();
}

// The lines of a read: its request, each reply's window, each reply's data.
GU_TRACE_WRITER void trace_read(std::ostream& os, int32_t max, const time_val& ti, const term_in& tin) {
    text_line l(os);
    l.dec() << "crr max=" << max << " ti=" << ti << " gti=" << tin;
    l.end();
}

GU_TRACE_WRITER void trace_window(std::ostream& os, const buf_view& window) {
    text_line l(os);
    l.dec() << "buf size " << static_cast<uint32_t>(window.capacity());
    l.end();
}

GU_TRACE_WRITER void trace_data(std::ostream& os, const buf_view& window) {
    text_line l(os);
    l.dec() << "crd " << static_cast<uint32_t>(window.size()) << ' ';
    trace_dump(l, window.base, window.size());
    l.end();
}

// The channel of gco; a controller whose channel never opened has none,
// and is then treated as one whose channel failed.
channel* gco_chan(gu_ctl& c) {
    channel* ch = c.chan();
    if (!ch) c.chan_failed(ch);
    return ch;
}

// One request and its reply, no data either way; false when the channel
// failed, and the reply is then not to be looked at.
bool exchange_one(gu_ctl& c, const uc& req, uc_buf& rep) {
    channel* ch = gco_chan(c);
    if (!ch) return false;
    chan_run run(*ch);
    if (!run.exchange(req, rep)) {
        c.chan_failed(ch);
        return false;
    }
    return true;
}

// The reply's type must be T or derived from it before any field is read.
template <class T>
bool reply_is(gu_ctl& c, const uc& rep) {
    if (uc_is<T>(rep)) return true;
    c.fail(szModule, lineBadReply);
    return false;
}

// The common tail of the single-request operations that read nothing but
// the status: exchange, check the family, absorb.
gu_ctl& run_status_request(gu_ctl& c, const uc& req) {
    uc_buf rep;
    if (!exchange_one(c, req, rep)) return c;
    if (!reply_is<uc_stat>(c, rep)) return c;
    c.take_reply(narrow<uc_stat>(rep));
    return c;
}

// Sends built command bytes; a buffer that overflowed is refused whole.
// fRen asserts REN first, as remote and lockout need.
gu_ctl& send_built(gu_ctl& c, const cmd_buf& b, const time_val& ti, bool fRen = false) {
    if (b.overflowed()) {
        refuse(c, lineCmdOverflow);
        return c;
    }
    if (fRen) c.ren(true);
    c.cmd(b.data(), b.len(), ti);
    return c;
}

int32_t text_len(const char* s) { return s ? static_cast<int32_t>(std::strlen(s)) : 0; }

// A read needs a non-negative count and, for a positive one, a buffer.
bool read_count_ok(const void* buf, int32_t count) { return count >= 0 && (buf || count == 0); }
}  // namespace

// ---- the command builder ---------------------------------------------------

cmd_buf& cmd_buf::command(uint8_t b) {
    if (room(1)) put(b);
    return *this;
}

cmd_buf& cmd_buf::address(int32_t base, const bus_addr& a) {
    if (!room(2)) return *this;
    put(static_cast<uint8_t>(base + a.iPa));
    if (a.fSa) put(static_cast<uint8_t>(baseSecondary + a.iSa));
    return *this;
}

cmd_buf& cmd_buf::add_listener(const bus_addr& a) { return address(baseListen, a); }

cmd_buf& cmd_buf::dev_listens(const bus_addr& a) {
    if (!room(5)) return *this;
    put(static_cast<uint8_t>(baseTalk + addrOwn.iPa));
    if (addrOwn.fSa) put(static_cast<uint8_t>(baseSecondary + addrOwn.iSa));
    put(chUnl);
    put(static_cast<uint8_t>(baseListen + a.iPa));
    if (a.fSa) put(static_cast<uint8_t>(baseSecondary + a.iSa));
    return *this;
}

cmd_buf& cmd_buf::dev_talks(const bus_addr& a) {
    if (!room(5)) return *this;
    put(chUnl);
    put(static_cast<uint8_t>(baseListen + addrOwn.iPa));
    if (addrOwn.fSa) put(static_cast<uint8_t>(baseSecondary + addrOwn.iSa));
    put(static_cast<uint8_t>(baseTalk + a.iPa));
    if (a.fSa) put(static_cast<uint8_t>(baseSecondary + a.iSa));
    return *this;
}

cmd_buf& cmd_buf::me_listens() {
    if (!room(3)) return *this;
    put(chUnl);
    put(static_cast<uint8_t>(baseListen + addrOwn.iPa));
    if (addrOwn.fSa) put(static_cast<uint8_t>(baseSecondary + addrOwn.iSa));
    return *this;
}

cmd_buf& cmd_buf::devs_listen(const addr_list& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i == 0)
            dev_listens(list[i]);
        else
            add_listener(list[i]);
    }
    return *this;
}

// ---- bus management ----------------------------------------------------------

gu_ctl& gu_ctl::open(bool sc, const bus_addr& own) {
    if (begin()) return *this;
    iSeq = 0;
    fSc = sc;
    addrOwn = own;
    uc_open req;
    req.ifConfig.fSc = sc ? 1 : 0;
    req.ifConfig.iPa = static_cast<uint32_t>(own.iPa);
    req.ifConfig.fSa = own.fSa ? 1 : 0;
    req.ifConfig.iSa = static_cast<uint32_t>(own.iSa);
    if (pTrace) {
        text_line l(*pTrace);
        l << "open " << req;
        l.end();
    }
    uc_buf rep;
    if (!exchange_one(*this, req, rep)) return *this;
    if (!reply_is<uc_stat_info>(*this, rep)) return *this;
    const uc_stat_info& info = narrow<uc_stat_info>(rep);
    arch = info.info;
    take_reply(info);
    return *this;
}

gu_ctl& gu_ctl::close() {
    if (begin()) return *this;
    if (pTrace) {
        text_line l(*pTrace);
        l << "close ";
        l.end();
    }
    return run_status_request(*this, uc_close());
}

gu_ctl& gu_ctl::transact(const uc& req) {
    if (begin()) return *this;
    return run_status_request(*this, req);
}

gu_ctl& gu_ctl::take_control(bool sync) {
    uc_ca req;
    req.fCa = 1;
    req.fTcs = sync ? 1 : 0;
    return transact(req);
}

gu_ctl& gu_ctl::go_to_standby() { return transact(uc_ca()); }

gu_ctl& gu_ctl::set_ist(bool f) {
    uc_ist req;
    req.fIst = f ? 1 : 0;
    return transact(req);
}

gu_ctl& gu_ctl::line_caps(uint32_t& caps) {
    caps = arch.fLinec;
    return *this;
}

gu_ctl& gu_ctl::iblines(uint32_t& lines) {
    if (begin()) return *this;
    uc_buf rep;
    if (!exchange_one(*this, uc_lines(), rep)) return *this;
    if (!reply_is<uc_lines_rep>(*this, rep)) return *this;
    const uc_lines_rep& r = narrow<uc_lines_rep>(rep);
    lines = r.uc_lines_rep::fStat;
    take_reply(r);
    if (pTrace) {
        text_line l(*pTrace);
        l.dec() << "iblines= " << (failed() ? 1 : 0) << ' ' << eBusErr << ' ';
        l.hex() << lines;
        l.end();
    }
    return *this;
}

gu_ctl& gu_ctl::request_19() { return transact(uc_gco_19()); }

gu_ctl& gu_ctl::local_ppc(uint32_t v) {
    uc_ppc req;
    req.fEnable = v != 0 ? 1 : 0;
    req.fSPPP = v & 0x0F;
    return transact(req);
}

gu_ctl& gu_ctl::ppoll(uint8_t& ppr, const time_val&) {
    if (begin()) return *this;
    uc_buf rep;
    if (!exchange_one(*this, uc_pp(), rep)) return *this;
    if (!reply_is<uc_pp_rep>(*this, rep)) return *this;
    const uc_pp_rep& r = narrow<uc_pp_rep>(rep);
    ppr = static_cast<uint8_t>(r.fPpr);
    take_reply(r);
    return *this;
}

gu_ctl& gu_ctl::ppoll(uint32_t* ppr, const time_val& unused) {
    uint8_t b = 0;
    ppoll(b, unused);
    if (ppr && good()) *ppr = b;
    return *this;
}

gu_ctl& gu_ctl::ifc(const time_val& ti) {
    uc_ifc req;
    req.ti = ti;
    return transact(req);
}

gu_ctl& gu_ctl::ifc() { return ifc(time_val{0, 100000}); }

gu_ctl& gu_ctl::ren(bool f) {
    uc_ren req;
    req.fSet = f ? 1 : 0;
    return transact(req);
}

gu_ctl& gu_ctl::ren_off() { return ren(false); }

gu_ctl& gu_ctl::wait(uint32_t mask, const time_val& ti, bool tolerate) {
    uc_wait req;
    req.ti = ti;
    req.fWait = mask;
    req.fClear = mask;
    if (begin()) return *this;
    uc_buf rep;
    if (!exchange_one(*this, req, rep)) return *this;
    if (!reply_is<uc_stat>(*this, rep)) return *this;
    uc_stat& r = narrow<uc_stat>(rep);
    // An expired wait is the expected end of a pause.
    if (tolerate && r.eErr == errWaitTimeout) r.eErr = 0;
    take_reply(r);
    return *this;
}

gu_ctl& gu_ctl::set_bus_timing(uint32_t, uint32_t, const time_val&) {
    if (kind != kBad) set_error(errNoCapability);
    return *this;
}

// ---- command bytes and the write core ------------------------------------------

namespace {
// The write core without the check of the list's pieces, for callers that
// made the list themselves.
int32_t write_core(gu_ctl& c, xfer_list& list, const time_val& ti, const term_out* to, uc_out& req) {
    if (c.begin()) return 0;
    channel* ch = gco_chan(c);
    if (!ch) return 0;
    ++c.iSeq;
    req.iTrans = static_cast<uint32_t>(c.iSeq);
    req.tiTmo = ti;
    // Only a data write has room for the options.
    const term_out* const toFinal = to && req.eType() == uc_cwr::kCode ? to : nullptr;
    chan_run run(*ch);
    const buf_view reqView = record_view(req);
    std::ostream* const pT = c.pTrace;
    req.fLast = 0;
    // Piece by piece, so that a chunk costs the cursor one step; the list's
    // own position follows each piece, for the count on a failure.
    for (xfer_seg* pSeg = list.current(); pSeg; pSeg = list.next_piece()) {
        const bool fLastPiece = list.last_piece();
        const uint8_t* p = pSeg->pPos;
        const uint8_t* const pEnd = pSeg->end();
        const int32_t cChunk = pSeg->cChunk;
        while (p < pEnd) {
            const int32_t cLeft = static_cast<int32_t>(pEnd - p);
            const int32_t k = cLeft < cChunk ? cLeft : cChunk;
            const bool fFinal = fLastPiece && cLeft <= cChunk;
            if (pT) trace_chunk(*pT, p, k, fFinal, ti, to);
            if (fFinal) {
                req.fLast = 1;
                if (toFinal) static_cast<uc_cwr&>(req).termOut = *toFinal;
            }
            if (!run.send(req, reqView, buf_view(p, static_cast<std::size_t>(k)))) {
                pSeg->pPos = p;
                c.chan_failed(ch);
                return list.consumed();
            }
            p += k;
        }
        pSeg->pPos = p;
    }
    uc_buf rep;
    buf_view_own repData;
    if (!run.receive(rep, repData)) {
        c.chan_failed(ch);
        return list.consumed();
    }
    if (!uc_is<uc_out_rep>(rep)) {
        if (c.pTrace) trace_record(*c.pTrace, "cwr unexpected ", static_cast<const uc&>(rep));
        c.fail(szModule, lineBadWriteReply);
        return 0;
    }
    const uc_out_rep& r = narrow<uc_out_rep>(rep);
    if (c.pTrace) trace_record(*c.pTrace, "cwr ", r);
    c.take_reply(r);
    return static_cast<int32_t>(r.cTrans);
}
}  // namespace

int32_t gu_ctl::xfer_out(xfer_list& list, const time_val& ti, const term_out* to, uc_out& req) {
    // An empty or negative piece would have the driver answer for requests
    // never sent, or a view run past the caller's data.
    if (!list.well_formed()) {
        refuse(*this, lineBadCount);
        return 0;
    }
    return write_core(*this, list, ti, to, req);
}

int32_t gu_ctl::cmd(const void* bytes, int32_t count, const time_val& ti) {
    if (count < 0) {
        refuse(*this, lineBadCount);
        return 0;
    }
    if (!bytes || count == 0) return 0;
    xfer_list list(xfer_seg(bytes, count, cChunkMax));
    uc_cmd req;
    return write_core(*this, list, ti, nullptr, req);
}

gu_ctl& gu_ctl::cmd_ctl(const void* bytes, int32_t& count, const time_val& ti) {
    count = cmd(bytes, count, ti);
    return *this;
}

gu_ctl& gu_ctl::pass_control(const bus_addr& dev, const time_val& ti) {
    cmd_buf b(addrOwn);
    b.dev_talks(dev).command(chTct);
    cmd(b.data(), b.len(), ti);
    // Standby runs whatever the transfer did: its gate keeps a bad status.
    return go_to_standby();
}

// ---- data write and send -----------------------------------------------------------

int32_t gu_ctl::cwr(const void* data, int32_t count, const time_val& ti, const term_out* to) {
    if (count < 0) {
        refuse(*this, lineBadCount);
        return 0;
    }
    if (!data || count == 0) return 0;
    xfer_list list(xfer_seg(data, count, cChunkMax));
    uc_cwr req;
    return write_core(*this, list, ti, to, req);
}

int32_t gu_ctl::cwr(const void* data, int32_t count, const void* data2, int32_t count2,
                    const time_val& ti, const term_out* to) {
    if (count < 0 || count2 < 0) {
        refuse(*this, lineBadCount);
        return 0;
    }
    // Body and trailer stay two pieces: the caller's bytes are never joined.
    // Both are built at once and an empty one is stepped over, which costs a
    // send less than filling the array piece by piece.
    xfer_seg segs[2] = {xfer_seg(data, count), xfer_seg(data2, count2)};
    const bool fBody = data && count != 0;
    const bool fTrailer = data2 && count2 != 0;
    if (!fBody && !fTrailer) return 0;
    xfer_list list(fBody ? segs : segs + 1, fBody && fTrailer ? 2 : 1);
    uc_cwr req;
    return write_core(*this, list, ti, to, req);
}

gu_ctl& gu_ctl::cwr(const void* data, int32_t& count, const char* trailer, const term_out& to,
                    const time_val& ti) {
    count = cwr(data, count, trailer, text_len(trailer), ti, &to);
    return *this;
}

namespace {
// The tail of both device forms of send: addressing is built, then data.
gu_ctl& send_addressed(gu_ctl& c, const cmd_buf& b, const void* data, int32_t& count,
                       const char* trailer, const term_out& to, const time_val& ti) {
    if (count < 0) {
        refuse(c, lineBadCount);
        count = 0;
        return c;
    }
    if (b.overflowed()) {
        refuse(c, lineCmdOverflow);
        return c;
    }
    c.cmd(b.data(), b.len(), ti);
    if (c.failed()) return c;
    count = c.cwr(data, count, trailer, text_len(trailer), ti, &to);
    return c;
}
}  // namespace

gu_ctl& gu_ctl::send(const bus_addr& dev, const void* data, int32_t& count, const char* trailer,
                     const term_out& to, const time_val& ti) {
    cmd_buf b(addrOwn);
    b.dev_listens(dev);
    return send_addressed(*this, b, data, count, trailer, to, ti);
}

gu_ctl& gu_ctl::send(const addr_list& devs, const void* data, int32_t& count, const char* trailer,
                     const term_out& to, const time_val& ti) {
    cmd_buf b(addrOwn);
    b.devs_listen(devs);
    return send_addressed(*this, b, data, count, trailer, to, ti);
}

gu_ctl& gu_ctl::send(const bus_addr& dev, const char* text, const char* trailer, const term_out& to,
                     const time_val& ti) {
    int32_t count = text_len(text);
    return send(dev, text, count, trailer, to, ti);
}

gu_ctl& gu_ctl::address_listeners(const addr_list& devs, const time_val& ti) {
    cmd_buf b(addrOwn);
    b.devs_listen(devs);
    return send_built(*this, b, ti);
}

// ---- data read and receive -------------------------------------------------------

// No gate: a fail status left before survives a good read, and a read after a
// channel failure still asks the channel.
int32_t gu_ctl::crd(void* buf, int32_t max, const time_val& ti, const term_in& tin, int32_t* term) {
    if (!read_count_ok(buf, max)) {
        refuse(*this, lineBadCount);
        return 0;
    }
    channel* ch = gco_chan(*this);
    if (!ch) return 0;
    uc_crd req;
    req.termIn = tin;
    req.tiTmo = ti;
    req.cMax = static_cast<uint32_t>(max);
    if (pTrace) trace_read(*pTrace, max, ti, tin);
    chan_run run(*ch);
    if (!run.send(req, buf_view())) {
        chan_failed(ch);
        return 0;
    }
    xfer_seg cursor(buf, max, cChunkMax);
    int cUnexpected = 0;
    for (;;) {
        uc_buf rep;
        buf_view window(cursor.pPos, static_cast<std::size_t>(cursor.chunk_len()));
        if (pTrace) trace_window(*pTrace, window);
        if (!run.receive(rep, window)) {
            chan_failed(ch);
            return cursor.consumed();
        }
        if (!uc_is<uc_crd_rep>(rep)) {
            if (pTrace) trace_record(*pTrace, "crd unexpected ", static_cast<const uc&>(rep));
            if (++cUnexpected < cUnexpectedMax) continue;
            refuse(*this, lineReadRunaway);
            return cursor.consumed();
        }
        cUnexpected = 0;
        const uc_crd_rep& r = narrow<uc_crd_rep>(rep);
        const std::size_t n = window.size();
        if (pTrace) trace_data(*pTrace, window);
        cursor.pPos += n;
        if (cursor.has_more() && !r.fDel && r.eErr == 0) continue;
        if (r.eErr == 0 && term) *term = r.fDel ? (r.fDelEnd ? 'E' : 'e') : ' ';
        if (pTrace) trace_record(*pTrace, "crd ", r);
        take_reply(r);
        return cursor.consumed();
    }
}

gu_ctl& gu_ctl::crd(void* buf, int32_t& count, const term_in& tin, const time_val& ti, int32_t* term) {
    count = crd(buf, count, ti, tin, term);
    return *this;
}

gu_ctl& gu_ctl::receive(void* buf, int32_t& count, const bus_addr& dev, const term_in& tin,
                        const time_val& ti, int32_t* term) {
    if (!read_count_ok(buf, count)) {
        refuse(*this, lineBadCount);
        count = 0;
        return *this;
    }
    cmd_buf b(addrOwn);
    b.dev_talks(dev);
    cmd(b.data(), b.len(), ti);
    if (failed()) return *this;
    count = crd(buf, count, ti, tin, term);
    return *this;
}

gu_ctl& gu_ctl::address_talker(const bus_addr& dev, const time_val& ti) {
    cmd_buf b(addrOwn);
    b.dev_talks(dev);
    cmd(b.data(), b.len(), ti);
    return *this;
}

// ---- device operations ---------------------------------------------------------

gu_ctl& gu_ctl::clear_list(const addr_list& list, const time_val& ti) {
    cmd_buf b(addrOwn);
    b.devs_listen(list).command(chSdc);
    return send_built(*this, b, ti);
}

gu_ctl& gu_ctl::clear(const bus_addr& dev, const time_val& ti) {
    cmd_buf b(addrOwn);
    b.dev_listens(dev).command(chSdc);
    return send_built(*this, b, ti);
}

gu_ctl& gu_ctl::clear_all(const time_val& ti) {
    cmd_buf b(addrOwn);
    b.command(chDcl);
    return send_built(*this, b, ti);
}

gu_ctl& gu_ctl::local_list(const addr_list& list, const time_val& ti) {
    cmd_buf b(addrOwn);
    b.devs_listen(list).command(chGtl);
    return send_built(*this, b, ti);
}

// REN's own outcome is left to the transfer after it: its gate refuses on a
// bad status and forgets a bus error.
gu_ctl& gu_ctl::remote_list(const addr_list& list, const time_val& ti) {
    cmd_buf b(addrOwn);
    b.devs_listen(list);
    return send_built(*this, b, ti, true);
}

gu_ctl& gu_ctl::lockout_list(const addr_list& list, const time_val& ti) {
    cmd_buf b(addrOwn);
    b.devs_listen(list).command(chLlo);
    return send_built(*this, b, ti, true);
}

gu_ctl& gu_ctl::lockout_all(const time_val& ti) {
    cmd_buf b(addrOwn);
    b.command(chLlo);
    return send_built(*this, b, ti, true);
}

gu_ctl& gu_ctl::ppc(const bus_addr& dev, int32_t line, int32_t sense, const time_val& ti) {
    cmd_buf b(addrOwn);
    b.dev_listens(dev).command(chPpc).command(
        static_cast<uint8_t>(chPpe | (line & fPpeLines) | (sense != 0 ? fPpeSense : 0)));
    return send_built(*this, b, ti);
}

gu_ctl& gu_ctl::ppd_list(const addr_list& list, const time_val& ti) {
    cmd_buf b(addrOwn);
    b.devs_listen(list).command(chPpc).command(chPpd);
    return send_built(*this, b, ti);
}

gu_ctl& gu_ctl::ppu_all(const time_val& ti) {
    cmd_buf b(addrOwn);
    b.command(chPpu);
    return send_built(*this, b, ti);
}

gu_ctl& gu_ctl::trigger_list(const addr_list& list, const time_val& ti) {
    cmd_buf b(addrOwn);
    b.devs_listen(list).command(chGet);
    return send_built(*this, b, ti);
}

gu_ctl& gu_ctl::reset_sys(const addr_list& list, const time_val& ti) {
    // A list too long to address is refused before REN, IFC and DCL go out.
    cmd_buf b(addrOwn);
    b.devs_listen(list);
    if (b.overflowed()) {
        refuse(*this, lineCmdOverflow);
        return *this;
    }
    if (ren(true).failed()) return *this;
    if (ifc().failed()) return *this;
    if (clear_all(ti).failed()) return *this;
    static const char szReset[] = "*RST\n";
    int32_t count = 5;
    return send(list, szReset, count, nullptr, term_out().set_end(true), ti);
}

// ---- serial poll and listener search ---------------------------------------------

gu_ctl& gu_ctl::spoll(uint8_t& stb, const bus_addr& dev, const time_val& ti) {
    cmd_buf b(addrOwn);
    b.command(chUnl).address(baseListen, addrOwn).command(chSpe).address(baseTalk, dev);
    cmd(b.data(), b.len(), ti);
    if (failed()) return *this;
    crd(&stb, 1, ti, term_in());
    if (failed()) return *this;
    b.reset();
    b.command(chSpd).command(chUnt);
    cmd(b.data(), b.len(), ti);
    return *this;
}

namespace {
// Serial polling is enabled once for a whole list; each device then needs
// only its talk address and one byte read.
bool poll_one(gu_ctl& c, uint8_t& stb, const bus_addr& dev, const time_val& ti) {
    cmd_buf b(c.addrOwn);
    b.address(baseTalk, dev);
    c.cmd(b.data(), b.len(), ti);
    if (c.failed()) return false;
    c.crd(&stb, 1, ti, term_in());
    return !c.failed();
}

bool poll_begin(gu_ctl& c, cmd_buf& b, const time_val& ti) {
    b.me_listens().command(chSpe);
    c.cmd(b.data(), b.len(), ti);
    return !c.failed();
}

void poll_end(gu_ctl& c, cmd_buf& b, const time_val& ti) {
    b.reset();
    b.command(chSpd).command(chUnt);
    c.cmd(b.data(), b.len(), ti);
}
}  // namespace

gu_ctl& gu_ctl::spoll_all(stb_list& stbs, const addr_list& list, const time_val& ti) {
    cmd_buf b(addrOwn);
    if (!poll_begin(*this, b, ti)) return *this;
    for (const bus_addr& dev : list) {
        uint8_t stb = 0;
        if (!poll_one(*this, stb, dev, ti)) return *this;
        stbs.push_back(stb);
    }
    poll_end(*this, b, ti);
    return *this;
}

// pos ends at the requester itself, or at the end of the list when none
// asks; stb is only an output, so a stale byte cannot cut the search short.
gu_ctl& gu_ctl::find_rqs(uint8_t& stb, std::size_t& pos, const addr_list& list, const time_val& ti) {
    cmd_buf b(addrOwn);
    if (!poll_begin(*this, b, ti)) return *this;
    stb = 0;
    std::size_t i = 0;
    for (; i < list.size(); ++i) {
        pos = i;
        if (!poll_one(*this, stb, list[i], ti)) return *this;
        if (stb & fStbRqs) break;
    }
    pos = i;
    poll_end(*this, b, ti);
    return *this;
}

gu_ctl& gu_ctl::settle_lines(uint32_t& lines, const time_val& settle) {
    if (go_to_standby().failed()) return *this;
    if (wait(0, settle, true).failed()) return *this;
    return iblines(lines);
}

gu_ctl& gu_ctl::find_listeners(addr_list& found, const addr_list& candidates, const time_val& settle,
                               const time_val& ti) {
    if (begin()) return *this;
    uint32_t caps = 0;
    line_caps(caps);
    if (!(caps & fLineNdac)) {
        set_error(errNoCapability);
        return *this;
    }
    uint8_t abSecondaries[cSecondaries];
    for (int i = 0; i < cSecondaries; ++i) abSecondaries[i] = static_cast<uint8_t>(baseSecondary + i);
    for (const bus_addr& e : candidates) {
        const uint8_t abProbe[2] = {chUnl, static_cast<uint8_t>(baseListen + e.iPa)};
        uint32_t lines = 0;
        cmd(abProbe, 2, ti);
        if (failed()) return *this;
        if (settle_lines(lines, settle).failed()) return *this;
        if (lines & fLineNdac) {
            found.push_back(bus_addr{e.iPa, false, 0});
            continue;
        }
        // All secondaries at once: only a primary that answers to one of
        // them is worth probing one by one.
        cmd(abSecondaries, cSecondaries, ti);
        if (failed()) return *this;
        if (settle_lines(lines, settle).failed()) return *this;
        if (!(lines & fLineNdac)) continue;
        cmd(abProbe, 2, ti);
        if (failed()) return *this;
        for (int i = 0; i < cSecondaries; ++i) {
            cmd(&abSecondaries[i], 1, ti);
            if (failed()) return *this;
            if (settle_lines(lines, settle).failed()) return *this;
            if (lines & fLineNdac) {
                found.push_back(bus_addr{e.iPa, true, i});
                cmd(abProbe, 2, ti);
                if (failed()) return *this;
            }
        }
    }
    const uint8_t chUnlByte = chUnl;
    cmd(&chUnlByte, 1, ti);
    return *this;
}
