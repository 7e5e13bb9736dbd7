// Transports: the table, the interface string, the abstract transport,
// connector and channel, and the kernel transport to the controller driver.
#ifndef GU_UMI_USER_H
#define GU_UMI_USER_H

#include <cstddef>
#include <cstdint>

#include "dev/dev.h"
#include "gu_stat.h"
#include "umi.h"

// The most data bytes that one request or one reply carries.
constexpr int cChunkMax = 512;

// A byte range beside a message: data is base..cur, room is base..limit.
struct buf_view {
    uint8_t* limit = nullptr;
    uint8_t* cur = nullptr;
    uint8_t* base = nullptr;

    buf_view() = default;
    buf_view(void* p, std::size_t n)
        : limit(static_cast<uint8_t*>(p) + n), cur(limit), base(static_cast<uint8_t*>(p)) {}
    buf_view(const void* p, std::size_t n) : buf_view(const_cast<void*>(p), n) {}

    std::size_t size() const { return static_cast<std::size_t>(cur - base); }
    std::size_t capacity() const { return static_cast<std::size_t>(limit - base); }
};
static_assert(sizeof(buf_view) == 3 * sizeof(void*), "three pointers");

// A view over 512 bytes of its own; it points into itself, so it is not copied.
struct buf_view_own : buf_view {
    uint8_t store[cChunkMax];
    buf_view_own() : buf_view(store, sizeof store) {}
    buf_view_own(const buf_view_own&) = delete;
    buf_view_own& operator=(const buf_view_own&) = delete;
};

// The controller's connection to one interface of the driver. Its status
// records the first failure and is never reset.
class channel : public gu_stat {
public:
    explicit channel(const iface_desc* desc) : pDesc(desc) {}
    virtual const gu_stat* send_request(const uc& req, const buf_view& reqData) = 0;
    virtual const gu_stat* receive_reply(uc_buf& rep, buf_view& repData) = 0;
    // send_request, then receive_reply unless the send failed.
    virtual const gu_stat* exchange(const uc& req, const buf_view& reqData, uc_buf& rep,
                                    buf_view& repData);
    virtual bool is_usable() const { return true; }
    virtual ~channel();

    int chunk_max() const { return cChunkMax; }
    const iface_desc* desc() const { return pDesc; }
    // The device of a channel that issues each request as one control
    // request with the block of the kernel transport and nothing else
    // around it, or null. The controller's chan_run then issues them itself.
    dev_file* direct_device() const { return pDirect; }

protected:
    dev_file* pDirect = nullptr;

private:
    const iface_desc* pDesc;
};

// Made by a transport for one accepted interface string; opens channels.
class connector {
public:
    // On success the slot owns a new channel and the status is good; on
    // failure the slot is null and the status is the channel's failure.
    virtual gu_stat open_channel(channel*& slot, const iface_desc* desc, int index) = 0;
    virtual ~connector();
};

// One kind of transport, a static object that registers itself.
class transport {
public:
    explicit transport(const char* name);
    // A connector for the string (whole is component 0, rest component 1),
    // owned by the caller, or null when the string is not this transport's.
    virtual connector* create(const char* whole, const char* rest) = 0;
    virtual ~transport();
    const char* name() const { return pName; }

private:
    const char* pName;
};

// Up to 3 transports in registration order, then a null that ends the list.
extern transport* transport_table[4];
void register_transport(transport* t);
// The first transport's connector for the string, or null.
connector* transport_lookup(const char* iface);
// Component n of an interface string; points into s or at "".
const char* component(const char* s, int n);

// The driver request block: request record, request data, reply record and
// reply data, each a view of three pointers into the caller's memory.
struct drv_block {
    buf_view reqRec;
    buf_view reqData;
    buf_view repRec;
    buf_view repData;
};
static_assert(sizeof(void*) != 4 || sizeof(drv_block) == 48, "48-byte block on 32-bit builds");
static_assert(sizeof(void*) != 4 || sizeof(buf_view) == 12, "12-byte view on 32-bit builds");
static_assert(sizeof(void*) != 8 || sizeof(drv_block) == 96, "96-byte block on 64-bit builds");

// Control codes: device type 0x22, any access, method neither.
constexpr uint32_t ioc_send_request = 0x222007;
constexpr uint32_t ioc_receive_reply = 0x22200B;
constexpr uint32_t ioc_exchange = 0x22200F;

// The view of a record: its _size bytes.
inline buf_view record_view(const uc& r) { return buf_view(&r, r._size); }

// A failed control request of the kernel transport: st fails with
// "DeviceIoControl() failed" and err. Returns false.
bool kernel_failed(gu_stat& st, uint32_t err);

// Issues blk on dev with code, as the kernel channel does every request.
// For a reply, the data position that the driver left is taken relative to
// the caller's view and must lie inside its room: a position outside it
// would make later reads run past the buffer. A failure goes to st.
inline bool kernel_control(gu_stat& st, dev_file& dev, uint32_t code, drv_block& blk, buf_view* pRepData);

