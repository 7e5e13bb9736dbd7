// The scripted, recording fake driver and the record shorthands of the tests.
#include "fake_driver.h"

#include <algorithm>
#include <cstring>
#include <iomanip>

#include <gtest/gtest.h>

// Characters that are not hex digits are skipped, so "5e 3f" and "5e3f" give the same two bytes.
// Digits pair up across separators, and a single digit left at the end is dropped.
bytes hex(const char* s) {
    bytes b;
    // Holds the first digit of a pair, or -1 when none is waiting. For "5e" it becomes 5, then 5 *
    // 16 + 14 = 0x5E is stored.
    int hi = -1;
    for (; *s; ++s) {
        int v;
        if (*s >= '0' && *s <= '9') v = *s - '0';
        else if (*s >= 'a' && *s <= 'f') v = *s - 'a' + 10;
        else if (*s >= 'A' && *s <= 'F') v = *s - 'A' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            b.push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return b;
}

// Copies _size bytes from the start of the object, so a derived record passed as its base still
// comes out whole. The size field must not exceed the real object.
bytes rec_bytes(const uc& r) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
    return bytes(p, p + r._size);
}

std::string show_bytes(const bytes& b) {
    std::ostringstream os;
    std::size_t n = std::min<std::size_t>(b.size(), 48);
    // The unary plus turns the byte into an int, which prints as a number rather than a character.
    // The width applies to one output only and is set again for each byte.
    for (std::size_t i = 0; i < n; ++i) os << std::hex << std::setw(2) << std::setfill('0') << +b[i] << ' ';
    if (n < b.size()) os << "... ";
    // Back to decimal, or the byte count would be printed in hex.
    os << std::dec << '(' << b.size() << " bytes)";
    return os.str();
}

namespace {
// The printer of the record's own type, chosen by its code from the catalog.
void print_any(std::ostream& os, const uc& r) {
    switch (r.eType()) {
// Only UC_MSG produces text, one case for each message entry. The other entry kinds still need
// empty definitions for the include to expand cleanly. The cast relies on the code in the record
// naming its real type.
#define UC_OPT(name)
#define UC_MSG(code, name, base, ifaces) \
    case code: os << static_cast<const name&>(r); return;
#define UC_FIELD(kind, width, name)
#define UC_ARRAY(kind, width, name, n)
#define UC_SUB(type, name)
#define UC_END(name)
#include "umigen.def"
        default: os << r; return;
    }
}

const char* code_name(uint32_t code) {
    switch (code) {
        case ioc_send_request: return "send";
        case ioc_receive_reply: return "receive";
        case ioc_exchange: return "exchange";
        default: return "unknown";
    }
}

// Prints only what the call has: a receive sends no request, and a send offers no window for reply
// data. A scripted window below 0 means that any size is accepted.
std::string describe(uint32_t code, const bytes& rec, const bytes& data, long window) {
    std::ostringstream os;
    os << code_name(code);
    if (code != ioc_receive_reply) os << " rec " << show_record(rec) << " data " << show_bytes(data);
    if (code != ioc_send_request) os << " window " << window;
    return os.str();
}
}  // namespace

std::string show_record(const bytes& rec) {
    // The bytes may come from a faulty request. Anything shorter than the common header or longer
    // than the buffer is shown as plain bytes, because copying it would overrun b or leave its
    // header incomplete.
    if (rec.size() < sizeof(uc) || rec.size() > uc_buf::kSize) return show_bytes(rec);
    // The record is copied into a real buffer object, since the vector's storage has no uc object
    // in it to print.
    uc_buf b;
    std::memcpy(static_cast<void*>(&b), rec.data(), rec.size());
    std::ostringstream os;
    print_any(os, b);
    return show_bytes(rec) + " [" + os.str() + "]";
}

fake_driver::~fake_driver() {
    // Unused steps mean that the code under test sent too little. After a mismatch that is
    // expected and already reported, so it is not reported again.
    if (!used_up() && !fDerailed)
        ADD_FAILURE() << "fake driver: " << left() << " scripted step(s) not used, next: "
                      << describe(script[iNext].code, script[iNext].rec, script[iNext].data,
                                  script[iNext].cWindow);
}

