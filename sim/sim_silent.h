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
    // What it keeps is bounded, so a long run does not grow: bytes past
    // cHeardMax, and END positions past cEndsMax, are counted, not kept.
    static constexpr std::size_t cHeardMax = 4u << 20;
    static constexpr std::size_t cEndsMax = 1u << 16;

    void listen(uint8_t b, bool fEnd) override {
        if (heard.size() >= cHeardMax) {
            ++cDropped;
            return;
        }
        heard.push_back(b);
        if (fEnd && ends.size() < cEndsMax) ends.push_back(heard.size() - 1);
    }
    bool talk(uint8_t&, bool&) override { return false; }
    // A clear empties the input, as it does on any instrument.
    void clear() override {
        ++cClears;
        std::vector<uint8_t>().swap(heard);
        std::vector<std::size_t>().swap(ends);
    }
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
    std::size_t cDropped = 0;  // bytes heard past cHeardMax
    int cClears = 0;
    int cTriggers = 0;
    bool fRemote = false;
    bool fLockout = false;
    uint8_t stb = 0;
    bool fIst = false;
};

#endif
