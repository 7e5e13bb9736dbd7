// A device that listens and never talks: it keeps what it heard, so tests
// can see the bytes, END, clears, triggers and remote state that reached it.
#ifndef GU_SIM_SILENT_H
#define GU_SIM_SILENT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim_device.h"

class sim_silent : public sim_device {
public:
    void listen(uint8_t b, bool fEnd) override {
        heard.push_back(b);
        if (fEnd) ends.push_back(heard.size() - 1);
    }
    bool talk(uint8_t&, bool&) override { return false; }
    void clear() override { ++cClears; }
    void trigger() override { ++cTriggers; }
    void remote(bool r, bool l) override {
        fRemote = r;
        fLockout = l;
    }
    uint8_t status_byte() const override { return stb; }
    void polled() override { stb = static_cast<uint8_t>(stb & ~fStbRqs); }
    bool ist() const override { return fIst; }

    // Asks for service with the given reason bits.
    void request_service(uint8_t reasons) { stb = static_cast<uint8_t>(fStbRqs | reasons); }

    std::vector<uint8_t> heard;
    std::vector<std::size_t> ends;  // positions in heard that came with END
    int cClears = 0;
    int cTriggers = 0;
    bool fRemote = false;
    bool fLockout = false;
    uint8_t stb = 0;
    bool fIst = false;
};

#endif
