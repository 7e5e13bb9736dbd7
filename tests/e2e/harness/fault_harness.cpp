// gpibtest_faults: the console program's own entry and script on a bench
// with one fault armed, served at the prefix "fault".
//
//   gpibtest_faults <fault> <interface>
//
// The fault's name is taken off the command line; the program entry then
// sees its usual arguments.
#include <cstdio>
#include <cstring>

#include "gpibtest.h"
#include "sim_bench.h"
#include "umigen.h"

namespace {

// Passes every control request to the bench, arming a fault when the
// request it waits for comes by.
struct fault_shim : dev_driver {
    enum act_kind { actBusErr, actCallFail };
    struct rule {
        const char* szName;
        int32_t type;        // request type to wait for
        const char* pbData;  // its data bytes, or null for any
        int iNth;            // which occurrence, from 1
        act_kind act;
        uint32_t code;  // eErr, or the system error code
    };

    sim_bench& bench;
    const rule& r;
    int cSeen = 0;

    fault_shim(sim_bench& b, const rule& rl) : bench(b), r(rl) {}

    uint32_t dev_open() override { return bench.driver().dev_open(); }
    void dev_close() override { bench.driver().dev_close(); }
    uint32_t dev_control(uint32_t code, void* in, uint32_t cbIn, void* out, uint32_t cbOut) override {
        const drv_block* blk = static_cast<const drv_block*>(in);
        if (cbIn >= sizeof(drv_block) && blk->reqRec.base && blk->reqRec.cur - blk->reqRec.base >= 8) {
            const uc* req = reinterpret_cast<const uc*>(blk->reqRec.base);
            std::size_t cb = r.pbData ? std::strlen(r.pbData) : 0;
            bool fData = !r.pbData || (blk->reqData.size() == cb &&
                                       std::memcmp(blk->reqData.base, r.pbData, cb) == 0);
            if (req->eType() == r.type && fData && ++cSeen == r.iNth) {
                if (r.act == actCallFail) return r.code;
                bench.faults().error_for(r.type, r.code, 1);
            }
        }
        return bench.driver().dev_control(code, in, cbIn, out, cbOut);
    }
};

const fault_shim::rule kRules[] = {
    // The selected device clear's command transfer is the script's first.
    {"clear", uc_cmd::kCode, nullptr, 1, fault_shim::actBusErr, 3},
    // The first send's data write.
    {"first-send", uc_cwr::kCode, nullptr, 1, fault_shim::actBusErr, 2},
    // The closing UNL UNT.
    {"final-cmd", uc_cmd::kCode, "?_", 1, fault_shim::actBusErr, 14},
    // The untested wait of the first cycle: its control request fails.
    {"wait-channel", uc_wait::kCode, nullptr, 1, fault_shim::actCallFail, 31},
};

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <fault> <interface>\n", argv[0]);
        return 64;
    }
    const fault_shim::rule* pRule = nullptr;
    for (const fault_shim::rule& r : kRules)
        if (std::strcmp(r.szName, argv[1]) == 0) pRule = &r;
    if (!pRule) {
        std::fprintf(stderr, "%s: no fault %s\n", argv[0], argv[1]);
        return 64;
    }
    sim_bench bench;
    sim_default_bench(bench);
    fault_shim shim(bench, *pRule);
    dev_serving serving("fault\\gco\\0", &shim);
    if (!serving.ok()) return 70;
    argv[1] = argv[0];
    return gpibtest_main(argc - 1, argv + 1);
}