// Records the call, compares it with the next scripted step and then plays that step's reply. It
// returns 0 on success and errFail otherwise, so a mismatch reaches the controller as a channel
// failure.
uint32_t fake_driver::dev_control(uint32_t code, void* in, uint32_t cbIn, void*, uint32_t) {
    if (cbIn != sizeof(drv_block)) {
        ADD_FAILURE() << "fake driver: block of " << cbIn << " bytes";
        return errFail;
    }
    drv_block& blk = *static_cast<drv_block*>(in);
    drv_call call;
    call.code = code;
    // A receive carries no request, so the request buffers are left unread. For the others, base
    // to cur is the part that has been filled.
    if (code != ioc_receive_reply) {
        call.rec.assign(blk.reqRec.base, blk.reqRec.cur);
        call.data.assign(blk.reqData.base, blk.reqData.cur);
    }
    if (code != ioc_send_request) call.cWindow = blk.repData.capacity();
    // Taken before the push, so the first call has index 0, the same counting that iFailCall uses.
    const long index = static_cast<long>(calls.size());
    calls.push_back(call);
    // After the first mismatch later calls fail quietly, so one error does not bury itself under
    // follow-up reports. They are still recorded in calls.
    if (fDerailed) return errFail;
    if (used_up()) {
        ADD_FAILURE() << "fake driver: call " << index << " not in the script: "
                      << describe(code, call.rec, call.data, static_cast<long>(call.cWindow));
        fDerailed = true;
        return errFail;
    }
    // The step counts as used from here on, even if the call is then made to fail, so used_up and
    // the destructor see it as done.
    const drv_step& st = script[iNext++];
    const bool fMatch = st.code == code && st.rec == call.rec && st.data == call.data &&
                        (st.cWindow < 0 || static_cast<std::size_t>(st.cWindow) == call.cWindow);
    if (!fMatch) {
        ADD_FAILURE() << "fake driver: call " << index << " differs from the script\n  expected: "
                      << describe(st.code, st.rec, st.data, st.cWindow) << "\n  got:      "
                      << describe(code, call.rec, call.data, static_cast<long>(call.cWindow));
        fDerailed = true;
        return errFail;
    }
    // Placed after the comparison, so a call that is meant to fail must still be scripted
    // correctly. No reply is written for it.
    if (index == iFailCall) return errFail;
    if (code == ioc_send_request) return 0;
    // Guards the copies below: a scripted reply larger than the caller's buffers is an error in
    // the test and must not write past them.
    if (st.rep.size() > blk.repRec.capacity() || st.repData.size() > blk.repData.capacity()) {
        ADD_FAILURE() << "fake driver: scripted reply of call " << index << " exceeds the room given";
        fDerailed = true;
        return errFail;
    }
    std::memcpy(blk.repRec.base, st.rep.data(), st.rep.size());
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!st.repData.empty()) std::memcpy(blk.repData.base, st.repData.data(), st.repData.size());
    // The caller learns how many data bytes arrived from this position alone, so it has to be set
    // for an empty reply as well.
    blk.repData.cur = blk.repData.base + st.repData.size();
    return 0;
}

fake_driver& fake_driver::on_send(const uc& req, const bytes& data) {
    drv_step st;
    st.code = ioc_send_request;
    st.rec = rec_bytes(req);
    st.data = data;
    script.push_back(st);
    return *this;
}

fake_driver& fake_driver::on_receive(const uc& rep, const bytes& data, long window) {
    drv_step st;
    st.code = ioc_receive_reply;
    st.cWindow = window;
    st.rep = rec_bytes(rep);
    st.repData = data;
    script.push_back(st);
    return *this;
}

fake_driver& fake_driver::on_exchange(const uc& req, const uc& rep) {
    drv_step st;
    st.code = ioc_exchange;
    st.rec = rec_bytes(req);
    // An exchange must offer no room for data; a window other than 0 counts as a mismatch.
    st.cWindow = 0;
    st.rep = rec_bytes(rep);
    script.push_back(st);
    return *this;
}

fake_driver& fake_driver::on_status(const uc& req, uint32_t eErr) { return on_exchange(req, rp_stat(eErr)); }

fake_driver& fake_driver::on_cmd(const bytes& b, uint32_t eErr, long cTrans) {
    // Follows the controller's own transfer counter: the first transfer is 1, and the chunks of
    // one transfer share its number. Transfers must be scripted in the order in which they will
    // run.
    ++iSeq;
    // Splits the bytes as the controller is expected to. With cChunkMax + 5 bytes the first send
    // is full and not marked last, and the second has 5 bytes and is.
    for (std::size_t i = 0; i < b.size(); i += cChunkMax) {
        std::size_t n = std::min<std::size_t>(cChunkMax, b.size() - i);
        on_send(rq_cmd(iSeq, i + n == b.size(), tiScript), bytes(b.begin() + i, b.begin() + i + n));
    }
    // A negative cTrans means that the reply reports the full length; a test passes its own count
    // to imitate a partial transfer.
    return on_receive(rp_out(eErr, cTrans < 0 ? static_cast<uint32_t>(b.size()) : cTrans), {}, cChunkMax);
}

