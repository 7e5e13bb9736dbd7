// The bench: owns the instruments, puts them on the bus, and serves the
// driver at a device prefix.
#include "sim_bench.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {
// The benches being served, for served_at; benches serve from static
// constructors and from several threads' owners, hence the lock. Never
// destroyed: a static bench may withdraw after every other static is gone.
std::mutex& served_lock() {
    // Built on the first call, so it is ready even for a bench constructed before this file's own
    // statics, and the language makes that first call thread-safe.
    static std::mutex* m = new std::mutex;
    return *m;
}
std::vector<sim_bench*>& served_list() {
    static std::vector<sim_bench*>* v = new std::vector<sim_bench*>;
    return *v;
}
}  // namespace

sim_bench::sim_bench(uint32_t fLinec) : busSim(fLinec), drv(busSim) {}

sim_bench::~sim_bench() {
    // withdraw does nothing on a bench that is not served, so an earlier explicit call does no
    // harm.
    withdraw();
    // vcd is declared last and so destroyed first; the bus must drop its pointer while the
    // recorder still exists.
    busSim.set_vcd(nullptr);
}

sim_dmm& sim_bench::add_dmm(const sim_addr& a, uint64_t seed) {
    sim_dmm* p = new sim_dmm(seed);
    // apDev owns the instrument and the bus keeps a plain pointer. The object stays put when the
    // vector grows, so the returned reference holds for the bench's life.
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

// Not entered in apDev, so the bench never deletes it.
void sim_bench::add(sim_device& dev, const sim_addr& a) { busSim.attach(&dev, a); }

bool sim_bench::serve(const char* prefix) {
    if (fServing) return false;
    char sz[cDevPathMax + 1];
    const int n = std::snprintf(sz, sizeof sz, "%s\\gco\\0", prefix);
    // n is the length the full path needs, so a cut-off path is refused before dev_serve sees it.
    // "sim" gives sim\gco\0, 9 characters.
    if (n < 0 || n > cDevPathMax || !dev_serve(sz, &drv)) return false;
    std::snprintf(szPath, sizeof szPath, "%s", sz);
    fServing = true;
    {
        std::lock_guard<std::mutex> g(served_lock());
        served_list().push_back(this);
    }
    const char* env = std::getenv(szVcdEnv);
    // A trace already started with record_vcd wins over the environment.
    if (env && *env && !vcd.recording()) {
        vcd.open_at_first_use(env);
        busSim.set_vcd(&vcd);
    }
    return true;
}

bool sim_bench::record_vcd(const char* path, std::string& err) {
    // The bus lets go of the recorder before it is reopened; if opening fails, the bus stays
    // without one.
    busSim.set_vcd(nullptr);
    if (!vcd.open(path, err)) return false;
    busSim.set_vcd(&vcd);
    return true;
}

void sim_bench::stop_vcd() {
    busSim.set_vcd(nullptr);
    vcd.close();
}

sim_bench* sim_bench::served_at(const char* prefix) {
    char sz[cDevPathMax + 1];
    const int n = std::snprintf(sz, sizeof sz, "%s\\gco\\0", prefix);
    if (n < 0 || n > cDevPathMax) return nullptr;
    // The lock covers the search only; the returned pointer does not keep the bench alive.
    std::lock_guard<std::mutex> g(served_lock());
    for (sim_bench* b : served_list())
        if (!std::strcmp(b->szPath, sz)) return b;
    return nullptr;
}

sim_filedev* sim_bench::file_device(const std::string& resource) const {
    // The first match wins, and the instrument still belongs to the bench.
    for (const auto& d : aFileDev)
        if (d.first == resource) return d.second;
    return nullptr;
}

void sim_bench::withdraw() {
    if (!fServing) return;
    dev_withdraw(szPath);
    fServing = false;
    std::lock_guard<std::mutex> g(served_lock());
    auto& v = served_list();
    // serve refuses a bench already served, so this is listed at most once and the element skipped
    // after an erase cannot be another match.
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] == this) v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
}

// Only adds the instrument; serving the bench is a separate call.
sim_dmm& sim_default_bench(sim_bench& b) { return b.add_dmm(iDefaultDmmAddr); }

void sim_lab_bench(sim_bench& b) {
    b.add_dmm(iDefaultDmmAddr);
    b.add_generic(iLabGenericAddr);
    b.add_loopback(iLabLoopbackAddr);
    b.add_silent(iLabSilentAddr);
}
