// The bench: owns the instruments, puts them on the bus, and serves the
// driver at a device prefix.
#include "sim_bench.h"

#include <cstdio>

sim_bench::sim_bench(uint32_t fLinec) : busSim(fLinec), drv(busSim) {}

sim_bench::~sim_bench() { withdraw(); }

sim_dmm& sim_bench::add_dmm(const sim_addr& a, uint64_t seed) {
    sim_dmm* p = new sim_dmm(seed);
    apDev.emplace_back(p);
    busSim.attach(p, a);
    return *p;
}

sim_generic& sim_bench::add_generic(const sim_addr& a, const char* szIdn) {
    sim_generic* p = new sim_generic(szIdn);
    apDev.emplace_back(p);
    busSim.attach(p, a);
    return *p;
}

sim_silent& sim_bench::add_silent(const sim_addr& a) {
    sim_silent* p = new sim_silent;
    apDev.emplace_back(p);
    busSim.attach(p, a);
    return *p;
}

sim_loopback& sim_bench::add_loopback(const sim_addr& a) {
    sim_loopback* p = new sim_loopback;
    apDev.emplace_back(p);
    busSim.attach(p, a);
    return *p;
}

void sim_bench::add(sim_device& dev, const sim_addr& a) { busSim.attach(&dev, a); }

bool sim_bench::serve(const char* prefix) {
    if (fServing) return false;
    char sz[cDevPathMax + 1];
    const int n = std::snprintf(sz, sizeof sz, "%s\\gco\\0", prefix);
    if (n < 0 || n > cDevPathMax || !dev_serve(sz, &drv)) return false;
    std::snprintf(szPath, sizeof szPath, "%s", sz);
    fServing = true;
    return true;
}

sim_filedev* sim_bench::file_device(const std::string& resource) const {
    for (const auto& d : aFileDev)
        if (d.first == resource) return d.second;
    return nullptr;
}

void sim_bench::withdraw() {
    if (!fServing) return;
    dev_withdraw(szPath);
    fServing = false;
}

sim_dmm& sim_default_bench(sim_bench& b) { return b.add_dmm(iDefaultDmmAddr); }

void sim_lab_bench(sim_bench& b) {
    b.add_dmm(iDefaultDmmAddr);
    b.add_generic(iLabGenericAddr);
    b.add_loopback(iLabLoopbackAddr);
    b.add_silent(iLabSilentAddr);
}
