// The simulated IEEE-488 bus: the interface's controller state, every
// device's addressing, remote and parallel-poll state, SRQ and the lines.
#ifndef GU_SIM_BUS_H
#define GU_SIM_BUS_H

#include <cstdint>
#include <vector>

#include "sim_clock.h"
#include "sim_codes.h"
#include "sim_device.h"
#include "sim_vcd.h"

// One party on the bus: the interface itself (no device) or an instrument.
struct sim_node {
    // What the last primary command left pending for a secondary byte.
    enum pend : uint8_t { pendNone, pendListen, pendTalk, pendPpConfig };

    sim_addr addr;
    sim_device* pDev = nullptr;
    bool fListen = false;
    bool fTalk = false;
    pend ePend = pendNone;
    bool fRemote = false;
    bool fLockout = false;
    bool fPpOn = false;  // configured for parallel poll
    bool fPpSense = false;
    int32_t iPpLine = 0;
};

class sim_bus {
public:
    explicit sim_bus(uint32_t fLinec);
    sim_bus(const sim_bus&) = delete;
    sim_bus& operator=(const sim_bus&) = delete;

    // Puts a device on the bus; the caller keeps it alive while attached.
    void attach(sim_device* dev, const sim_addr& a);

    // ---- the interface's requests; each returns an error number (sim_codes.h)
    uint32_t open(bool fSc, const sim_addr& own);
    void close();
    uint32_t ifc(sim_time tiHold);
    uint32_t ren(bool fSet);
    uint32_t take_control(bool fCa);
    uint32_t set_ist(bool f);
    // sppp as in a PPE byte: sense bit 0x08, line number in the low three bits.
    uint32_t local_ppc(bool fEnable, uint32_t sppp);
    uint32_t ppoll(uint32_t& ppr);
    uint32_t lines(uint32_t& word) const;
    // Waits in virtual time for any event of mask; the latched events of
    // clear are cleared when the wait ends, however it ends.
    uint32_t wait(uint32_t mask, uint32_t clear, sim_time ti);
    uint32_t clear_latched();

    // A command transfer: begin asserts ATN, then every byte goes to every
    // party. An error from command ends the transfer.
    uint32_t command_begin();
    uint32_t command(uint8_t b);
    // A data write from the interface as talker to the listening devices.
    uint32_t write_begin();
    void write(uint8_t b, bool fEnd);
    // A data read by the interface as listener from the talking device;
    // read is false while the talker (if any) has nothing to say.
    uint32_t read_begin();
    bool read(uint8_t& b, bool& fEnd);
    // Up to max bytes at once, stopping after END, when the talker alone
    // hears them and no serial poll runs; otherwise one byte as read gives.
    // 0 while the talker has nothing to say.
    std::size_t read_run(uint8_t* out, std::size_t max, bool& fEnd);
    // A read ended on END: the latched event for waits.
    void note_end() { evLatched |= evEnd; }
    // A read ended on its time limit with nothing said: a read that follows
    // with no command or write between is, to the talker, the same read.
    void note_idle_read() { fReadIdle = true; }

    // Moves virtual time to the next device event when it comes no later
    // than deadline (true), otherwise to the deadline (false).
    bool run_to_next(sim_time deadline);
    sim_time now() const { return clk.now(); }
    const sim_clock& clock() const { return clk; }
    // Time follows the wall clock (see sim_clock); waits then really wait.
    void follow_wall(bool on) { clk.follow_wall(on); }
    // Brings every device up to the clock: on the wall clock, time has
    // passed between requests.
    void catch_up() { advance_devices(); }

    // The event word: level bits from the state, latched bits as latched.
    uint32_t events() const;
    bool srq() const;
    void set_stuck_srq(bool f) { fStuckSrq = f; }
    uint32_t line_caps() const { return fLinec; }
    // Records the bus from now on into v (kept alive by the caller while
    // set); null stops recording.
    void set_vcd(sim_vcd* v);

    // ---- state, for tests and for the driver's replies
    bool is_open() const { return fOpen; }
    bool is_sc() const { return fSc; }
    bool is_cic() const { return fCic; }
    bool atn() const { return fAtn; }
    bool ren_on() const { return fRen; }
    bool serial_poll_mode() const { return fSpms; }
    const sim_node& iface() const { return aNode[0]; }
    // The device node at a; null when no device sits there.
    const sim_node* node(const sim_addr& a) const;

private:
    bool any_device() const;
    bool any_device_listens() const;
    void set_remote(sim_node& n, bool fRemote, bool fLockout);
    void primary_command(uint8_t b);
    void listen_address(int32_t pa);
    void talk_address(int32_t pa);
    void secondary(uint8_t b);
    void advance_devices();
    // The recorder's view: the lines now, and one byte's handshake.
    void trace_lines(uint32_t lnExtra = 0);
    void trace_byte(uint8_t b, bool fEnd);

    sim_clock clk;
    std::vector<sim_node> aNode;  // [0] is the interface
    uint32_t fLinec;
    uint32_t evLatched = 0;
    bool fOpen = false;
    bool fSc = false;
    bool fCic = false;
    bool fPassed = false;  // control went to a device by TCT, not yet back
    bool fAtn = false;
    bool fRen = false;
    bool fSpms = false;
    bool fIst = false;
    bool fStuckSrq = false;
    bool fReadIdle = false;
    sim_vcd* pVcd = nullptr;
};

#endif
