// The bus trace as a VCD file: the header, the line changes and the
// handshake of every byte.
#include "sim_vcd.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "sim_codes.h"

namespace {
// The signals in the file's order, each with its one-character code.
struct vcd_signal {
    char id;
    const char* name;
};
constexpr vcd_signal aSignals[] = {
    {'!', "DIO1"}, {'"', "DIO2"}, {'#', "DIO3"}, {'$', "DIO4"}, {'%', "DIO5"}, {'&', "DIO6"},
    {'\'', "DIO7"}, {'(', "DIO8"}, {')', "EOI"}, {'*', "DAV"}, {'+', "NRFD"}, {',', "NDAC"},
    {'-', "IFC"}, {'.', "SRQ"}, {'/', "ATN"}, {':', "REN"},
};
constexpr char idDio1 = '!', idEoi = ')', idDav = '*', idNrfd = '+', idNdac = ',';
const struct {
    uint32_t ln;
    char id;
} aLineIds[] = {{lnIfc, '-'}, {lnSrq, '.'}, {lnAtn, '/'}, {lnRen, ':'}};

// The steps of one handshake: data settles, DAV, NRFD, NDAC released, DAV
// released, lines back to idle; then a pause before the next byte.
constexpr sim_time tiStep = 100;

// Only one recorder of a process writes the environment's file.
std::atomic<bool> fEnvClaimed{false};
}  // namespace

bool sim_vcd::open(const char* path, std::string& err) {
    close();
    pFile = std::fopen(path, "wb");
    if (!pFile) {
        err = std::string("can't write the bus trace ") + path + ": " + std::strerror(errno);
        return false;
    }
    fFailed = false;
    tiLast = 0;
    fStamped = false;
    lnNow = 0;
    std::fputs("$version gpibctl simulated bus $end\n$timescale 1ns $end\n$scope module gpib $end\n", pFile);
    for (const vcd_signal& s : aSignals) std::fprintf(pFile, "$var wire 1 %c %s $end\n", s.id, s.name);
    std::fputs("$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n", pFile);
    // Idle: nothing asserted but NDAC, which listeners hold between bytes.
    for (const vcd_signal& s : aSignals) std::fprintf(pFile, "%c%c\n", s.id == idNdac ? '0' : '1', s.id);
    std::fputs("$end\n", pFile);
    fStamped = true;
    return true;
}

void sim_vcd::open_at_first_use(const char* path) {
    close();
    sLater = path ? path : "";
}

void sim_vcd::close() {
    sLater.clear();
    if (!pFile) return;
    std::fclose(pFile);
    pFile = nullptr;
}

void sim_vcd::flush() {
    if (pFile) std::fflush(pFile);
}

bool sim_vcd::ready() {
    if (pFile) return true;
    if (sLater.empty()) return false;
    const std::string path = sLater;
    sLater.clear();
    bool fFree = false;
    if (!fEnvClaimed.compare_exchange_strong(fFree, true)) return false;
    std::string err;
    if (!open(path.c_str(), err)) {
        // Said once: the bench goes on without its trace.
        std::fprintf(stderr, "%s: %s\n", szVcdEnv, err.c_str());
        return false;
    }
    return true;
}

void sim_vcd::stamp(sim_time t) {
    if (t < tiLast) t = tiLast;
    if (fStamped && t == tiLast) return;
    std::fprintf(pFile, "#%llu\n", static_cast<unsigned long long>(t));
    tiLast = t;
    fStamped = true;
}

void sim_vcd::level(char id, bool fAsserted) { std::fprintf(pFile, "%c%c\n", fAsserted ? '0' : '1', id); }

void sim_vcd::lines(sim_time t, uint32_t ln) {
    if (!ready()) return;
    const uint32_t changed = (ln ^ lnNow) & (lnIfc | lnSrq | lnAtn | lnRen);
    if (!changed) return;
    stamp(t);
    for (const auto& l : aLineIds)
        if (changed & l.ln) level(l.id, (ln & l.ln) != 0);
    lnNow = ln;
}

void sim_vcd::byte(sim_time t, uint8_t b, bool fEnd) {
    if (!ready()) return;
    sim_time at = t > tiLast + tiStep ? t : tiLast + tiStep;
    stamp(at);
    for (int i = 0; i < 8; ++i) level(static_cast<char>(idDio1 + i), (b >> i) & 1);
    if (fEnd) level(idEoi, true);
    stamp(at += tiStep);
    level(idDav, true);
    stamp(at += tiStep);
    level(idNrfd, true);
    stamp(at += tiStep);
    level(idNdac, false);
    stamp(at += tiStep);
    level(idDav, false);
    stamp(at += tiStep);
    level(idNdac, true);
    level(idNrfd, false);
    for (int i = 0; i < 8; ++i) level(static_cast<char>(idDio1 + i), false);
    if (fEnd) level(idEoi, false);
    if (std::ferror(pFile) && !fFailed) {
        fFailed = true;
        std::fprintf(stderr, "bus trace: a write failed; the trace is incomplete\n");
    }
}
