// The vxi11 transport: an adapter driver behind the simulator's seam that
// carries each request of the controller out on a gateway's interface link.
#include "vxi11_transport.h"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "umigen.h"
#include "vxi11.h"
#include "vxi11_client.h"

namespace {
const char szCantOpen[] = "can't open";
constexpr char szPrefix[] = "vxi11:";

// eErr of the replies: the gateway's VXI-11 error numbers pass unchanged,
// but for its time limit, which the controller knows as 6.
constexpr uint32_t errNone = 0;
constexpr uint32_t errTimeLimit = 6;
constexpr uint32_t errUnsupported = static_cast<uint32_t>(vxeUnsupported);
constexpr uint32_t errNotSc = 5;  // system control asked of a gateway that lacks it

// Event bits of a wait and line bits, as the controller numbers them.
constexpr uint32_t evCic = 0x001;
constexpr uint32_t evTalker = 0x004;
constexpr uint32_t evListener = 0x008;
constexpr uint32_t evRen = 0x010;
constexpr uint32_t evEnd = 0x040;        // latched: a read ended on END
constexpr uint32_t evCtlPassed = 0x080;  // latched: control went to a device
constexpr uint32_t evSrq = 0x100;
constexpr uint32_t evLatched = evEnd | evCtlPassed;
constexpr uint32_t lnNdac = 0x02;
constexpr uint32_t lnSrq = 0x20;
constexpr uint32_t lnRen = 0x40;
constexpr uint32_t archVxi11 = 0x56;  // 'V': a VXI-11 interface link

// Bus status selectors.
enum : uint16_t { bsRemote = 1, bsSrq, bsNdac, bsSysCtl, bsCic, bsTalker, bsListener, bsAddress };

constexpr uint8_t chTct = 0x09;
constexpr uint8_t chUnt = 0x5F;
constexpr uint8_t baseTalk = 0x40;
constexpr uint8_t chMask7 = 0x7F;

// Transfer buffers, made at open: a write goes out in pieces of at most
// this, a read asks for at most this at once.
constexpr std::size_t cPieceMax = 65536;
constexpr std::size_t cCallRoom = 512;  // RPC header and the fields beside the data
// Waits for SRQ and the other states ask the gateway at this pace.
constexpr std::chrono::milliseconds msPoll(5);
// A call's socket limit runs past its own time limit, so the gateway's
// answer to an expired operation arrives before the socket gives up.
constexpr uint32_t msSocketMargin = 3000;
constexpr std::chrono::milliseconds msOpen(5000);
const char szSrqHandle[] = "gu";

uint32_t ms_of(const time_val& t) {
    const uint64_t ms = uint64_t{t.seconds} * 1000 + t.nanoseconds / 1000000u + (t.nanoseconds % 1000000u ? 1 : 0);
    return ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<uint32_t>(ms);
}

uint32_t from_vxi(int32_t e) {
    if (e == vxeTimeout) return errTimeLimit;
    return static_cast<uint32_t>(e);
}

template <class T>
T load(const uint8_t* p) {
    T r;
    std::memcpy(static_cast<void*>(&r), p, sizeof r);
    return r;
}

bool eos_equal(uint8_t b, uint32_t ch, bool fSeven) {
    return fSeven ? (b & chMask7) == (ch & chMask7) : b == (ch & 0xFF);
}

class vxi11_driver final : public dev_driver {
public:
    vxi11_driver() : cl(msOpen) {}
    // Connects, makes the link and the interrupt channel; false with why.
    bool start(const vxi11_target& t, uint32_t& why);
    ~vxi11_driver() override;

    uint32_t dev_control(uint32_t code, void* in, uint32_t cbIn, void* out, uint32_t cbOut) override;

private:
    enum owed : uint8_t { owedNone, owedReply, owedOut, owedRead };

