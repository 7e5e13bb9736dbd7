// VXI-11 messages: program numbers, procedures, error codes, and each
// call's arguments and results with their XDR codec (for both sides).
#ifndef GW_VXI11_H
#define GW_VXI11_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "xdr.h"

constexpr uint32_t progCore = 0x0607AF;
constexpr uint32_t progAbort = 0x0607B0;
constexpr uint32_t progIntr = 0x0607B1;
constexpr uint32_t versVxi11 = 1;

enum vxi_proc : uint32_t {
#define VXI_PROC(program, number, name) proc_##name = number,
#include "vxi11_procs.def"
};
// The procedure's name, or nullptr when the program has no such procedure.
const char* vxi_proc_name(uint32_t prog, uint32_t proc);

// These numbers travel unchanged in the error field of the responses, so the gaps between them
// have to stay.
enum vxi_err : int32_t {
    vxeNone = 0,
    vxeSyntax = 1,
    vxeNotAccessible = 3,
    vxeBadLink = 4,
    vxeParameter = 5,
    vxeNoChannel = 6,
    vxeUnsupported = 8,
    vxeNoResources = 9,
    vxeLocked = 11,
    vxeNoLock = 12,
    vxeTimeout = 15,
    vxeIo = 17,
    vxeBadAddress = 21,
    vxeAbort = 23,
    vxeChannelExists = 29,
};

// Flags and reasons.
constexpr uint32_t flagWaitLock = 0x01;
// Flags are single bits and are combined with or: END together with a termination character is
// 0x88.
constexpr uint32_t flagEnd = 0x08;
constexpr uint32_t flagTermChar = 0x80;
// Reasons are bits too, and one read can report several: 0x05 means that the count was reached and
// END was seen.
constexpr int32_t reasonCount = 0x01;
constexpr int32_t reasonTermChar = 0x02;
constexpr int32_t reasonEnd = 0x04;

// GPIB gateway commands of device_docmd.
constexpr int32_t cmdSendCommand = 0x020000;
constexpr int32_t cmdBusStatus = 0x020001;
constexpr int32_t cmdAtnControl = 0x020002;
constexpr int32_t cmdRenControl = 0x020003;
constexpr int32_t cmdPassControl = 0x020004;
constexpr int32_t cmdBusAddress = 0x02000A;
constexpr int32_t cmdIfcControl = 0x020010;

// Bounds of variable items.
constexpr std::size_t cDeviceNameMax = 256;
constexpr std::size_t cSrqHandleMax = 40;
constexpr std::size_t cOpaqueMax = 0x7FFFFFFF;  // data: the record limit bounds it

// Each message lists its fields once, in XDR order, for both directions.
#define GW_FIELDS template <class X> void fields(X& x)

