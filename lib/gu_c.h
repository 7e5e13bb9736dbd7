// The GPIB controller: the status record, the handle built from an
// interface string, the controller object and all its operations.
#ifndef GU_C_H
#define GU_C_H

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <vector>

#include "gu_stat.h"
#include "umi.h"
#include "umi_user.h"
#include "umigen.h"

// A GPIB address: primary 0..30, and a secondary 0..30 when fSa is set.
struct bus_addr {
    int32_t iPa = 0;
    bool fSa = false;
    int32_t iSa = 0;
};
using addr_list = std::vector<bus_addr>;
using stb_list = std::vector<uint8_t>;

// Builds IEEE-488 command bytes. A group of n bytes fits while len + n < 40.
// A group that does not fit writes nothing and marks the buffer overflowed;
// an operation must not send an overflowed buffer.
class cmd_buf {
public:
    static constexpr int32_t kCap = 40;

    explicit cmd_buf(const bus_addr& own) : pPut(ab), addrOwn(own) {}

    int32_t len() const { return static_cast<int32_t>(pPut - ab); }
    const uint8_t* data() const { return ab; }
    void reset() {
        pPut = ab;
        fOver = false;
    }
    bool canput(int32_t n) const { return len() + n < kCap; }
    bool overflowed() const { return fOver; }

    void put(uint8_t b) { *pPut++ = b; }
    cmd_buf& command(uint8_t b);
    cmd_buf& address(int32_t base, const bus_addr& a);
    cmd_buf& add_listener(const bus_addr& a);
    cmd_buf& dev_listens(const bus_addr& a);
    cmd_buf& dev_talks(const bus_addr& a);
    cmd_buf& me_listens();
    cmd_buf& devs_listen(const addr_list& list);

private:
    // A group that does not fit writes nothing, and nothing after it is
    // written either, so the buffer never holds a cut group. Inline: every
    // addressing operation builds a group.
    bool room(int32_t n) {
        if (!fOver && canput(n)) return true;
        fOver = true;
        return false;
    }
    uint8_t ab[kCap];
    uint8_t* pPut;
    bus_addr addrOwn;
    bool fOver = false;
};

// One contiguous piece of caller data and its chunk cursor.
struct xfer_seg {
    const uint8_t* pStart = nullptr;
    const uint8_t* pPos = nullptr;
    int32_t cLen = 0;
    int32_t cChunk = cChunkMax;

    xfer_seg() = default;
    xfer_seg(const void* p, int32_t n, int32_t chunk = cChunkMax)
        : pStart(static_cast<const uint8_t*>(p)), pPos(pStart), cLen(n), cChunk(chunk) {}

    const uint8_t* end() const { return pStart + cLen; }
    int32_t remaining() const { return static_cast<int32_t>(end() - pPos); }
    int32_t chunk_len() const { return remaining() < cChunk ? remaining() : cChunk; }
    bool has_more() const { return pPos < end(); }
    bool last_chunk() const { return remaining() <= cChunk; }
    void advance() { pPos += chunk_len(); }
    int32_t consumed() const { return static_cast<int32_t>(pPos - pStart); }
};

// The ordered pieces of one transfer: one of its own, or a caller's array.
// A chunk never spans two pieces; only non-empty pieces go into a list.
class xfer_list {
public:
    explicit xfer_list(const xfer_seg& one) : segOwn(one), pFirst(&segOwn), pCur(&segOwn), pEnd(&segOwn + 1) {}
    xfer_list(xfer_seg* segs, int n) : pFirst(segs), pCur(segs), pEnd(segs + n) {}
    xfer_list(const xfer_list&) = delete;
    xfer_list& operator=(const xfer_list&) = delete;

    bool has_more() const { return pCur + 1 < pEnd || (pCur < pEnd && pCur->has_more()); }
    // Piece by piece: the current piece (null past the last), whether it is
    // the last, and the step to the next one.
    xfer_seg* current() const { return pCur < pEnd ? pCur : nullptr; }
    bool last_piece() const { return pCur + 1 == pEnd; }
    xfer_seg* next_piece() { return ++pCur < pEnd ? pCur : nullptr; }
    const uint8_t* chunk() const { return pCur->pPos; }
    int32_t chunk_len() const { return pCur->chunk_len(); }
    bool final_chunk() const { return pCur + 1 == pEnd && pCur->last_chunk(); }
    void advance() {
        pCur->advance();
        if (!pCur->has_more() && pCur + 1 < pEnd) ++pCur;
    }
    // At least one piece, and every piece non-empty: what the write core needs.
    bool well_formed() const {
        for (const xfer_seg* p = pFirst; p < pEnd; ++p)
            if (!p->pStart || p->cLen <= 0) return false;
        return pFirst < pEnd;
    }
    int32_t consumed() const {
        int32_t n = 0;
        for (const xfer_seg* p = pFirst; p < pEnd; ++p) n += p->consumed();
        return n;
    }

private:
    xfer_seg segOwn;
    xfer_seg* pFirst;
    xfer_seg* pCur;
    xfer_seg* pEnd;
};

// The controller object: the library's whole programming interface. Every
// operation returns the controller (or, in count forms, a byte count); the
// outcome is in its status.
class gu_ctl : public gu_stat {
public:
    static constexpr int cIfaces = 1;

    explicit gu_ctl(connector& conn);
    ~gu_ctl();
    gu_ctl(const gu_ctl&) = delete;
    gu_ctl& operator=(const gu_ctl&) = delete;

