// A controller driver that acknowledges every request at once and allocates
// nothing: the floor against which the library's own cost is measured.
#ifndef GU_TEST_NULL_DRIVER_H
#define GU_TEST_NULL_DRIVER_H

#include <cstdint>
#include <new>

#include "gu_c.h"

// Each request gets the reply its type expects with eErr 0: a write is
// answered with every byte it was given, a read with its windows filled
// until cMax is reached, END on the last. Data bytes are not touched.
class null_driver : public dev_driver {
public:
    uint32_t dev_control(uint32_t code, void* in, uint32_t, void*, uint32_t) override {
        drv_block& blk = *static_cast<drv_block*>(in);
        switch (code) {
            case ioc_send_request: take(blk); return 0;
            case ioc_receive_reply: answer(blk); return 0;
            case ioc_exchange: exchange(blk); return 0;
            default: return 1;
        }
    }

private:
    static const uc& request(const drv_block& blk) { return *reinterpret_cast<const uc*>(blk.reqRec.base); }

    void take(const drv_block& blk) {
        const uc& r = request(blk);
        if (r.eType() == uc_cmd::kCode || r.eType() == uc_cwr::kCode) {
            cWritten += static_cast<uint32_t>(blk.reqData.size());
            fRead = false;
        } else if (r.eType() == uc_crd::kCode) {
            cReadLeft = static_cast<const uc_crd&>(r).cMax;
            fRead = true;
        }
    }

    void answer(drv_block& blk) {
        if (fRead) {
            uint32_t n = static_cast<uint32_t>(blk.repData.capacity());
            if (n > cReadLeft) n = cReadLeft;
            cReadLeft -= n;
            blk.repData.cur = blk.repData.base + n;
            uc_crd_rep* rep = new (blk.repRec.base) uc_crd_rep();
            rep->fDel = rep->fDelEnd = cReadLeft == 0 ? 1 : 0;
            return;
        }
        uc_out_rep* rep = new (blk.repRec.base) uc_out_rep();
        rep->cTrans = cWritten;
        cWritten = 0;
    }

    static void exchange(drv_block& blk) {
        switch (request(blk).eType()) {
            case uc_open::kCode: new (blk.repRec.base) uc_stat_info(); break;
            case uc_lines::kCode: new (blk.repRec.base) uc_lines_rep(); break;
            case uc_pp::kCode: new (blk.repRec.base) uc_pp_rep(); break;
            default: new (blk.repRec.base) uc_stat(); break;
        }
    }

    uint32_t cWritten = 0;
    uint32_t cReadLeft = 0;
    bool fRead = false;
};

#endif
