// A generic message-based instrument: it answers the common queries and
// commands that most message-based instruments share.
#ifndef GU_SIM_GENERIC_H
#define GU_SIM_GENERIC_H

#include <cstddef>
#include <string>
#include <vector>

#include "sim_device.h"

// A message ends with LF or with END; its commands are separated by ';'.
// Known: *IDN? *RST *TST? *STB? *CLS, in any case, and BLOCK? N, which
// answers an IEEE 488.2 definite-length block #<d><N><N bytes>, byte i
// being i & 0xff, for transfer tests. Replies to the queries of
// one message go out together, joined by ';', ended by LF with END.
class sim_generic : public sim_device {
public:
    static constexpr uint8_t stbError = 0x04;   // an unknown command since *CLS
    static constexpr uint8_t stbMessage = 0x10;  // a reply waits to be read
    static constexpr std::size_t cBlockMax = 64u << 20;  // the largest BLOCK? answer
    // The queues are bounded, as a 488.2 instrument's are: a message longer
    // than cInMax is discarded whole, and a reply that would pass cOutMax
    // (one largest block with its header) is not built; either sets stbError.
    static constexpr std::size_t cInMax = 1u << 20;
    static constexpr std::size_t cOutMax = cBlockMax + 64;

    explicit sim_generic(const char* szIdn = "GUSIM,MESSAGE INSTRUMENT,0,1.0");

    void listen(uint8_t b, bool fEnd) override;
    bool talk(uint8_t& b, bool& fEnd) override;
    std::size_t talk_run(uint8_t* out, std::size_t max, bool& fEnd) override;
    void clear() override;
    uint8_t status_byte() const override;

    int resets() const { return cResets; }

private:
    // A reply as text and blocks' data, the data kept as its length alone
    // (byte i of a block is i & 0xff): a 64 MiB answer is neither built nor
    // held, and is said at the speed of a copy.
    class reply_queue {
    public:
        void text(const std::string& s);
        void block(std::size_t n);
        std::size_t size() const { return cSize; }
        bool empty() const { return cSize == 0; }
        std::size_t left() const { return cSize - cSaid; }
        // Up to max of the bytes not yet said, in order.
        std::size_t say(uint8_t* out, std::size_t max);
        void clear();

    private:
        struct piece {
            std::string text;        // said first,
            std::size_t cBlock = 0;  // then this many data bytes of a block
        };
        std::vector<piece> aPiece;
        std::size_t cSize = 0;
        std::size_t cSaid = 0;
        std::size_t iPiece = 0;  // where saying is: a piece, and a byte in it
        std::size_t iAt = 0;
    };

    void execute(const std::string& msg);

    std::string sIdn;
    std::string sIn;
    bool fInOverflow = false;  // the message so far passed cInMax: it is being discarded
    reply_queue out;
    bool fError = false;
    int cResets = 0;
};

#endif