    // ---- shared small operations
    void set_trace(std::ostream* os) { pTrace = os; }
    channel* chan() const { return apChan[0]; }
    int32_t bus_err() const { return eBusErr; }
    // Folds a status-family reply: eBusErr = eErr; non-zero eErr fails.
    void take_reply(const uc_stat& rep) {
        eBusErr = static_cast<int32_t>(rep.eErr);
        if (eBusErr != 0) bus_failed();
    }
    // Fails with "bus error no" and eBusErr.
    void bus_failed();
    // A channel operation failed: the controller is bad from now on.
    void chan_failed(const channel* ch);
    void set_error(int32_t code);

    // ---- bus management: one request each
    gu_ctl& open(bool fSc, const bus_addr& own);
    gu_ctl& close();
    gu_ctl& transact(const uc& req);
    gu_ctl& take_control(bool sync);
    gu_ctl& go_to_standby();
    gu_ctl& set_ist(bool f);
    gu_ctl& line_caps(uint32_t& caps);
    gu_ctl& iblines(uint32_t& lines);
    gu_ctl& request_19();
    gu_ctl& local_ppc(uint32_t v);
    gu_ctl& ppoll(uint8_t& ppr, const time_val& unused);
    gu_ctl& ppoll(uint32_t* ppr, const time_val& unused);
    gu_ctl& ifc(const time_val& ti);
    gu_ctl& ifc();
    gu_ctl& ren(bool f);
    gu_ctl& ren_off();
    gu_ctl& wait(uint32_t mask, const time_val& ti, bool tolerate);
    // Bus timing configuration, which this interface does not offer: it
    // always fails with "error no" 14.
    gu_ctl& set_bus_timing(uint32_t t1, uint32_t hold, const time_val& ti);

    // ---- command bytes and the shared write core
    int32_t cmd(const void* bytes, int32_t count, const time_val& ti);
    gu_ctl& cmd_ctl(const void* bytes, int32_t& count, const time_val& ti);
    int32_t xfer_out(xfer_list& list, const time_val& ti, const term_out* to, uc_out& req);
    gu_ctl& pass_control(const bus_addr& dev, const time_val& ti);

    // ---- data write and send
    int32_t cwr(const void* data, int32_t count, const time_val& ti, const term_out* to);
    int32_t cwr(const void* data, int32_t count, const void* data2, int32_t count2,
                const time_val& ti, const term_out* to);
    gu_ctl& cwr(const void* data, int32_t& count, const char* trailer, const term_out& to,
                const time_val& ti);
    gu_ctl& send(const bus_addr& dev, const void* data, int32_t& count, const char* trailer,
                 const term_out& to, const time_val& ti);
    gu_ctl& send(const addr_list& devs, const void* data, int32_t& count, const char* trailer,
                 const term_out& to, const time_val& ti);
    gu_ctl& send(const bus_addr& dev, const char* text, const char* trailer, const term_out& to,
                 const time_val& ti);
    gu_ctl& address_listeners(const addr_list& devs, const time_val& ti);

    // ---- data read and receive (crd has no gate)
    // A reply of another type is dropped and the read waits on; 64 of them in
    // a row end it with fail (gu_c) 905 and the bytes that arrived before.
    int32_t crd(void* buf, int32_t max, const time_val& ti, const term_in& tin,
                int32_t* term = nullptr);
    gu_ctl& crd(void* buf, int32_t& count, const term_in& tin, const time_val& ti,
                int32_t* term = nullptr);
    gu_ctl& receive(void* buf, int32_t& count, const bus_addr& dev, const term_in& tin,
                    const time_val& ti, int32_t* term = nullptr);
    gu_ctl& address_talker(const bus_addr& dev, const time_val& ti);

    // ---- device operations
    gu_ctl& clear_list(const addr_list& list, const time_val& ti);
    gu_ctl& clear(const bus_addr& dev, const time_val& ti);
    gu_ctl& clear_all(const time_val& ti);
    gu_ctl& local_list(const addr_list& list, const time_val& ti);
    gu_ctl& remote_list(const addr_list& list, const time_val& ti);
    gu_ctl& lockout_list(const addr_list& list, const time_val& ti);
    gu_ctl& lockout_all(const time_val& ti);
    gu_ctl& ppc(const bus_addr& dev, int32_t line, int32_t sense, const time_val& ti);
    gu_ctl& ppd_list(const addr_list& list, const time_val& ti);
    gu_ctl& ppu_all(const time_val& ti);
    gu_ctl& trigger_list(const addr_list& list, const time_val& ti);
    gu_ctl& reset_sys(const addr_list& list, const time_val& ti);

    // ---- serial poll and listener search
    gu_ctl& spoll(uint8_t& stb, const bus_addr& dev, const time_val& ti);
    gu_ctl& spoll_all(stb_list& stbs, const addr_list& list, const time_val& ti);
    gu_ctl& find_rqs(uint8_t& stb, std::size_t& pos, const addr_list& list, const time_val& ti);
    gu_ctl& find_listeners(addr_list& found, const addr_list& candidates, const time_val& settle,
                           const time_val& ti);
    gu_ctl& settle_lines(uint32_t& lines, const time_val& settle);

    // ---- members, in the order of the object's record
    std::ostream* pTrace = nullptr;
    channel* apChan[cIfaces] = {};
    int32_t iSeq = 0;
    int32_t eBusErr = 0;
    ifc_arch arch{};
    bus_addr addrOwn{};
    bool fSc = false;
    ::gco gco;
};

// Owns the controller built from an interface string.
class gu_handle : public gu_stat {
public:
    explicit gu_handle(const char* iface);
    ~gu_handle();
    gu_handle(const gu_handle&) = delete;
    gu_handle& operator=(const gu_handle&) = delete;

    gu_ctl* ctl() const { return pCtl; }
    // Hands the controller to the caller, who owns it from then on.
    gu_ctl* release();

private:
    gu_ctl* pCtl = nullptr;
};

#endif
