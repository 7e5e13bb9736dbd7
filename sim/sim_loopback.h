// A loopback test instrument: what it is told between RECEIVE and SEND, it
// says back byte for byte, as VISA I/O conformance tools expect.
#ifndef GU_SIM_LOOPBACK_H
#define GU_SIM_LOOPBACK_H

#include <cstddef>
#include <string>

#include "sim_device.h"

// A message ends with LF or END. After the message RECEIVE every byte that
// follows is kept, terminators included, until the message SEND; reads then
// return exactly those bytes, END on the last. Outside that it answers the
// common queries *IDN? and *STB? and takes *RST and *CLS, as conformance
// instruments do; other messages are ignored. A read with nothing to
// return waits, so it times out.
class sim_loopback : public sim_device {
public:
    static constexpr uint8_t stbMessage = 0x10;  // kept bytes wait to be read
    // The most it keeps; bytes beyond are dropped and set stbOverflow.
    static constexpr std::size_t cKeepMax = 64u << 20;
    static constexpr uint8_t stbOverflow = 0x08;
    static constexpr const char* szIdn = "GUSIM,LOOPBACK INSTRUMENT,0,1.0";

    void listen(uint8_t b, bool fEnd) override;
    bool talk(uint8_t& b, bool& fEnd) override;
    std::size_t talk_run(uint8_t* out, std::size_t max, bool& fEnd) override;
    void clear() override;
    uint8_t status_byte() const override;

    bool receiving() const { return fReceiving; }

private:
    void common(const std::string& msg);

    std::string sMsg;   // the message so far, to spot RECEIVE and SEND
    std::string sKept;  // what a read will say
    std::size_t iOut = 0;
    std::size_t cMsgStart = 0;  // where the current message began in sKept
    bool fReceiving = false;
    bool fOverflow = false;
};

#endif
