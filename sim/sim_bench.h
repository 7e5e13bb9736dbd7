// A bench: the simulated bus with its instruments, served in the device
// namespace as a controller driver, with its recording and fault knobs.
#ifndef GU_SIM_BENCH_H
#define GU_SIM_BENCH_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dev/dev.h"
#include "sim_bus.h"
#include "sim_codes.h"
#include "sim_device.h"
#include "sim_dmm.h"
#include "sim_driver.h"
#include "sim_filedev.h"
#include "sim_generic.h"
#include "sim_loopback.h"
#include "sim_silent.h"
#include "sim_vcd.h"

// The prefix the default bench is served at (the interface string k:sim).
constexpr const char* szDefaultPrefix = "sim";
// Where the default bench's multimeter listens and talks.
constexpr int32_t iDefaultDmmAddr = 9;
// The prefix of the lab bench (k:lab) and where its instruments sit.
constexpr const char* szLabPrefix = "lab";
constexpr int32_t iLabGenericAddr = 12;
constexpr int32_t iLabLoopbackAddr = 13;
constexpr int32_t iLabSilentAddr = 5;

// Build, add instruments, serve, run a controller on prefix\gco\0, read the
// log. A bench must outlive every channel opened on it.
class sim_bench {
public:
    // fLinec: the lines the interface can sense (lnAll; 0 for none).
    explicit sim_bench(uint32_t fLinec = lnAll);
    ~sim_bench();
    sim_bench(const sim_bench&) = delete;
    sim_bench& operator=(const sim_bench&) = delete;

    // Instruments the bench owns, put on the bus at a.
    sim_dmm& add_dmm(const sim_addr& a, uint64_t seed = 1);
    sim_generic& add_generic(const sim_addr& a, const char* szIdn = "GUSIM,MESSAGE INSTRUMENT,0,1.0");
    sim_silent& add_silent(const sim_addr& a);
    sim_loopback& add_loopback(const sim_addr& a);
    // A device of the caller's, who keeps it alive as long as the bench.
    void add(sim_device& dev, const sim_addr& a);

    // Puts the instruments of an instrument file on the bus (the format and
    // its "gpib" section: docs/simulator.md). On any error nothing is added
    // and err reads "file:line:column: key: why"; notices (skipped
    // resources and the like) go to pNotice when given. Always false, with
    // the reason, in a build without the file loader (files_supported()).
    bool load_file(const char* path, std::string& err, std::vector<std::string>* pNotice = nullptr);
    // load_file, then serve(prefix); on a failure to serve nothing is added.
    bool serve_file(const char* path, const char* prefix, std::string& err,
                    std::vector<std::string>* pNotice = nullptr);
    static bool files_supported();
    // The instrument a loaded file's resource became, by the resource name
    // as the file gives it; null when there is none.
    sim_filedev* file_device(const std::string& resource) const;

    // Records the bus as a VCD file (sim_vcd.h) until stop_vcd or the
    // bench's end; false with the reason when path cannot be written.
    bool record_vcd(const char* path, std::string& err);
    void stop_vcd();
    bool recording_vcd() const { return vcd.recording(); }

    // Serves prefix\gco\0; false when the path is taken or too long, or
    // the bench is already served. With GPIB_SIM_VCD=FILE in the
    // environment and no trace of its own, the bench records into FILE
    // from its first use, unless another bench of the process has.
    bool serve(const char* prefix);
    void withdraw();
    bool serving() const { return fServing; }
    const char* path() const { return szPath; }
    // The bench served at prefix (the text after k: of an interface
    // string), or null.
    static sim_bench* served_at(const char* prefix);

    sim_bus& bus() { return busSim; }
    sim_driver& driver() { return drv; }
    sim_faults& faults() { return drv.faults; }
    sim_log& log() { return drv.log; }
    sim_time now() const { return busSim.now(); }

private:
    sim_bus busSim;
    sim_driver drv;
    std::vector<std::unique_ptr<sim_device>> apDev;
    std::vector<std::pair<std::string, sim_filedev*>> aFileDev;
    char szPath[cDevPathMax + 1] = {};
    bool fServing = false;
    sim_vcd vcd;
};

// Fills a bench with the default set: the multimeter at address 9.
sim_dmm& sim_default_bench(sim_bench& b);
// Fills a bench with the lab set: the multimeter at 9, the generic
// instrument at 12, the loopback instrument at 13 and the silent device at 5.
void sim_lab_bench(sim_bench& b);

#endif
