// The numbers the simulated driver answers with: error numbers, event bits,
// line bits and the interface description of its open reply.
#ifndef GU_SIM_CODES_H
#define GU_SIM_CODES_H

#include <cstdint>

// eErr of every reply; 0 is success. The numbering is the one GPIB
// programmers know.
constexpr uint32_t errNone = 0;
constexpr uint32_t errNotCic = 1;       // the interface is not controller in charge
constexpr uint32_t errNoListener = 2;   // a data write found no listener
constexpr uint32_t errAddressing = 3;   // the interface is not talker (write) or listener (read)
constexpr uint32_t errArgument = 4;     // a field holds a value outside its range
constexpr uint32_t errNotSc = 5;        // IFC or REN without being system controller
constexpr uint32_t errTimeout = 6;      // time limit reached, or a transfer abandoned
constexpr uint32_t errNotOpen = 7;      // the interface is not open (no board)
constexpr uint32_t errCapability = 11;  // the interface lacks what the request needs
constexpr uint32_t errBus = 14;         // command bytes with no device on the bus
constexpr uint32_t errSrqStuck = 16;    // SRQ held with no device requesting service

// Event bits of a wait (fWait, fClear) and the state word in the fStat of
// every status reply. Level bits follow the state; latched bits stay set
// until a wait's fClear or request 0x19 clears them.
constexpr uint32_t evCic = 0x001;     // level: the interface is controller in charge
constexpr uint32_t evAtn = 0x002;     // level: ATN asserted
constexpr uint32_t evTalker = 0x004;  // level: the interface is addressed to talk
constexpr uint32_t evListener = 0x008;  // level: the interface is addressed to listen
constexpr uint32_t evRen = 0x010;     // level: REN asserted
constexpr uint32_t evEnd = 0x040;     // latched: a read ended on END
constexpr uint32_t evCtlPassed = 0x080;  // latched: control was passed to a device
constexpr uint32_t evSrq = 0x100;     // level: SRQ asserted
constexpr uint32_t evLatched = evEnd | evCtlPassed;

// Bits of the line word (0x16's own fStat): the line is asserted. fLinec in
// the open reply holds the same bits for the lines the interface can sense.
constexpr uint32_t lnAtn = 0x01;
constexpr uint32_t lnNdac = 0x02;  // a device addressed to listen holds NDAC in standby
constexpr uint32_t lnNrfd = 0x04;
constexpr uint32_t lnDav = 0x08;
constexpr uint32_t lnEoi = 0x10;
constexpr uint32_t lnSrq = 0x20;
constexpr uint32_t lnRen = 0x40;
constexpr uint32_t lnIfc = 0x80;
constexpr uint32_t lnAll = 0xFF;

// The interface description of the open reply.
constexpr uint32_t archSim = 0x53;  // 'S': the simulated interface
constexpr uint32_t cSimIntr = 0;    // it raises no interrupts

// Secondary addresses and primary addresses run from 0 to 30.
constexpr int32_t iAddrMax = 30;

#endif
