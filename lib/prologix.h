// The Prologix transport: interface strings prologix:tcp://HOST[:PORT] and
// prologix:PATH[?baud=N], and the adapter driver that carries out the
// controller's request blocks with the adapter's `++` commands.
#ifndef GU_PROLOGIX_H
#define GU_PROLOGIX_H

#include <cstdint>

#include "dev/dev.h"
#include "dev/stream.h"
#include "prologix_proto.h"
#include "umi_user.h"
#include "umigen.h"

// Takes the three control requests with their block, as the kernel
// driver does, and answers them from the adapter. Everything it needs is
// inside the object: the data paths allocate nothing. A stream that fails
// or an adapter that breaks the protocol fails this and every later
// request with the system's code.
class prologix_driver : public dev_driver {
public:
    static constexpr uint16_t kTcpPort = 1234;

    prologix_driver() = default;
    ~prologix_driver() override;
    prologix_driver(const prologix_driver&) = delete;
    prologix_driver& operator=(const prologix_driver&) = delete;

    // Opens target (tcp://HOST[:PORT] or PATH[?baud=N]), sets the adapter
    // up and checks what `++ver` says; false with the system's code in err.
    bool open(const char* target, uint32_t& err);
    uint32_t dev_control(uint32_t code, void* in, uint32_t cbIn, void* out, uint32_t cbOut) override;

    bool ar488() const { return model.ar488(); }
    // The adapter's `++ver` line, without its line end.
    const char* version() const { return szVer; }

private:
    enum owed : uint8_t { owedNone, owedReply, owedWrite, owedRead };
    static constexpr std::size_t cRxMax = 8192;
    static constexpr std::size_t cHoldMax = 4096;
    static constexpr std::size_t cVerMax = 128;

    uint32_t control(uint32_t code, drv_block& blk);
    uint32_t take_request(const drv_block& blk);
    uint32_t give_reply(drv_block& blk);
    void run_single(const uint8_t* rec, int32_t type);
    void run_chunk(const uint8_t* rec, int32_t type, const uint8_t* data, std::size_t n);
    uc_crd_rep read_into(uint8_t* window, std::size_t room, std::size_t& n);
    bool read_start();
    bool read_poll(uint8_t& stb, bool& fAnswered);
    bool find_sentinel();
    void drop_open_read();
    uint32_t wait_srq(const time_val& ti, bool& fSrq);
    template <class T>
    void owe(const T& rep);

    // The stream: each failure breaks the driver for good.
    bool broke(uint32_t err);
    bool send_text(const char* p, std::size_t n);
    bool send_text(const pl_text& t) { return t.size() == 0 || send_text(t.data(), static_cast<std::size_t>(t.size())); }
    bool send_line(const uint8_t* p, std::size_t n, bool fEoi);
    bool flush_input();
    bool fill(uint64_t until);
    bool read_line(char* out, std::size_t room, uint64_t until);
    bool ask_line(const char* cmd, char* out, std::size_t room);
    void consume(std::size_t n);
    void set_read_tmo(uint32_t ms, pl_text& t);

    byte_stream stream;
    pl_model model;
    uint32_t errBroken = 0;
    char szVer[cVerMax] = {};
    uint8_t abSentinel[cVerMax + 2] = {};
    std::size_t cSentinel = 0;
    bool fEoiOn = true;
    uint32_t msReadTmo = 0;

    uint8_t abRx[cRxMax] = {};
    std::size_t cRx = 0;

    owed eOwed = owedNone;
    uint8_t abRep[uc_buf::kSize] = {};
    uint32_t cbRep = 0;
    int32_t eTypeOwed = 0;

    // The open write transfer, its bytes held until they make a line.
    uint32_t iTransWrite = 0;
    bool fWriteDone = false;
    uint32_t eErrWrite = 0;
    uint32_t cTransWrite = 0;
    uint32_t msWrite = 0;
    uint8_t abHold[cHoldMax] = {};
    std::size_t cHold = 0;
    uint8_t abEsc[2 * cHoldMax + 1] = {};

    // The open read.
    uc_crd crdReq;
    uint32_t eErrRead = 0;
    uint32_t cRead = 0;
    uint64_t tReadEnd = 0;
    bool fStarted = false;
    bool fPoll = false;
    bool fSentinel = false;  // the segment's end is in abRx: cRx bytes are data
    bool fEnded = false;     // and the read ended with it (END or the character)
    bool fEoiSeen = false;
};

// The transport's row in the table: strings that begin with "prologix:".
class prologix_transport : public transport {
public:
    prologix_transport() : transport("prologix") {}
    connector* create(const char* whole, const char* rest) override;
};

class prologix_connector : public connector {
public:
    explicit prologix_connector(const char* target);
    ~prologix_connector() override;
    gu_stat open_channel(channel*& slot, const iface_desc* desc, int index) override;
    const char* target() const { return pszTarget; }

private:
    char* pszTarget;
};

// The channel of a controller on an adapter: the kernel channel's three
// requests, issued to its own driver object.
class prologix_channel final : public channel {
public:
    prologix_channel(const iface_desc* desc, const char* target);
    ~prologix_channel() override;
    const gu_stat* send_request(const uc& req, const buf_view& reqData) override;
    const gu_stat* receive_reply(uc_buf& rep, buf_view& repData) override;
    const gu_stat* exchange(const uc& req, const buf_view& reqData, uc_buf& rep, buf_view& repData) override;
    prologix_driver* driver() const { return pDrv; }

private:
    prologix_driver* pDrv = nullptr;
    dev_file dev;
};

#endif
