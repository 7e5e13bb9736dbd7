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
class kernel_channel : public channel {
public:
    kernel_channel(const iface_desc* desc, const char* prefix, const char* index);
    ~kernel_channel() override;
    const gu_stat* send_request(const uc& req, const buf_view& reqData) override;
    const gu_stat* receive_reply(uc_buf& rep, buf_view& repData) override;
    const gu_stat* exchange(const uc& req, const buf_view& reqData, uc_buf& rep,
                            buf_view& repData) override;

private:
    const gu_stat* control(uint32_t code, drv_block& blk, buf_view* pRepData);
    dev_file dev;
};

#endif
