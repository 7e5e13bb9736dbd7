// A bus trace for logic-analyzer viewers: the simulated bus's lines as a
// Value Change Dump (VCD) file, one handshake per byte.
#ifndef GU_SIM_VCD_H
#define GU_SIM_VCD_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "sim_clock.h"

// The environment variable that makes every served bench record its bus.
constexpr const char* szVcdEnv = "GPIB_SIM_VCD";

// Writes DIO1..DIO8, EOI, DAV, NRFD, NDAC, IFC, SRQ, ATN and REN at the
// levels a probe on the connector sees: GPIB's negative logic, low is
// asserted. Times are the bench's virtual nanoseconds; bytes that the bus
// moves at one virtual instant are spread out after it, so each handshake
// is visible. Calls come on the bench's one thread.
class sim_vcd {
public:
    sim_vcd() = default;
    ~sim_vcd() { close(); }
    sim_vcd(const sim_vcd&) = delete;
    sim_vcd& operator=(const sim_vcd&) = delete;

    // Starts a new file at path (replacing one that is there); false with
    // the reason when it cannot be written.
    bool open(const char* path, std::string& err);
    // Opens path at the first use, if no other recorder of this process
    // has claimed the environment's file by then: the default benches all
    // see GPIB_SIM_VCD, and the first one a program opens records.
    void open_at_first_use(const char* path);
    void close();
    bool recording() const { return pFile != nullptr || !sLater.empty(); }
    bool writing() const { return pFile != nullptr; }
    void flush();

    // The lines other than the handshake, as ln* bits (sim_codes.h) of
    // what is asserted; only changes are written.
    void lines(sim_time t, uint32_t ln);
    // One byte through the three-wire handshake, with EOI when fEnd.
    void byte(sim_time t, uint8_t b, bool fEnd);

private:
    bool ready();
    void stamp(sim_time t);
    void level(char id, bool fAsserted);

    std::FILE* pFile = nullptr;
    std::string sLater;  // the path open_at_first_use waits to open
    bool fFailed = false;
    sim_time tiLast = 0;
    bool fStamped = false;
    uint32_t lnNow = 0;  // the asserted lines as last written
};

#endif
