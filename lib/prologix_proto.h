// The Prologix `++` protocol as pure code: the escapes of data lines, the
// reader of a host's lines, and the model of command bytes that turns them
// into `++` lines or refuses them. No stream, no clock: tables test it.
#ifndef GU_PROLOGIX_PROTO_H
#define GU_PROLOGIX_PROTO_H

#include <cstddef>
#include <cstdint>

// The bus error of a sequence that has no `++` form on the adapter.
constexpr uint32_t errNoPrologixForm = 20;

// ---- escapes ------------------------------------------------------------

constexpr uint8_t chPlEsc = 0x1B;
inline bool pl_needs_escape(uint8_t b) { return b == '\r' || b == '\n' || b == chPlEsc || b == '+'; }
// Writes p's n bytes escaped to out, which has room for 2n; returns the length.
std::size_t pl_escape(const uint8_t* p, std::size_t n, uint8_t* out);

// Splits a host's byte stream into lines: commands (they begin with an
// unescaped "++") and data with the escapes taken out. Data longer than
// the room comes out in parts, and its last piece, however long, as data,
// which carries the line's end; a command longer than its room is dropped
// whole and reported at its end. Empty lines are skipped.
class pl_line_reader {
public:
    static constexpr std::size_t cDataMax = 4096;
    static constexpr std::size_t cCommandMax = 256;
    enum event { evNone, evCommand, evData, evDataPart, evTooLong };

    // Takes bytes from p until one event completes; returns how many it
    // took. The event's bytes stay in line() until the next call.
    std::size_t feed(const uint8_t* p, std::size_t n, event& ev);
    const uint8_t* line() const { return ab; }
    std::size_t size() const { return cLen; }

private:
    uint8_t ab[cDataMax];
    std::size_t cLen = 0;
    std::size_t cRaw = 0;  // bytes of the line as sent, escapes included
    bool fEsc = false;
    bool fCommand = false;
    bool fPlusFirst = false;  // the line began with an unescaped '+'
    bool fDropped = false;    // a command overran its room
    bool fTaken = false;      // line() holds a finished event's bytes
    bool fCarry = false;      // chCarry begins the data after a full part
    uint8_t chCarry = 0;
};

// ---- the command-byte model ---------------------------------------------

struct pl_addr {
    uint8_t iPa = 0;
    bool fSa = false;
    uint8_t iSa = 0;  // 0..30
};
inline bool operator==(const pl_addr& a, const pl_addr& b) {
    return a.iPa == b.iPa && a.fSa == b.fSa && (!a.fSa || a.iSa == b.iSa);
}

// Lines of `++` commands, each ended by LF, in a buffer of fixed room.
class pl_text {
public:
    static constexpr int kRoom = 1024;
    void clear() { cLen = 0; }
    const char* data() const { return ab; }
    int size() const { return cLen; }
    // Appends s; the address forms write "PAD" or "PAD SAD" (SAD as 96 + n).
    pl_text& put(const char* s);
    pl_text& put(const pl_text& t) { return put(t.ab, t.cLen); }
    pl_text& put(const char* p, int n);
    pl_text& put(const pl_addr& a);
    pl_text& put_num(uint32_t v);
    pl_text& end() { return put("\n"); }

private:
    char ab[kRoom];
    int cLen = 0;
};

// What the controller's command bytes have addressed, as the adapter's
// device-level commands can carry it out. Every call that refuses leaves
// the bus idle (nothing addressed, serial polling off) and writes nothing.
class pl_model {
public:
    static constexpr int cListenersMax = 15;

    void set_own(const pl_addr& own) { addrOwn = own; }
    void set_ar488(bool f) { fAr488 = f; }
    bool ar488() const { return fAr488; }
    // The adapter's `++addr` is not known (at open).
    void forget_adapter_addr() { fAddrKnown = false; }
    void idle();

    // One command byte; false when it has no form.
    bool command(uint8_t b, pl_text& out);
    // The end of a command transfer: an AR488 unaddresses the bus when the
    // transfer ended with UNL or UNT.
    void command_end(pl_text& out);
    // A data write to the one listener, the adapter talking.
    bool write_begin(pl_text& out);
    // A read from the talker, the adapter listening. cEos 0: up to END; 1:
    // up to chEos (or END). fPoll tells that it is a serial poll.
    bool read_begin(uint32_t cEos, uint8_t chEos, bool fDelEnd, bool fEos7, pl_text& out, bool& fPoll);

    bool talker_is_own() const { return eTalker == talkOwn; }
    int listeners() const { return cListeners; }
    bool polling() const { return fSpe; }

private:
    enum talker : uint8_t { talkNone, talkOwn, talkDev };
    enum last : uint8_t { lastOther, lastListen, lastTalk, lastOwn };

    bool refuse();
    void addr_line(const pl_addr& a, pl_text& out);

    pl_addr addrOwn{30, false, 0};
    bool fAr488 = false;
    talker eTalker = talkNone;
    pl_addr addrTalker;
    pl_addr aListeners[cListenersMax];
    int cListeners = 0;
    bool fOwnListens = false;
    bool fSpe = false;
    last eLast = lastOther;
    uint8_t chLast = 0;
    bool fAddrKnown = false;
    pl_addr addrAdapter;
};

#endif
