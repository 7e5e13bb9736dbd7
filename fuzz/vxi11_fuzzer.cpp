// libFuzzer target: what the vxi11 transport reads from outside, the
// interface string and a gateway's reply records as its client takes them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rpc.h"
#include "vxi11.h"
#include "vxi11_transport.h"
#include "xdr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string s(reinterpret_cast<const char*>(data), size);
    vxi11_target t;
    if (vxi11_parse(s.c_str(), t)) {
        // What parsed fits its fields and names an interface link.
        if (std::strlen(t.szHost) == 0 || std::strncmp(t.szLink, "gpib", 4) != 0 || t.portmap == 0)
            __builtin_trap();
    }
    // The stream as records, each as a reply, its results as every result
    // the transport decodes; bounded as the client bounds them.
    record_reader rr(1 << 16);
    std::size_t used = 0;
    while (used < size) {
        used += rr.feed(data + used, size - used);
        if (rr.status() != record_reader::state::ready) break;
        const std::vector<uint8_t>& rec = rr.record();
        rpc_reply rep;
        if (decode_reply(rec.data(), rec.size(), rep)) {
            if (rep.results.p && (rep.results.p < rec.data() || rep.results.p + rep.results.n > rec.data() + rec.size()))
                __builtin_trap();
            device_read_resp rd;
            if (xdr_decode(rep.results, rd) && rd.data.p + rd.data.n > rec.data() + rec.size()) __builtin_trap();
            device_docmd_resp dc;
            xdr_decode(rep.results, dc);
            device_write_resp wr;
            xdr_decode(rep.results, wr);
            create_link_resp cl;
            xdr_decode(rep.results, cl);
        }
        rr.reset();
    }
    return 0;
}