// The byte_view members here and below own nothing. When encoding they refer to the caller's
// bytes, when decoding to the received record, and that storage must outlive them.
struct create_link_parms {
    int32_t clientId = 0;
    bool lockDevice = false;
    uint32_t lock_timeout = 0;
    byte_view device;
    GW_FIELDS { x.i32(clientId).boolean(lockDevice).u32(lock_timeout).opaque(device, cDeviceNameMax); }
};
struct create_link_resp {
    int32_t error = 0;
    int32_t lid = 0;
    uint32_t abortPort = 0;
    uint32_t maxRecvSize = 0;
    GW_FIELDS { x.i32(error).i32(lid).u32(abortPort).u32(maxRecvSize); }
};
// The order in fields is the wire order. Here io_timeout comes before lock_timeout, as in the read
// and docmd calls.
struct device_write_parms {
    int32_t lid = 0;
    uint32_t io_timeout = 0;
    uint32_t lock_timeout = 0;
    uint32_t flags = 0;
    byte_view data;
    GW_FIELDS { x.i32(lid).u32(io_timeout).u32(lock_timeout).u32(flags).opaque(data, cOpaqueMax); }
};
struct device_write_resp {
    int32_t error = 0;
    uint32_t size = 0;
    GW_FIELDS { x.i32(error).u32(size); }
};
struct device_read_parms {
    int32_t lid = 0;
    uint32_t requestSize = 0;
    uint32_t io_timeout = 0;
    uint32_t lock_timeout = 0;
    uint32_t flags = 0;
    // A whole XDR word carries the single character, so the sender must widen it without sign
    // extension.
    uint32_t termChar = 0;
    GW_FIELDS { x.i32(lid).u32(requestSize).u32(io_timeout).u32(lock_timeout).u32(flags).u32(termChar); }
};
struct device_read_resp {
    int32_t error = 0;
    int32_t reason = 0;
    byte_view data;
    GW_FIELDS { x.i32(error).i32(reason).opaque(data, cOpaqueMax); }
};
// The lock timeout comes first here, the reverse of the read, write and docmd calls. Both are
// plain uint32_t, so swapping them compiles without complaint, and the client fills this struct by
// position.
struct device_generic_parms {
    int32_t lid = 0;
    uint32_t flags = 0;
    uint32_t lock_timeout = 0;
    uint32_t io_timeout = 0;
    GW_FIELDS { x.i32(lid).u32(flags).u32(lock_timeout).u32(io_timeout); }
};
struct device_readstb_resp {
    int32_t error = 0;
    // The status byte travels in a full word; the client keeps the low eight bits.
    uint32_t stb = 0;
    GW_FIELDS { x.i32(error).u32(stb); }
};
struct device_error {
    int32_t error = 0;
    GW_FIELDS { x.i32(error); }
};
struct device_lock_parms {
    int32_t lid = 0;
    uint32_t flags = 0;
    uint32_t lock_timeout = 0;
    GW_FIELDS { x.i32(lid).u32(flags).u32(lock_timeout); }
};
struct device_link {
    int32_t lid = 0;
    GW_FIELDS { x.i32(lid); }
};
struct device_enable_srq_parms {
    int32_t lid = 0;
    bool enable = false;
    byte_view handle;
    GW_FIELDS { x.i32(lid).boolean(enable).opaque(handle, cSrqHandleMax); }
};
// data_in is opaque, so the codec moves its bytes as they are. network_order and datasize only
// tell the receiver how to interpret them, and the length of data_in is encoded separately from
// datasize.
struct device_docmd_parms {
    int32_t lid = 0;
    uint32_t flags = 0;
    uint32_t io_timeout = 0;
    uint32_t lock_timeout = 0;
    int32_t cmd = 0;
    bool network_order = false;
    int32_t datasize = 0;
    byte_view data_in;
    GW_FIELDS {
        x.i32(lid).u32(flags).u32(io_timeout).u32(lock_timeout).i32(cmd).boolean(network_order).i32(datasize)
            .opaque(data_in, cOpaqueMax);
    }
};
struct device_docmd_resp {
    int32_t error = 0;
    byte_view data_out;
    GW_FIELDS { x.i32(error).opaque(data_out, cOpaqueMax); }
};
struct device_remote_func {
    // The IPv4 address as one number, in the form that local_v4 of the client returns.
    uint32_t hostAddr = 0;
    uint32_t hostPort = 0;
    uint32_t progNum = 0;
    uint32_t progVers = 0;
    uint32_t progFamily = 0;  // 0 TCP, 1 UDP
    GW_FIELDS { x.u32(hostAddr).u32(hostPort).u32(progNum).u32(progVers).u32(progFamily); }
};
// The handle has the same bound as in device_enable_srq_parms, so a handle accepted there also
// fits in the service request call.
struct device_srq_parms {
    byte_view handle;
    GW_FIELDS { x.opaque(handle, cSrqHandleMax); }
};
// Encodes to nothing, which lets calls without arguments go through the same templates as the
// others. The cast only keeps the unused parameter quiet.
struct no_args {
    GW_FIELDS { (void)x; }
};
#undef GW_FIELDS

#endif
