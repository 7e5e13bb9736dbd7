// IEEE-488 interface messages: the command bytes sent with ATN asserted.
#ifndef GU_IEEE488_H
#define GU_IEEE488_H

#include <cstdint>

// Addressed commands reach the devices addressed to listen; universal ones
// reach every device.
constexpr uint8_t chGtl = 0x01;  // go to local (addressed)
constexpr uint8_t chSdc = 0x04;  // selected device clear (addressed)
constexpr uint8_t chPpc = 0x05;  // parallel poll configure (addressed; PPE or PPD follows)
constexpr uint8_t chGet = 0x08;  // group execute trigger (addressed)
constexpr uint8_t chTct = 0x09;  // take control (to the addressed talker)
constexpr uint8_t chLlo = 0x11;  // local lockout (universal)
constexpr uint8_t chDcl = 0x14;  // device clear (universal)
constexpr uint8_t chPpu = 0x15;  // parallel poll unconfigure (universal)
constexpr uint8_t chSpe = 0x18;  // serial poll enable (universal)
constexpr uint8_t chSpd = 0x19;  // serial poll disable (universal)
constexpr uint8_t chUnl = 0x3F;  // unlisten: the listen address 31
constexpr uint8_t chUnt = 0x5F;  // untalk: the talk address 31
constexpr uint8_t chPpe = 0x60;  // parallel poll enable: 0x60 | sense << 3 | line
constexpr uint8_t chPpd = 0x70;  // parallel poll disable

// An address byte is its base plus the address number 0..30.
constexpr uint8_t baseListen = 0x20;
constexpr uint8_t baseTalk = 0x40;
constexpr uint8_t baseSecondary = 0x60;
constexpr uint8_t fPpeSense = 0x08;  // PPE: respond with the line asserted when ist is 1
constexpr uint8_t fPpeLines = 0x07;  // PPE: the data line 0..7

// Status byte: the device requests service.
constexpr uint8_t fStbRqs = 0x40;

#endif