    uint32_t control(uint32_t code, void* in, uint32_t cbIn, void* out, uint32_t cbOut);
    uint32_t broken();
    uint32_t take_request(const drv_block& blk);
    uint32_t give_reply(drv_block& blk);
    // Each returns false when the link broke (the call did not complete).
    bool run_single(const uint8_t* rec, int32_t type);
    bool run_cmd(const uc_out& o, const uint8_t* data, std::size_t n);
    bool run_cwr(const uc_cwr& w, const uint8_t* data, std::size_t n);
    bool flush_write(bool fEnd);
    bool read_piece(uint8_t* window, std::size_t room, uc_crd_rep& rep, std::size_t& n);
    bool fill();
    bool docmd(int32_t cmd, const uint8_t* in, std::size_t n, int32_t size, uint32_t ms, int32_t& err);
    bool docmd_u16(int32_t cmd, uint16_t v, uint32_t ms, int32_t& err, uint16_t* out = nullptr);
    bool bus_status(uint16_t sel, uint32_t ms, bool& f, int32_t& err);
    bool send_commands(const uint8_t* p, std::size_t n, uint32_t ms, int32_t& err);
    bool wait(uint32_t mask, const time_val& ti, uint32_t& e, uint32_t& word);
    bool state_now(uint32_t mask, uint32_t ms, uint32_t& word, int32_t& err);
    void limit(uint32_t ms) { cl.set_limit(std::chrono::milliseconds(ms + msSocketMargin)); }
    template <class T>
    void owe(const T& rep);

    vxi11_client cl;
    intr_listener* pIntr = nullptr;
    int32_t lid = 0;
    bool fLink = false;
    bool fBroken = false;
    uint32_t errBroken = 0;

    owed eOwed = owedNone;
    uint8_t abRep[uc_buf::kSize] = {};
    uint32_t cbRep = 0;
    int32_t eTypeOwed = 0;
    uint32_t latched = 0;
    bool fPassed = false;  // control passed: the standby that follows is done

    // The open write transfer (command bytes or data).
    int32_t eTypeOut = 0;
    uint32_t iTransOut = 0;
    bool fOutDone = false;
    uint32_t eErrOut = 0;
    uint32_t cTransOut = 0;
    int32_t iTalker = -1;  // the talk address the command bytes set, for TCT
    uint8_t* abWrite = nullptr;
    std::size_t cWrite = 0;
    uint32_t msWrite = 0;