// The same, given the error code that a served driver returned.
inline bool kernel_answer(gu_stat& st, uint32_t err, drv_block& blk, buf_view* pRepData) {
    if (err != 0) {
        dev_note_error(err);
        return kernel_failed(st, err);
    }
    if (pRepData) {
        const uintptr_t b = reinterpret_cast<uintptr_t>(blk.repData.base);
        const uintptr_t c = reinterpret_cast<uintptr_t>(blk.repData.cur);
        if (c < b || c - b > pRepData->capacity()) return kernel_failed(st, dev_err_invalid_data());
        pRepData->cur = pRepData->base + (c - b);
    }
    return true;
}

inline bool kernel_control(gu_stat& st, dev_file& dev, uint32_t code, drv_block& blk, buf_view* pRepData) {
    if (!dev_control(dev, code, &blk, sizeof blk, &blk, sizeof blk)) return kernel_failed(st, dev_last_error());
    if (pRepData) {
        const uintptr_t b = reinterpret_cast<uintptr_t>(blk.repData.base);
        const uintptr_t c = reinterpret_cast<uintptr_t>(blk.repData.cur);
        if (c < b || c - b > pRepData->capacity()) return kernel_failed(st, dev_err_invalid_data());
        pRepData->cur = pRepData->base + (c - b);
    }
    return true;
}

// The requests of one controller operation on one channel. A channel with
// a direct device gets each as the control request it would issue itself,
// built and issued here, in line; any other channel, or one that has
// failed, gets each through its interface. Each call returns true when the
// request went through (and a reply arrived), false when the channel's
// status shows its failure.
class chan_run {
public:
    explicit chan_run(channel& c)
        : ch(c), pDev(c.good() ? c.direct_device() : nullptr), pDrv(pDev ? pDev->pDrv : nullptr) {}
    chan_run(const chan_run&) = delete;
    chan_run& operator=(const chan_run&) = delete;

    bool send(const uc& req, const buf_view& data) { return send(req, record_view(req), data); }
    // The same, with the record's view made once for the many chunks of a
    // transfer: the record does not change size between them.
    bool send(const uc& req, const buf_view& reqView, const buf_view& data) {
        if (!pDev) return !ch.send_request(req, data)->failed();
        drv_block blk{reqView, data, buf_view(), buf_view()};
        return issue(ioc_send_request, blk, nullptr);
    }
    bool receive(uc_buf& rep, buf_view& data) {
        if (!pDev) return !ch.receive_reply(rep, data)->failed();
        drv_block blk{buf_view(), buf_view(), record_view(rep), data};
        return issue(ioc_receive_reply, blk, &data);
    }
    // A request and its reply, no data either way.
    bool exchange(const uc& req, uc_buf& rep) {
        buf_view reqData;
        buf_view repData;
        if (!pDev) return !ch.exchange(req, reqData, rep, repData)->failed();
        drv_block blk{record_view(req), reqData, record_view(rep), repData};
        return issue(ioc_exchange, blk, &repData);
    }

private:
    // The block lives for one request, as the channel's own would. After a
    // failure the channel's interface answers, with its status.
    bool issue(uint32_t code, drv_block& blk, buf_view* pRepData) {
        // A served driver is called straight; the device layer would do
        // the same, after looking at the device again for every request.
        const bool fOk = pDrv ? kernel_answer(ch, pDrv->dev_control(code, &blk, sizeof blk, &blk, sizeof blk), blk,
                                              pRepData)
                              : kernel_control(ch, *pDev, code, blk, pRepData);
        if (fOk) return true;
        pDev = nullptr;
        pDrv = nullptr;
        return false;
    }

    channel& ch;
    dev_file* pDev;
    dev_driver* pDrv;
};

// The kernel transport: accepts strings that begin with 'k'; the rest after
// the first colon is the device path prefix.
class kernel_transport : public transport {
public:
    kernel_transport() : transport("kernel") {}
    connector* create(const char* whole, const char* rest) override;
};

class kernel_connector : public connector {
public:
    explicit kernel_connector(const char* prefix);
    ~kernel_connector() override;
    gu_stat open_channel(channel*& slot, const iface_desc* desc, int index) override;
    const char* prefix() const { return pszPrefix; }

private:
    char* pszPrefix;
};

// Opens prefix\name\index and issues the three control requests on it.
class kernel_channel final : public channel {
public:
    kernel_channel(const iface_desc* desc, const char* prefix, const char* index);
    ~kernel_channel() override;
    const gu_stat* send_request(const uc& req, const buf_view& reqData) override;
    const gu_stat* receive_reply(uc_buf& rep, buf_view& repData) override;
    const gu_stat* exchange(const uc& req, const buf_view& reqData, uc_buf& rep,
                            buf_view& repData) override;

private:
    dev_file dev;
};

#endif
