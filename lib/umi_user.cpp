// Transports: the table, interface-string components, the channel base and
// the kernel transport that hands records to the controller driver.
#include "umi_user.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "prologix.h"
#include "vxi11_transport.h"

namespace {
// Finds the transport that accepts an interface string and, for the kernel transport, carries
// records to the driver as control requests. A lookup yields a connector, the connector opens
// channels, and each channel holds one open device. Failures are kept in the channel's own status,
// which its request methods return and check on entry, so a failed channel issues nothing more.
// The caller owns the connector and the channels opened through it.
const char szModule[] = "umi_user";
constexpr int lineTableFull = 44;

const char szCantOpen[] = "can't open";
const char szIoctlFailed[] = "DeviceIoControl() failed";
}  // namespace

// ---- the table ----------------------------------------------------------

transport* transport_table[4] = {};

// The table is zeroed before any constructor runs, so static objects can register in it. The loop
// stops at 3 to keep the last entry null for transport_lookup; a fourth registration aborts the
// program.
void register_transport(transport* t) {
    for (int i = 0; i < 3; ++i) {
        if (!transport_table[i]) {
            transport_table[i] = t;
            return;
        }
    }
    gu_assert_fail("transport_table has room", szModule, lineTableFull);
}

// For "k:a:b", component 0 is the whole string, 1 is "a:b" and 2 is "b". For "k:", component 1 is
// empty.
const char* component(const char* s, int n) {
    if (n == 0) return s;
    // A colon separates only when something follows it; later colons stay
    // part of the component.
    for (const char* p = s; *p; ++p) {
        if (*p == ':' && p[1] != '\0' && --n == 0) return p + 1;
    }
    return "";
}

connector* transport_lookup(const char* iface) {
    for (transport** pp = transport_table; *pp; ++pp) {
        if (connector* c = (*pp)->create(component(iface, 0), component(iface, 1))) return c;
    }
    return nullptr;
}

// The pointer is stored before the derived part is built, so create() must not be called through
// the table until construction is done.
transport::transport(const char* name) : pName(name) { register_transport(this); }
transport::~transport() = default;
connector::~connector() = default;
channel::~channel() = default;

const gu_stat* channel::exchange(const uc& req, const buf_view& reqData, uc_buf& rep, buf_view& repData) {
    const gu_stat* s = send_request(req, reqData);
    if (s->failed()) return s;
    return receive_reply(rep, repData);
}

// ---- the kernel transport ------------------------------------------------

// The table's rows, in this order: one object of each transport, built
// here so that static initialisation registers them in a fixed order and
// every program that links the library has them all.
namespace {
kernel_transport theKernel;
prologix_transport thePrologix;
vxi11_transport theVxi11;
}  // namespace

bool kernel_failed(gu_stat& st, uint32_t err) {
    st.fail(szIoctlFailed, static_cast<int32_t>(err));
    return false;
}

connector* kernel_transport::create(const char* whole, const char* rest) {
    if (!whole || whole[0] != 'k') return nullptr;
    kernel_connector* c = new (std::nothrow) kernel_connector(rest);
    // The constructor cannot return an error, so a null prefix is its sign that the copy found no
    // memory.
    if (c && !c->prefix()) {
        delete c;
        return nullptr;
    }
    return c;
}

kernel_connector::kernel_connector(const char* prefix) : pszPrefix(nullptr) {
    std::size_t n = std::strlen(prefix);
    pszPrefix = new (std::nothrow) char[n + 1];
    if (pszPrefix) std::memcpy(pszPrefix, prefix, n + 1);
}

kernel_connector::~kernel_connector() { delete[] pszPrefix; }

gu_stat kernel_connector::open_channel(channel*& slot, const iface_desc* desc, int index) {
    // There is room for one digit, so index must be 0 to 9.
    char szIndex[2] = {static_cast<char>('0' + index), '\0'};
    kernel_channel* ch = new (std::nothrow) kernel_channel(desc, pszPrefix, szIndex);
    gu_stat st;
    if (!ch) {
        st.fail(szCantOpen, 0);
        slot = nullptr;
        return st;
    }
    if (!ch->good()) {
        // The status lives inside the channel and must be copied out before the delete.
        st = ch->stat();
        delete ch;
        slot = nullptr;
        return st;
    }
    slot = ch;
    return st;
}

kernel_channel::kernel_channel(const iface_desc* d, const char* prefix, const char* index) : channel(d) {
    char szPath[cDevPathMax + 1];
    // snprintf returns the length the full path needs even when it cuts it, which is how the next
    // test notices a cut.
    int n = std::snprintf(szPath, sizeof szPath, "%s\\%s\\%s", prefix, d->name(), index);
    // A cut path could name another device: refuse it instead.
    if (n < 0 || n > cDevPathMax) {
        fail(szCantOpen, static_cast<int32_t>(dev_err_name_too_long()));
        return;
    }
    if (!dev_open(szPath, dev)) {
        fail(szCantOpen, static_cast<int32_t>(dev_last_error()));
        return;
    }
    // Set only once the device is open. From then on chan_run may bypass the methods below, so a
    // change to how they build a block must be made there too.
    pDirect = &dev;
}

kernel_channel::~kernel_channel() { dev_close(dev); }

const gu_stat* kernel_channel::send_request(const uc& req, const buf_view& reqData) {
    if (!good()) return this;
    drv_block blk;
    blk.reqRec = record_view(req);
    blk.reqData = reqData;
    kernel_control(*this, dev, ioc_send_request, blk, nullptr);
    return this;
}

const gu_stat* kernel_channel::receive_reply(uc_buf& rep, buf_view& repData) {
    if (!good()) return this;
    drv_block blk;
    blk.repRec = record_view(rep);
    blk.repData = repData;
    // The driver moves the position in blk's copy. If it leaves cur 20 bytes past base,
    // repData.size() becomes 20; a position outside the room fails the channel and leaves repData
    // unchanged.
    kernel_control(*this, dev, ioc_receive_reply, blk, &repData);
    return this;
}

// Replaces the base class's two steps with a single control request that carries both records.
const gu_stat* kernel_channel::exchange(const uc& req, const buf_view& reqData, uc_buf& rep,
                                        buf_view& repData) {
    if (!good()) return this;
    drv_block blk;
    blk.reqRec = record_view(req);
    blk.reqData = reqData;
    blk.repRec = record_view(rep);
    blk.repData = repData;
    kernel_control(*this, dev, ioc_exchange, blk, &repData);
    return this;
}
