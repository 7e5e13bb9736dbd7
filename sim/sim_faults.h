// Fault knobs of the simulated driver; each is a field of the bench's
// driver, and each one-shot knob disarms itself when it fires.
#ifndef GU_SIM_FAULTS_H
#define GU_SIM_FAULTS_H

#include <cstdint>

struct sim_faults {
    // The nth control request from now (1: the next one) fails with the
    // system error code err; the driver does nothing else with it.
    void fail_call(int n, uint32_t err) {
        cCallsToFail = n;
        errCall = err;
    }
    // Requests of type t are answered with eErr e and have no effect, the
    // next cTimes of them, or all of them when cTimes is negative.
    void error_for(int32_t t, uint32_t e, int cTimes = 1) {
        eTypeErr = t;
        eErrInjected = e;
        cErrTimes = cTimes;
    }
    // The next reply for a request of type t is a record of type u (its
    // catalog size, fields 0); the reply owed stays owed for the next receive.
    void odd_reply_for(int32_t t, int32_t u) {
        eTypeOdd = t;
        eTypeOddReply = u;
    }
    // The next reply for a request of type t reports its data ending cOver
    // bytes past the end of the window it was given.
    void data_past_window_for(int32_t t, int32_t cOver = 1) {
        eTypePastWindow = t;
        cPastWindow = cOver;
    }
    // Opens of the device path fail with err (0: they succeed).
    void fail_open(uint32_t err) { errOpen = err; }
    // SRQ held asserted whatever the devices say.
    void stuck_srq(bool f) { fStuckSrq = f; }

    int cCallsToFail = 0;
    uint32_t errCall = 0;
    int32_t eTypeErr = 0;
    uint32_t eErrInjected = 0;
    int cErrTimes = 0;
    int32_t eTypeOdd = 0;
    int32_t eTypeOddReply = 0;
    int32_t eTypePastWindow = 0;
    int32_t cPastWindow = 0;
    uint32_t errOpen = 0;
    bool fStuckSrq = false;
};

#endif
