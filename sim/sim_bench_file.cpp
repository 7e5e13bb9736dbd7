// The bench's instrument files: load a file's definitions and put one
// instrument per resource on the bus, all or nothing.
#include "sim_bench.h"

bool sim_bench::files_supported() { return true; }

bool sim_bench::load_file(const char* path, std::string& err, std::vector<std::string>* pNotice) {
    sf_bench def;
    if (!sf_load_file(path, def, err)) return false;
    // Every address must be free on this bus before anything goes on it.
    for (const sf_resource& r : def.aRes) {
        bool fTaken = busSim.node(r.addr) != nullptr || (r.addr.fSa && busSim.node(sim_addr(r.addr.iPa)));
        for (int32_t sa = 0; sa <= iAddrMax && !r.addr.fSa; ++sa)
            fTaken = fTaken || busSim.node(sim_addr(r.addr.iPa, sa)) != nullptr;
        if (fTaken) {
            err = std::string(path) + ": " + r.sName + ": the address is taken on this bench";
            return false;
        }
    }
    for (const sf_resource& r : def.aRes) {
        sim_filedev* p = new sim_filedev(r);
        apDev.emplace_back(p);
        busSim.attach(p, r.addr);
        aFileDev.emplace_back(r.sName, p);
    }
    if (pNotice) pNotice->insert(pNotice->end(), def.aNotice.begin(), def.aNotice.end());
    return true;
}