    // The open read.
    uc_crd crd;
    uint32_t cRead = 0;
    uint8_t* abRead = nullptr;
    std::size_t cReadHave = 0;  // bytes of the last device_read not yet handed out
    std::size_t iReadNext = 0;
    int32_t reasonRead = 0;     // why the last device_read ended
    uint32_t eErrRead = 0;
    bool fReadEnded = false;
};

vxi11_driver::~vxi11_driver() {
    if (fLink && !fBroken) {
        cl.set_limit(msOpen);
        try {
            cl.destroy_link(lid);
        } catch (...) {
            // The link goes with the connection all the same.
        }
    }
    delete pIntr;
    delete[] abWrite;
    delete[] abRead;
}

bool vxi11_driver::start(const vxi11_target& t, uint32_t& why) {
    why = dev_err_invalid_data();
    abWrite = new (std::nothrow) uint8_t[cPieceMax];
    abRead = new (std::nothrow) uint8_t[cPieceMax];
    if (!abWrite || !abRead) return false;
    cl.reserve(cPieceMax + cCallRoom, cPieceMax + cCallRoom);
    if (!cl.connect_portmap(t.szHost, t.portmap)) {
        why = static_cast<uint32_t>(cl.fail() == vxi11_fail::timeout ? asio::error::timed_out
                                                                     : asio::error::connection_refused);
        return false;
    }
    const vxi11_client::link_result r = cl.create_link(t.szLink);
    if (r.error != vxeNone) {
        why = r.error == vxeTransport ? dev_err_invalid_data() : static_cast<uint32_t>(r.error);
        return false;
    }
    lid = r.lid;
    fLink = true;
    // The interrupt channel tells of SRQ at once and, on a simulated bench,
    // keeps its clock running; without it waits ask the bus status alone.
    if (const uint32_t addr = cl.local_v4()) {
        pIntr = new (std::nothrow) intr_listener(addr, cl.peer_v4());
        if (pIntr && pIntr->ok() && cl.create_intr_chan(addr, pIntr->port()) == vxeNone) {
            cl.enable_srq(lid, true, szSrqHandle);
        } else {
            delete pIntr;
            pIntr = nullptr;
        }
    }
    return true;
}

uint32_t vxi11_driver::broken() {
    if (!fBroken) {
        fBroken = true;
        switch (cl.fail()) {
        case vxi11_fail::closed:
            errBroken = static_cast<uint32_t>(asio::error::connection_reset);
            break;
        case vxi11_fail::timeout:
            errBroken = static_cast<uint32_t>(asio::error::timed_out);
            break;
        default:
            errBroken = dev_err_invalid_data();
        }
        // The stream may still carry the answer to the call that failed.
        cl.close();
    }
    return errBroken;
}

template <class T>
void vxi11_driver::owe(const T& rep) {
    static_assert(sizeof(T) <= sizeof abRep, "a reply fits the reply buffer");
    std::memcpy(abRep, static_cast<const void*>(&rep), sizeof rep);
    cbRep = sizeof rep;
    eOwed = owedReply;
}

uint32_t vxi11_driver::dev_control(uint32_t code, void* in, uint32_t cbIn, void* out, uint32_t cbOut) {
    // The socket layer reports by codes; only memory running out could
    // throw (a failure's message), and that ends the link here.
    try {
        return control(code, in, cbIn, out, cbOut);
    } catch (...) {
        fBroken = true;
        errBroken = dev_err_invalid_data();
        cl.close();
        return errBroken;
    }
}

uint32_t vxi11_driver::control(uint32_t code, void* in, uint32_t cbIn, void* out, uint32_t cbOut) {
    if (fBroken) return errBroken;
    if (!in || !out || cbIn != sizeof(drv_block) || cbOut != sizeof(drv_block)) return dev_err_invalid_data();
    drv_block blk;
    std::memcpy(static_cast<void*>(&blk), in, sizeof blk);
    uint32_t err = 0;
    switch (code) {
    case ioc_send_request:
        err = take_request(blk);
        break;
    case ioc_receive_reply:
        err = give_reply(blk);
        break;
    case ioc_exchange:
        err = take_request(blk);
        if (err == 0) err = give_reply(blk);
        break;
    default:
        return dev_err_invalid_data();
    }
    if (err == 0) std::memcpy(out, static_cast<const void*>(&blk), sizeof blk);
    return err;
}

uint32_t vxi11_driver::take_request(const drv_block& blk) {
    const buf_view& v = blk.reqRec;
    if (!v.base || v.size() < sizeof(uc) || v.size() > uc_buf::kSize) return dev_err_invalid_data();
    uint8_t rec[uc_buf::kSize];
    std::memcpy(rec, v.base, v.size());
    uc hdr(0, 0);
    std::memcpy(static_cast<void*>(&hdr), rec, sizeof hdr);
    const uc_type_info* info = uc_info(hdr.eType());
    if (!info || hdr._size != v.size() || hdr._size != info->size) return dev_err_invalid_data();
    const std::size_t n = blk.reqData.base ? blk.reqData.size() : 0;
    if (n > static_cast<std::size_t>(cChunkMax)) return dev_err_invalid_data();
    const int32_t type = hdr.eType();
    eTypeOwed = type;
    bool fOk = true;
    if (type == uc_cmd::kCode) {
        fOk = run_cmd(load<uc_out>(rec), blk.reqData.base, n);
    } else if (type == uc_cwr::kCode) {
        fOk = run_cwr(load<uc_cwr>(rec), blk.reqData.base, n);
    } else if (type == uc_crd::kCode) {
        crd = load<uc_crd>(rec);
        cRead = 0;
        cReadHave = iReadNext = 0;
        reasonRead = 0;
        eErrRead = errNone;
        fReadEnded = false;
        eOwed = owedRead;
    } else {
        if (n) return dev_err_invalid_data();
        fOk = run_single(rec, type);
    }
    return fOk ? 0 : broken();
}

uint32_t vxi11_driver::give_reply(drv_block& blk) {
    buf_view& rr = blk.repRec;
    buf_view& rd = blk.repData;
    if (!rr.base || eOwed == owedNone) return dev_err_invalid_data();
    uint8_t rep[uc_buf::kSize] = {};
    std::size_t cb = 0;
    std::size_t n = 0;
    switch (eOwed) {
    case owedReply:
        std::memcpy(rep, abRep, cbRep);
        cb = cbRep;
        eOwed = owedNone;
        break;
    case owedOut: {
        uc_out_rep r;
        // Asked for before the final chunk: the transfer is abandoned.
        r.eErr = fOutDone ? eErrOut : errTimeLimit;
        r.cTrans = cTransOut;
        std::memcpy(rep, static_cast<const void*>(&r), sizeof r);
        cb = sizeof r;
        eOwed = owedNone;
        break;
    }
    case owedRead: {
        uc_crd_rep r;
        if (!read_piece(rd.base, rd.base ? rd.capacity() : 0, r, n)) return broken();
        std::memcpy(rep, static_cast<const void*>(&r), sizeof r);
        cb = sizeof r;
        break;
    }
    case owedNone:
        break;
    }
    if (cb > rr.capacity()) return dev_err_invalid_data();
    std::memcpy(rr.base, rep, cb);
    rr.cur = rr.base + cb;
    if (rd.base) rd.cur = rd.base + n;
    return 0;
}

bool vxi11_driver::docmd(int32_t cmd, const uint8_t* in, std::size_t n, int32_t size, uint32_t ms, int32_t& err) {
    device_docmd_parms p;
    p.lid = lid;
    p.io_timeout = ms;
    p.cmd = cmd;
    p.network_order = true;
    p.datasize = size;
    p.data_in = byte_view{in, n};
    device_docmd_resp r;
    limit(ms);
    if (!cl.call_into(progCore, proc_device_docmd, p, r)) return false;
    err = r.error;
    return true;
}

bool vxi11_driver::docmd_u16(int32_t cmd, uint16_t v, uint32_t ms, int32_t& err, uint16_t* out) {
    const uint8_t ab[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    device_docmd_parms p;
    p.lid = lid;
    p.io_timeout = ms;
    p.cmd = cmd;
    p.network_order = true;
    p.datasize = 2;
    p.data_in = byte_view{ab, 2};
    device_docmd_resp r;
    limit(ms);
    if (!cl.call_into(progCore, proc_device_docmd, p, r)) return false;
    err = r.error;
    if (out && err == vxeNone) {
        if (r.data_out.n != 2) {
            err = vxeIo;  // an answer of the wrong size says nothing
            return true;
        }
        *out = static_cast<uint16_t>(r.data_out.p[0] << 8 | r.data_out.p[1]);
    }
    return true;
}

bool vxi11_driver::bus_status(uint16_t sel, uint32_t ms, bool& f, int32_t& err) {
    uint16_t v = 0;
    if (!docmd_u16(cmdBusStatus, sel, ms, err, &v)) return false;
    f = err == vxeNone && v != 0;
    return true;
}

// Command bytes go out as given, but TCT: the gateway passes control by its
// own command, to the talker the bytes before it addressed.
bool vxi11_driver::send_commands(const uint8_t* p, std::size_t n, uint32_t ms, int32_t& err) {
    err = vxeNone;
    std::size_t from = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const uint8_t b = p[i];
        if (b == chUnt) iTalker = -1;
        if (b >= baseTalk && b < chUnt) iTalker = b - baseTalk;
        if (b != chTct || iTalker < 0) continue;
        if (i > from) {
            if (!docmd(cmdSendCommand, p + from, i - from, 1, ms, err)) return false;
            if (err != vxeNone) return true;
            cTransOut += static_cast<uint32_t>(i - from);
        }
        const uint8_t abPa[4] = {0, 0, 0, static_cast<uint8_t>(iTalker)};
        if (!docmd(cmdPassControl, abPa, 4, 4, ms, err)) return false;
        if (err != vxeNone) return true;
        ++cTransOut;
        latched |= evCtlPassed;
        fPassed = true;
        from = i + 1;
    }
    if (n > from) {
        if (!docmd(cmdSendCommand, p + from, n - from, 1, ms, err)) return false;
        if (err == vxeNone) cTransOut += static_cast<uint32_t>(n - from);
    }
    return true;
}

bool vxi11_driver::run_cmd(const uc_out& o, const uint8_t* data, std::size_t n) {
    const bool fNext = eOwed == owedOut && !fOutDone && eTypeOut == uc_cmd::kCode && iTransOut == o.iTrans;
    if (!fNext) {
        eOwed = owedOut;
        eTypeOut = uc_cmd::kCode;
        iTransOut = o.iTrans;
        fOutDone = false;
        eErrOut = errNone;
        cTransOut = 0;
    }
    if (o.fLast) fOutDone = true;
    if (eErrOut != errNone || n == 0) return true;
    int32_t err = vxeNone;
    if (!send_commands(data, n, ms_of(o.tiTmo), err)) return false;
    eErrOut = from_vxi(err);
    return true;
}

bool vxi11_driver::flush_write(bool fEnd) {
    device_write_parms p;
    p.lid = lid;
    p.io_timeout = msWrite;
    p.flags = fEnd ? flagEnd : 0;
    p.data = byte_view{abWrite, cWrite};
    device_write_resp r;
    limit(msWrite);
    const bool fOk = cl.call_into(progCore, proc_device_write, p, r);
    cWrite = 0;
    if (!fOk) return false;
    cTransOut += r.size;
    eErrOut = from_vxi(r.error);
    return true;
}

bool vxi11_driver::run_cwr(const uc_cwr& w, const uint8_t* data, std::size_t n) {
    const bool fNext = eOwed == owedOut && !fOutDone && eTypeOut == uc_cwr::kCode && iTransOut == w.iTrans;
    if (!fNext) {
        eOwed = owedOut;
        eTypeOut = uc_cwr::kCode;
        iTransOut = w.iTrans;
        fOutDone = false;
        eErrOut = errNone;
        cTransOut = 0;
        cWrite = 0;
    }
    msWrite = ms_of(w.tiTmo);
    if (w.fLast) fOutDone = true;
    if (eErrOut != errNone) return true;  // the rest of a failed transfer is dropped
    // Only the final chunk carries termination options; they apply to its bytes.
    const term_out& to = w.termOut;
    const bool fEos = w.fLast && to.fEoiEos;
    for (std::size_t i = 0; i < n; ++i) {
        abWrite[cWrite++] = data[i];
        const bool fEndHere = fEos && eos_equal(data[i], to.chEos, to.fEos7 != 0);
        if (fEndHere || cWrite == cPieceMax) {
            if (!flush_write(fEndHere)) return false;
            if (eErrOut != errNone) return true;
        }
    }
    if (w.fLast && (cWrite || (to.fEnd && n == 0))) return flush_write(to.fEnd != 0);
    return true;
}

// The next device_read into the read buffer. With no EOS character, or one
// compared in 8 bits, and END as a delimiter, the gateway ends the read
// where the controller would; any other termination reads one byte at a
// time and decides here.
bool vxi11_driver::fill() {
    const term_in& t = crd.termIn;
    const bool fWhole = t.fDelEnd && !t.fEos7 && t.cEos <= 1;
    std::size_t want = crd.cMax - cRead;
    if (want > cPieceMax) want = cPieceMax;
    if (!fWhole) want = 1;
    device_read_parms p;
    p.lid = lid;
    p.requestSize = static_cast<uint32_t>(want);
    p.io_timeout = ms_of(crd.tiTmo);
    if (fWhole && t.cEos == 1) {
        p.flags = flagTermChar;
        p.termChar = t.chEos[0] & 0xFF;
    }
    device_read_resp r;
    limit(p.io_timeout);
    if (!cl.call_into(progCore, proc_device_read, p, r)) return false;
    // More than was asked for is a broken peer: nothing of it is taken.
    if (r.data.n > want) {
        cl.close();
        return false;
    }
    std::memcpy(abRead, r.data.p, r.data.n);
    cReadHave = r.data.n;
    iReadNext = 0;
    reasonRead = r.reason;
    eErrRead = from_vxi(r.error);
    return true;
}

bool vxi11_driver::read_piece(uint8_t* window, std::size_t room, uc_crd_rep& rep, std::size_t& n) {
    n = 0;
    const term_in& t = crd.termIn;
    bool fDel = false;
    bool fByEnd = false;
    uint32_t e = errNone;
    std::size_t left = crd.cMax - cRead;
    if (room > left) room = left;
    while (n < room && !fDel) {
        if (iReadNext == cReadHave) {
            if (eErrRead != errNone) {
                e = eErrRead;
                break;
            }
            if (!fill()) return false;
            if (cReadHave == 0) {
                e = eErrRead != errNone ? eErrRead : errTimeLimit;
                break;
            }
        }
        const uint8_t b = abRead[iReadNext++];
        window[n++] = b;
        const bool fLastOfPiece = iReadNext == cReadHave;
        const bool fEnd = fLastOfPiece && (reasonRead & reasonEnd);
        if (fEnd) latched |= evEnd;
        if (fEnd && t.fDelEnd) fDel = fByEnd = true;
        for (uint32_t i = 0; i < t.cEos && i < 3; ++i)
            if (eos_equal(b, t.chEos[i], t.fEos7 != 0)) fDel = true;
        // A piece that ended for its own reasons (END or the character) with
        // an error after its bytes: the error follows them.
        if (fLastOfPiece && eErrRead != errNone && !fDel) {
            e = eErrRead;
            break;
        }
    }
    cRead += static_cast<uint32_t>(n);
    if (fDel || e != errNone || cRead >= crd.cMax) eOwed = owedNone;
    rep.eErr = e;
    rep.fDel = fDel ? 1 : 0;
    rep.fDelEnd = fByEnd ? 1 : 0;
    return true;
}

// Whether any of mask holds now; word gets the states found.
bool vxi11_driver::state_now(uint32_t mask, uint32_t ms, uint32_t& word, int32_t& err) {
    struct probe {
        uint32_t ev;
        uint16_t sel;
    };
    static const probe aProbe[] = {{evSrq, bsSrq},       {evCic, bsCic}, {evTalker, bsTalker},
                                   {evListener, bsListener}, {evRen, bsRemote}};
    word = latched & mask;
    err = vxeNone;
    for (const probe& p : aProbe) {
        if (!(mask & p.ev)) continue;
        bool f = false;
        if (!bus_status(p.sel, ms, f, err)) return false;
        if (err != vxeNone) return true;
        if (f) word |= p.ev;
    }
    return true;
}

bool vxi11_driver::wait(uint32_t mask, const time_val& ti, uint32_t& e, uint32_t& word) {
    using clock = std::chrono::steady_clock;
    const uint32_t ms = ms_of(ti);
    const clock::time_point until = clock::now() + std::chrono::milliseconds(ms);
    e = errNone;
    word = 0;
    if (mask == 0) {
        std::this_thread::sleep_until(until);
        return true;
    }
    for (;;) {
        int32_t err = vxeNone;
        if (!state_now(mask, ms, word, err)) return false;
        if (err != vxeNone) {
            e = from_vxi(err);
            return true;
        }
        if (word) break;
        const clock::time_point now = clock::now();
        if (now >= until) {
            e = errTimeLimit;
            return true;
        }
        std::chrono::milliseconds step = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        if (step > msPoll) step = msPoll;
        std::string handle;
        if (pIntr && (mask & evSrq))
            pIntr->wait_srq(handle, step);
        else
            std::this_thread::sleep_for(step);
    }
    latched &= ~(mask & evLatched);
    return true;
}

bool vxi11_driver::run_single(const uint8_t* rec, int32_t type) {
    int32_t err = vxeNone;
    uint32_t e = errNone;
    const uint32_t msShort = 2000;
    switch (type) {
    case uc_open::kCode: {
        const uc_open r = load<uc_open>(rec);
        uc_stat_info rep;
        rep.info.eArch = archVxi11;
        rep.info.fLinec = lnNdac | lnSrq | lnRen;
        bool fSc = false;
        if (!bus_status(bsSysCtl, msShort, fSc, err)) return false;
        if (err == vxeNone && r.ifConfig.fSc && !fSc) err = static_cast<int32_t>(errNotSc);
        if (err == vxeNone) {
            const uint8_t abPa[4] = {0, 0, 0, static_cast<uint8_t>(r.ifConfig.iPa)};
            if (!docmd(cmdBusAddress, abPa, 4, 4, msShort, err)) return false;
        }
        latched = 0;
        iTalker = -1;
        fPassed = false;
        rep.eErr = from_vxi(err);
        owe(rep);
        return true;
    }
    case uc_lines::kCode: {
        uc_lines_rep rep;
        uint32_t lines = 0;
        struct probe {
            uint32_t ln;
            uint16_t sel;
        };
        static const probe aProbe[] = {{lnRen, bsRemote}, {lnSrq, bsSrq}, {lnNdac, bsNdac}};
        for (const probe& p : aProbe) {
            bool f = false;
            if (!bus_status(p.sel, msShort, f, err)) return false;
            if (err != vxeNone) break;
            if (f) lines |= p.ln;
        }
        rep.fStat = lines;
        rep.eErr = from_vxi(err);
        owe(rep);
        return true;
    }
    case uc_close::kCode:
        break;
    case uc_ifc::kCode:
        if (!docmd(cmdIfcControl, nullptr, 0, 0, msShort, err)) return false;
        iTalker = -1;
        e = from_vxi(err);
        break;
    case uc_ren::kCode:
        if (!docmd_u16(cmdRenControl, load<uc_ren>(rec).fSet ? 1 : 0, msShort, err)) return false;
        e = from_vxi(err);
        break;
    case uc_ca::kCode: {
        const uc_ca r = load<uc_ca>(rec);
        // The gateway's pass control went to standby itself.
        if (!r.fCa && fPassed) {
            fPassed = false;
            break;
        }
        fPassed = false;
        if (!docmd_u16(cmdAtnControl, r.fCa ? 1 : 0, msShort, err)) return false;
        e = from_vxi(err);
        break;
    }
    case uc_wait::kCode: {
        const uc_wait r = load<uc_wait>(rec);
        uint32_t word = 0;
        if (!wait(r.fWait, r.ti, e, word)) return false;
        latched &= ~(r.fClear & evLatched);
        uc_stat rep;
        rep.eErr = e;
        rep.fStat = word;
        owe(rep);
        return true;
    }
    case uc_pp::kCode: {
        // The interface link has no parallel poll.
        uc_pp_rep rep;
        rep.eErr = errUnsupported;
        owe(rep);
        return true;
    }
    case uc_gco_19::kCode:
        latched = 0;
        break;
    default:
        // Individual status and local parallel-poll configuration have no
        // gateway command.
        e = errUnsupported;
        break;
    }
    uc_stat rep;
    rep.eErr = e;
    rep.fStat = latched;
    owe(rep);
    return true;
}

// A channel whose device is the adapter driver, called in line like a
// served one.
class vxi11_channel final : public channel {
public:
    vxi11_channel(const iface_desc* d, const vxi11_target& t) : channel(d) {
        uint32_t why = 0;
        if (!drv.start(t, why)) {
            fail(szCantOpen, static_cast<int32_t>(why));
            return;
        }
        dev.pDrv = &drv;
        pDirect = &dev;
    }
    const gu_stat* send_request(const uc& req, const buf_view& reqData) override {
        drv_block blk;
        blk.reqRec = record_view(req);
        blk.reqData = reqData;
        return issue(ioc_send_request, blk, nullptr);
    }
    const gu_stat* receive_reply(uc_buf& rep, buf_view& repData) override {
        drv_block blk;
        blk.repRec = record_view(rep);
        blk.repData = repData;
        return issue(ioc_receive_reply, blk, &repData);
    }
    const gu_stat* exchange(const uc& req, const buf_view& reqData, uc_buf& rep, buf_view& repData) override {
        drv_block blk;
        blk.reqRec = record_view(req);
        blk.reqData = reqData;
        blk.repRec = record_view(rep);
        blk.repData = repData;
        return issue(ioc_exchange, blk, &repData);
    }

private:
    const gu_stat* issue(uint32_t code, drv_block& blk, buf_view* pRepData) {
        if (!good()) return this;
        kernel_answer(*this, drv.dev_control(code, &blk, sizeof blk, &blk, sizeof blk), blk, pRepData);
        return this;
    }

    vxi11_driver drv;
    dev_file dev;
};

class vxi11_connector final : public connector {
public:
    explicit vxi11_connector(const vxi11_target& t) : target(t) {}
    gu_stat open_channel(channel*& slot, const iface_desc* desc, int) override {
        gu_stat st;
        vxi11_channel* ch = nullptr;
        // Opening makes the socket layer's objects, which report running
        // out of memory by throwing: that is a can't-open like any other.
        try {
            ch = new vxi11_channel(desc, target);
        } catch (...) {
            ch = nullptr;
        }
        slot = nullptr;
        if (!ch) {
            st.fail(szCantOpen, 0);
            return st;
        }
        if (!ch->good()) {
            st = ch->stat();
            delete ch;
            return st;
        }
        slot = ch;
        return st;
    }

private:
    vxi11_target target;
};
}  // namespace

connector* vxi11_transport::create(const char* whole, const char* rest) {
    if (!whole || std::strncmp(whole, szPrefix, sizeof szPrefix - 1) != 0) return nullptr;
    vxi11_target t;
    if (!vxi11_parse(rest, t)) return nullptr;
    return new (std::nothrow) vxi11_connector(t);
}

bool vxi11_transport::built() { return true; }
