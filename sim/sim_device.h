// What the simulated bus calls on an instrument, and where instruments sit.
#ifndef GU_SIM_DEVICE_H
#define GU_SIM_DEVICE_H

#include <cstddef>
#include <cstdint>

#include "ieee488.h"
#include "sim_clock.h"

// A device's bus address: primary 0..30, and a secondary 0..30 when fSa.
struct sim_addr {
    int32_t iPa = 0;
    bool fSa = false;
    int32_t iSa = 0;

    sim_addr() = default;
    sim_addr(int32_t pa) : iPa(pa) {}  // NOLINT: a bare number is a primary address
    sim_addr(int32_t pa, int32_t sa) : iPa(pa), fSa(true), iSa(sa) {}
};


// An instrument on the simulated bus. The bus keeps the addressing, remote
// and parallel-poll state; the device sees only what reaches it. Every call
// comes on the bench's one thread and must not block.
class sim_device {
public:
    virtual ~sim_device();

    // A data byte addressed to the device as listener; fEnd when END came with it.
    virtual void listen(uint8_t b, bool fEnd) = 0;
    // The next byte the device says as talker and whether END goes with it;
    // false while it has nothing to say (the bus then waits in virtual time).
    virtual bool talk(uint8_t& b, bool& fEnd) = 0;
    // Up to max bytes said in a row, as talk() would say them one by one,
    // stopping after a byte that goes with END (fEnd then set); 0 while it
    // has nothing to say. Devices that keep their answer in a buffer say it
    // in one go; the default asks talk() for each byte.
    virtual std::size_t talk_run(uint8_t* out, std::size_t max, bool& fEnd);
    // Device clear (DCL, or SDC while listening).
    virtual void clear() {}
    // Group execute trigger while listening.
    virtual void trigger() {}
    // The interface begins a read with this device addressed to talk.
    virtual void read_begun() {}
    // The remote and lockout state changed.
    virtual void remote(bool fRemote, bool fLockout) {
        (void)fRemote;
        (void)fLockout;
    }
    // The status byte; fStbRqs while the device requests service.
    virtual uint8_t status_byte() const = 0;
    // A serial poll has read the status byte with fStbRqs: the request is answered.
    virtual void polled() {}
    // The individual status that a configured parallel poll reports.
    virtual bool ist() const { return requests_service(); }
    // When the device next changes by itself (a reading completes), or tiNever.
    virtual sim_time next_event() const { return tiNever; }
    // Brings the device's own activity up to the clock's time.
    virtual void advance() {}

    bool requests_service() const { return (status_byte() & fStbRqs) != 0; }
    // Joins the bench's clock; a device with a schedule starts it here.
    void attach(const sim_clock* clk) {
        pClock = clk;
        attached();
    }

protected:
    virtual void attached() {}
    sim_time now() const { return pClock ? pClock->now() : 0; }

private:
    const sim_clock* pClock = nullptr;
};

#endif
