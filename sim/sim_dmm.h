// The bench's digital multimeter: letter-and-number device commands run on
// X, free-running readings in virtual time, service requests by mask.
#ifndef GU_SIM_DMM_H
#define GU_SIM_DMM_H

#include <cstdint>
#include <string>

#include "sim_device.h"

// The settings the commands change; the letter of each is in the comment.
struct dmm_settings {
    int32_t iFunc = 0;      // F: 0 DC volts, 1 AC volts, 2 ohms, 3 DC amps, 4 AC amps, 5 frequency
    int32_t iRange = 0;     // R: 0 automatic, 1..7 a fixed decade
    bool fZero = false;     // Z: 1 reads relative to the first reading after Z1
    int32_t iFilter = 0;    // P: a reading averages iFilter + 1 samples (0..99)
    int32_t iRate = 0;      // S: 0..3, from the slowest and finest sample to the fastest
    int32_t iInterval = 0;  // M: tenths of a second from reading to reading, 0 back to back
    int32_t iSrqMask = 0;   // Q: the status reasons that request service (0..7)
    int32_t iSource = 0;    // B: 0 reading, 1 reading with number and time, 2 statistics
    std::string sDisplay;   // D: text shown in place of the readings, at most 12 characters
};

// One completed reading.
struct dmm_reading {
    double value = 0;
    bool fOverload = false;
    bool fRelative = false;
    int32_t iFunc = 0;
    int32_t iRange = 0;   // the decade it was taken on
    uint32_t iSeq = 0;    // 1 for the first reading the meter took
    sim_time tiDone = 0;
};

class sim_dmm : public sim_device {
public:
    // Status byte reasons; fStbRqs joins them while the mask asks for service.
    static constexpr uint8_t stbReading = 0x01;   // a reading waits to be read
    static constexpr uint8_t stbOverload = 0x02;  // the last reading was over range
    static constexpr uint8_t stbCmdError = 0x04;  // a command group was refused
    static constexpr int cDisplayMax = 12;

    explicit sim_dmm(uint64_t seed = 1);

    void listen(uint8_t b, bool fEnd) override;
    bool talk(uint8_t& b, bool& fEnd) override;
    void clear() override;
    void trigger() override;
    void remote(bool fRemote, bool fLockout) override;
    uint8_t status_byte() const override;
    void polled() override;
    sim_time next_event() const override { return tiNext; }
    void advance() override;

    const dmm_settings& settings() const { return cur; }
    const dmm_reading& last() const { return rdLast; }
    uint32_t readings() const { return rdLast.iSeq; }
    // The display: the text of D, or else the last reading.
    std::string display() const;
    bool is_remote() const { return fRemote; }
    bool is_locked_out() const { return fLockout; }

    // The full scale of a decade of a function, in its unit.
    static double full_scale(int32_t iFunc, int32_t iRange);
    // The time one sample takes at a rate, in nanoseconds.
    static sim_time sample_time(int32_t iRate);

private:
    void attached() override { restart(); }
    void end_command();
    void execute();
    void restart();
    int32_t auto_range(double v) const;
    void take_reading();
    void raise(uint8_t reasons);
    std::string format(const dmm_reading& r, int32_t iSource) const;
    double gauss();

    dmm_settings cur;
    // The group being parsed since the last X.
    dmm_settings stage;
    char chCmd = 0;
    int32_t iNum = 0;
    int cDigits = 0;
    bool fText = false;
    bool fGroupError = false;
    bool fZeroAgain = false;

    uint64_t iRand;
    sim_time tiNext = 0;
    double zeroOffset = 0;
    bool fZeroTake = false;
    dmm_reading rdLast;
    bool fUnsent = false;
    // Statistics since the measurement last changed.
    uint32_t cStat = 0;
    double sum = 0, lo = 0, hi = 0;

    std::string sOut;
    std::size_t iOut = 0;
    uint8_t evReasons = 0;
    bool fRqs = false;
    bool fRemote = false;
    bool fLockout = false;
};

#endif