fake_driver& fake_driver::on_cwr(std::initializer_list<bytes> pieces, const term_out& to, uint32_t eErr,
                                 long cTrans) {
    ++iSeq;
    std::size_t total = 0;
    for (auto it = pieces.begin(); it != pieces.end(); ++it) {
        const bytes& b = *it;
        total += b.size();
        for (std::size_t i = 0; i < b.size(); i += cChunkMax) {
            std::size_t n = std::min<std::size_t>(cChunkMax, b.size() - i);
            // Only the final chunk of the final piece ends the transfer, and it alone carries the
            // termination settings. The last piece must not be empty, or no chunk would be marked
            // last.
            bool fLast = i + n == b.size() && it + 1 == pieces.end();
            on_send(rq_cwr(iSeq, fLast, tiScript, fLast ? to : term_out()),
                    bytes(b.begin() + i, b.begin() + i + n));
        }
    }
    return on_receive(rp_out(eErr, cTrans < 0 ? static_cast<uint32_t>(total) : cTrans), {}, cChunkMax);
}

fake_driver& fake_driver::on_read(uint32_t cMax, const term_in& tin) { return on_send(rq_crd(cMax, tiScript, tin)); }

// The three requests of a settling pause: control is released, a wait on no events runs until it
// expires, and the lines are read. Error 6 is the expected end of that wait, not a failure.
fake_driver& fake_driver::on_settle(uint32_t lines, const time_val& settle) {
    on_status(rq_ca(false, false));
    on_status(rq_wait(0, settle), 6);
    return on_exchange(uc_lines(), rp_lines(0, lines));
}

uc_cmd rq_cmd(int32_t iTrans, bool fLast, const time_val& ti) {
    uc_cmd r;
    r.tiTmo = ti;
    r.iTrans = static_cast<uint32_t>(iTrans);
    r.fLast = fLast;
    return r;
}

uc_cwr rq_cwr(int32_t iTrans, bool fLast, const time_val& ti, const term_out& to) {
    uc_cwr r;
    r.tiTmo = ti;
    r.iTrans = static_cast<uint32_t>(iTrans);
    r.fLast = fLast;
    r.termOut = to;
    return r;
}

uc_crd rq_crd(uint32_t cMax, const time_val& ti, const term_in& tin) {
    uc_crd r;
    r.termIn = tin;
    r.tiTmo = ti;
    r.cMax = cMax;
    return r;
}

uc_ren rq_ren(bool f) {
    uc_ren r;
    r.fSet = f;
    return r;
}

uc_ifc rq_ifc(uint32_t s, uint32_t ns) {
    uc_ifc r;
    r.ti = time_val{s, ns};
    return r;
}

uc_wait rq_wait(uint32_t mask, const time_val& ti) {
    uc_wait r;
    r.ti = ti;
    // The same mask is used for the events waited for and the events cleared, so a test states it
    // once.
    r.fWait = mask;
    r.fClear = mask;
    return r;
}

uc_ca rq_ca(bool fCa, bool fTcs) {
    uc_ca r;
    r.fCa = fCa;
    r.fTcs = fTcs;
    return r;
}

uc_stat rp_stat(uint32_t eErr) {
    uc_stat r;
    r.eErr = eErr;
    return r;
}

uc_out_rep rp_out(uint32_t eErr, uint32_t cTrans) {
    uc_out_rep r;
    r.eErr = eErr;
    r.cTrans = cTrans;
    return r;
}

uc_crd_rep rp_crd(uint32_t eErr, bool fDel, bool fDelEnd) {
    uc_crd_rep r;
    r.eErr = eErr;
    r.fDel = fDel;
    r.fDelEnd = fDelEnd;
    return r;
}

uc_lines_rep rp_lines(uint32_t eErr, uint32_t lines) {
    uc_lines_rep r;
    r.eErr = eErr;
    r.uc_lines_rep::fStat = lines;
    return r;
}

uc_pp_rep rp_pp(uint32_t eErr, uint32_t ppr) {
    uc_pp_rep r;
    r.eErr = eErr;
    r.fPpr = ppr;
    return r;
}

uc_stat_info rp_info(uint32_t eErr, const ifc_arch& info) {
    uc_stat_info r;
    r.eErr = eErr;
    r.info = info;
    return r;
}

namespace {
// The static counter gives each rig in the process its own path, beginning with "fake1", so fakes
// that exist at the same time do not collide.
std::string next_prefix() {
    static int iRig = 0;
    return "fake" + std::to_string(++iRig);
}
}  // namespace

// The fake has to be serving its path before the handle opens it, or the handle would end up
// without a channel, and c is taken from the finished handle. In the path literal the last
// backslash is escaped, so the path ends in a backslash and the digit 0, not in a null character.
rig::rig()
    : sPrefix(next_prefix()),
      serving((sPrefix + "\\gco\\0").c_str(), &drv),
      h(("k:" + sPrefix).c_str()),
      c(*h.ctl()) {
    EXPECT_TRUE(serving.ok()) << "the fake's path is taken";
    EXPECT_TRUE(h.good()) << h.stat();
}
