// The bench's recording: every control request, every request record with
// its data bytes, and every reply, in the order the driver saw them.
#ifndef GU_SIM_LOG_H
#define GU_SIM_LOG_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "umi.h"

// Why the driver refused a control request (refNone: it did not).
enum sim_refusal : uint8_t {
    refNone,
    refInjected,     // a fault knob failed the call
    refBlock,        // the block or a view in it is malformed
    refCode,         // not one of the three control codes
    refRecord,       // no request record, or one shorter than a header
    refSize,         // _size is not the record's size or its view's
    refType,         // not a request type the driver takes
    refData,         // data with a request that carries none, or over 512 bytes
    refNothingOwed,  // a reply asked for with nothing pending
    refReplyRoom,    // the reply record buffer is too small
};

struct sim_call {
    uint32_t code;
    uint32_t err;  // 0, or the system error code returned
    sim_refusal eWhy;
};

// A record as it travelled, with the data beside it.
struct sim_record {
    uint32_t code = 0;  // the control code that carried it
    uc_buf rec;
    std::vector<uint8_t> data;
    bool fAtn = false;  // command bytes: they went with ATN

    int32_t type() const { return rec.eType(); }
    // The record viewed as T; callers check type() first.
    template <class T>
    T as() const {
        T r;
        std::memcpy(static_cast<void*>(&r), &rec, sizeof r);
        return r;
    }
};

struct sim_log {
    // Off, nothing is kept: a long run on a served bench does not grow.
    bool fOn = true;
    std::vector<sim_call> calls;
    std::vector<sim_record> requests;
    std::vector<sim_record> replies;

    void clear() {
        calls.clear();
        requests.clear();
        replies.clear();
    }
    // The requests of one type, in order.
    std::vector<const sim_record*> requests_of(int32_t type) const {
        std::vector<const sim_record*> v;
        for (const sim_record& r : requests)
            if (r.type() == type) v.push_back(&r);
        return v;
    }
};

#endif
