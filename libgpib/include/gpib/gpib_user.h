/* The numbers of the classic GPIB interface: status bits, error codes, time-out
 * codes, EOS flags, bus lines, option codes and command bytes. */
#ifndef GPIB_USER_H
#define GPIB_USER_H

/* ibsta bits, as bit numbers and as masks. */
enum ibsta_bit_numbers {
    DCAS_NUM = 0, DTAS_NUM = 1, LACS_NUM = 2, TACS_NUM = 3, ATN_NUM = 4, CIC_NUM = 5,
    REM_NUM = 6, LOK_NUM = 7, CMPL_NUM = 8, EVENT_NUM = 9, SPOLL_NUM = 10, RQS_NUM = 11,
    SRQI_NUM = 12, END_NUM = 13, TIMO_NUM = 14, ERR_NUM = 15
};
enum ibsta_bits {
    DCAS = 1 << DCAS_NUM, DTAS = 1 << DTAS_NUM, LACS = 1 << LACS_NUM, TACS = 1 << TACS_NUM,
    ATN = 1 << ATN_NUM, CIC = 1 << CIC_NUM, REM = 1 << REM_NUM, LOK = 1 << LOK_NUM,
    CMPL = 1 << CMPL_NUM, EVENT = 1 << EVENT_NUM, SPOLL = 1 << SPOLL_NUM, RQS = 1 << RQS_NUM,
    SRQI = 1 << SRQI_NUM, END = 1 << END_NUM, TIMO = 1 << TIMO_NUM, ERR = 1 << ERR_NUM
};

/* iberr codes. */
enum iberr_code {
    EDVR = 0, ECIC = 1, ENOL = 2, EADR = 3, EARG = 4, ESAC = 5, EABO = 6, ENEB = 7, EDMA = 8,
    EOIP = 10, ECAP = 11, EFSO = 12, EBUS = 14, ESTB = 15, ESRQ = 16, ETAB = 20
};

/* Time-out codes for ibtmo, ibdev and IbcTMO. */
enum gpib_timeout {
    TNONE = 0, T10us = 1, T30us = 2, T100us = 3, T300us = 4, T1ms = 5, T3ms = 6, T10ms = 7,
    T30ms = 8, T100ms = 9, T300ms = 10, T1s = 11, T3s = 12, T10s = 13, T30s = 14, T100s = 15,
    T300s = 16, T1000s = 17
};

/* The high byte of an eos argument; the low byte is the EOS character. */
enum eos_flags {
    EOS_MASK = 0x1c00,
    REOS = 0x0400, /* a read ends on the EOS character */
    XEOS = 0x0800, /* a write sends END with the EOS character */
    BIN = 0x1000   /* the EOS character is compared on all eight bits */
};

/* iblines: which lines the board can sense, and which are asserted. */
enum bus_control_line {
    ValidDAV = 0x01, ValidNDAC = 0x02, ValidNRFD = 0x04, ValidIFC = 0x08, ValidREN = 0x10,
    ValidSRQ = 0x20, ValidATN = 0x40, ValidEOI = 0x80, ValidALL = 0xff,
    BusDAV = 0x0100, BusNDAC = 0x0200, BusNRFD = 0x0400, BusIFC = 0x0800, BusREN = 0x1000,
    BusSRQ = 0x2000, BusATN = 0x4000, BusEOI = 0x8000
};

/* Status byte bits. */
enum { IbStbRQS = 0x40, IbStbESB = 0x20, IbStbMAV = 0x10 };

/* ibconfig options. */
enum ibconfig_option {
    IbcPAD = 0x1, IbcSAD = 0x2, IbcTMO = 0x3, IbcEOT = 0x4, IbcPPC = 0x5, IbcREADDR = 0x6,
    IbcAUTOPOLL = 0x7, IbcCICPROT = 0x8, IbcIRQ = 0x9, IbcSC = 0xa, IbcSRE = 0xb,
    IbcEOSrd = 0xc, IbcEOSwrt = 0xd, IbcEOScmp = 0xe, IbcEOSchar = 0xf, IbcPP2 = 0x10,
    IbcTIMING = 0x11, IbcDMA = 0x12, IbcReadAdjust = 0x13, IbcWriteAdjust = 0x14,
    IbcEventQueue = 0x15, IbcSPollBit = 0x16, IbcSpollBit = 0x16, IbcSendLLO = 0x17,
    IbcSPollTime = 0x18, IbcPPollTime = 0x19, IbcEndBitIsNormal = 0x1a, IbcUnAddr = 0x1b,
    IbcHSCableLength = 0x1f, IbcIst = 0x20, IbcRsv = 0x21, IbcBNA = 0x200
};

/* ibask options: the same numbers, and one of its own. */
enum ibask_option {
    IbaPAD = 0x1, IbaSAD = 0x2, IbaTMO = 0x3, IbaEOT = 0x4, IbaPPC = 0x5, IbaREADDR = 0x6,
    IbaAUTOPOLL = 0x7, IbaCICPROT = 0x8, IbaIRQ = 0x9, IbaSC = 0xa, IbaSRE = 0xb,
    IbaEOSrd = 0xc, IbaEOSwrt = 0xd, IbaEOScmp = 0xe, IbaEOSchar = 0xf, IbaPP2 = 0x10,
    IbaTIMING = 0x11, IbaDMA = 0x12, IbaReadAdjust = 0x13, IbaWriteAdjust = 0x14,
    IbaEventQueue = 0x15, IbaSPollBit = 0x16, IbaSpollBit = 0x16, IbaSendLLO = 0x17,
    IbaSPollTime = 0x18, IbaPPollTime = 0x19, IbaEndBitIsNormal = 0x1a, IbaUnAddr = 0x1b,
    IbaHSCableLength = 0x1f, IbaIst = 0x20, IbaRsv = 0x21, IbaBNA = 0x200,
    Iba7BitEOS = 0x1000
};

/* Command bytes. */
enum cmd_byte {
    GTL = 0x1, SDC = 0x4, PPC = 0x5, GET = 0x8, TCT = 0x9, LLO = 0x11, DCL = 0x14,
    PPU = 0x15, SPE = 0x18, SPD = 0x19, LAD = 0x20, UNL = 0x3f, TAD = 0x40, UNT = 0x5f,
    SAD = 0x60, PPE = 0x60, PPD = 0x70
};
/* Parallel poll enable byte for a line 1..8 and a sense. */
#define PPE_byte(dio_line, sense) (PPE | ((sense) ? 0x8 : 0) | (((dio_line) - 1) & 0x7))

#endif
