// The minimal client, in a translation unit of its own so that its driver
// calls stay calls through the interface, as the library's are.
#include "min_client.h"

#include <cstring>

#include "umi_user.h"

namespace {
constexpr uint32_t cbBlock = sizeof(drv_block);
constexpr uint32_t cbReply = 136;
constexpr uint8_t chFill = 0xA5;
constexpr uint32_t chMta = 0x40, chUnl = 0x3F, chLad = 0x20;
constexpr uint32_t cMyAddr = 30;

// Reply codes the client takes: the status family (0xe and the replies
// derived from it), the write reply and the read reply.
constexpr uint32_t maskStatusFamily = (1u << 0xe) | (1u << 0xf) | (1u << 0x10) | (1u << 0x11) |
                                      (1u << 0x16) | (1u << 0x1c);
constexpr int32_t codeOutRep = 0x10, codeCrdRep = 0xf;

// A reply record buffer as the driver expects it: size, no type, the fill.
struct reply_buf {
    uint32_t size;
    int32_t type;
    uint8_t body[cbReply - 8];
    void fresh() {
        size = cbReply;
        type = 0;
        std::memset(body, chFill, sizeof body);
    }
    const uc_stat& stat() const { return *reinterpret_cast<const uc_stat*>(this); }
};

buf_view view(const void* p, uint32_t n) { return buf_view(p, n); }
}  // namespace

bool min_client::gate() {
    if (kind == kBad) return false;
    kind = kGood;
    return true;
}

bool min_client::ren(bool f) {
    if (!gate()) return false;
    uc_ren req;
    req.fSet = f ? 1 : 0;
    reply_buf rep;
    rep.fresh();
    drv_block blk{};
    blk.reqRec = view(&req, req._size);
    blk.repRec = view(&rep, rep.size);
    if (drv.dev_control(ioc_exchange, &blk, cbBlock, &blk, cbBlock) != 0) {
        kind = kBad;
        return false;
    }
    if (static_cast<uint32_t>(rep.type) >= 32 || !(maskStatusFamily >> rep.type & 1)) {
        kind = kFail;
        return false;
    }
    eErr = rep.stat().eErr;
    if (eErr != 0) kind = kFail;
    return kind == kGood;
}

// One write transfer of up to two pieces: every chunk a request, then one reply.
int32_t min_client::write(int32_t type, const uint8_t* p1, int32_t n1, const uint8_t* p2, int32_t n2,
                          const time_val& ti, const term_out* to) {
    // No reply comes for requests never sent.
    if (n1 <= 0 && n2 <= 0) return 0;
    uc_cwr req(type, type == uc_cwr::kCode ? sizeof(uc_cwr) : sizeof(uc_cmd));
    req.tiTmo = ti;
    req.iTrans = ++iSeq;
    drv_block blk{};
    blk.reqRec = view(&req, req._size);
    const uint8_t* const apPiece[2] = {p1, p2};
    const int32_t acPiece[2] = {n1, n2};
    for (int i = 0; i < 2; ++i) {
        const uint8_t* p = apPiece[i];
        int32_t left = acPiece[i];
        while (left > 0) {
            const int32_t k = left < cChunkMax ? left : cChunkMax;
            left -= k;
            if (left == 0 && (i == 1 || n2 == 0)) {
                req.fLast = 1;
                if (to) req.termOut = *to;
            }
            blk.reqData = view(p, static_cast<uint32_t>(k));
            if (drv.dev_control(ioc_send_request, &blk, cbBlock, &blk, cbBlock) != 0) {
                kind = kBad;
                return -1;
            }
            p += k;
        }
    }
    reply_buf rep;
    rep.fresh();
    uint8_t abData[cChunkMax];
    blk = drv_block{};
    blk.repRec = view(&rep, rep.size);
    blk.repData = view(abData, sizeof abData);
    if (drv.dev_control(ioc_receive_reply, &blk, cbBlock, &blk, cbBlock) != 0) {
        kind = kBad;
        return -1;
    }
    if (rep.type != codeOutRep) {
        kind = kFail;
        return -1;
    }
    const uc_out_rep& r = *reinterpret_cast<const uc_out_rep*>(&rep);
    eErr = r.eErr;
    if (eErr != 0) kind = kFail;
    return static_cast<int32_t>(r.cTrans);
}

int32_t min_client::send(uint32_t pa, const void* body, int32_t cBody, const char* trailer,
                         const term_out& to, const time_val& ti) {
    if (!gate()) return -1;
    const uint8_t abAddr[3] = {static_cast<uint8_t>(chMta + cMyAddr), static_cast<uint8_t>(chUnl),
                               static_cast<uint8_t>(chLad + pa)};
    write(uc_cmd::kCode, abAddr, 3, nullptr, 0, ti, nullptr);
    if (kind != kGood || !gate()) return -1;
    const int32_t cTrailer = trailer ? static_cast<int32_t>(std::strlen(trailer)) : 0;
    return write(uc_cwr::kCode, static_cast<const uint8_t*>(body), cBody,
                 reinterpret_cast<const uint8_t*>(trailer), cTrailer, ti, &to);
}

int32_t min_client::cwr(const void* data, int32_t count, const time_val& ti, const term_out& to) {
    if (!gate()) return -1;
    return write(uc_cwr::kCode, static_cast<const uint8_t*>(data), count, nullptr, 0, ti, &to);
}

// A read keeps a fail status it finds, as the library's does; a broken
// channel still refuses.
int32_t min_client::crd(void* buf, int32_t max, const time_val& ti, const term_in& tin) {
    if (kind == kBad) return 0;
    uint8_t* const pBase = static_cast<uint8_t*>(buf);
    uc_crd req;
    req.termIn = tin;
    req.tiTmo = ti;
    req.cMax = static_cast<uint32_t>(max);
    drv_block blk{};
    blk.reqRec = view(&req, req._size);
    if (drv.dev_control(ioc_send_request, &blk, cbBlock, &blk, cbBlock) != 0) {
        kind = kBad;
        return 0;
    }
    reply_buf rep;
    blk = drv_block{};
    blk.repRec = view(&rep, cbReply);
    int32_t got = 0;
    for (;;) {
        rep.fresh();
        const int32_t room = max - got < cChunkMax ? max - got : cChunkMax;
        uint8_t* const pWin = pBase + got;
        blk.repData = view(pWin, static_cast<uint32_t>(room));
        if (drv.dev_control(ioc_receive_reply, &blk, cbBlock, &blk, cbBlock) != 0) {
            kind = kBad;
            return got;
        }
        // The driver says where its data ends; only a position inside the
        // window is believed.
        const uintptr_t b = reinterpret_cast<uintptr_t>(blk.repData.base);
        const uintptr_t c = reinterpret_cast<uintptr_t>(blk.repData.cur);
        if (c < b || c - b > static_cast<uintptr_t>(room)) {
            kind = kBad;
            return got;
        }
        if (rep.type != codeCrdRep) {
            kind = kFail;
            return got;
        }
        const uc_crd_rep& r = *reinterpret_cast<const uc_crd_rep*>(&rep);
        got += static_cast<int32_t>(c - b);
        if (got < max && !r.fDel && r.eErr == 0) continue;
        eErr = r.eErr;
        if (eErr != 0) kind = kFail;
        return got;
    }
}
