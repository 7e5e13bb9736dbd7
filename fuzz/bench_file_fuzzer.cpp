// Instrument-file loader fuzzer: any document either loads, and then its
// instruments take queries and reads without fault, or ends in an error
// that names the file. Seeds: docs/benches.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sim_file.h"
#include "sim_filedev.h"

namespace {
constexpr const char* szName = "fuzz.yaml";

void check(bool f) {
    if (!f) std::abort();
}

// Says q to the device, then reads what it says, a bounded number of bytes.
void exchange(sim_filedev& d, sim_clock& clk, const std::string& q) {
    for (std::size_t i = 0; i < q.size(); ++i) d.listen(static_cast<uint8_t>(q[i]), i + 1 == q.size());
    d.read_begun();
    clk.move_to(clk.now() + tiSecond);
    d.advance();
    uint8_t b = 0;
    bool fEnd = false;
    for (int i = 0; i < 4096 && d.talk(b, fEnd) && !fEnd; ++i) {
    }
    (void)d.status_byte();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    sf_bench out;
    std::string err;
    // No folder: a "filename" can only fail, or name an absolute path.
    if (!sf_load_text(text, szName, "/nonexistent-fuzz-folder", out, err)) {
        // The error names this file, or the absolute path of one it names.
        check(!err.empty() && (err.compare(0, std::string(szName).size(), szName) == 0 || err[0] == '/'));
        check(out.aRes.empty());
        return 0;
    }
    check(out.aRes.size() <= cDevicesPerBoardMax);
    for (const sf_resource& r : out.aRes) {
        sim_clock clk;
        sim_filedev d(r);
        d.attach(&clk);
        // Every query the file knows, a few it does not, and the status model.
        const sf_device& def = *r.pDev;
        int n = 0;
        for (const sf_dialogue& x : def.aDialogue)
            if (n++ < 50) exchange(d, clk, x.q + r.gpib.sEosIn);
        for (const sf_property& p : def.aProp) {
            if (n++ >= 100) break;
            if (p.fGetter) exchange(d, clk, p.getQ + r.gpib.sEosIn);
            std::string probe;
            for (const fmt_piece& pc : p.setQ.pieces()) probe += pc.eKind == fmt_piece::kText ? pc.sText : "1";
            if (p.fSetter) exchange(d, clk, probe + r.gpib.sEosIn);
        }
        for (const char* q : {"*STB?", "*ESR?", "*SRE 255", "*CLS", "NO SUCH QUERY", ""})
            exchange(d, clk, std::string(q) + r.gpib.sEosIn);
        d.trigger();
        d.clear();
        d.polled();
    }
    return 0;
}
