// Names of the VXI-11 procedures, from the procedure table.
#include "vxi11.h"

namespace {
// VXI_PROC pastes the table's program word onto prog_of_, so core becomes prog_of_core. Each
// program word used in the table needs a constant here.
constexpr uint32_t prog_of_core = progCore;
constexpr uint32_t prog_of_abort = progAbort;
constexpr uint32_t prog_of_intr = progIntr;

struct proc_row {
    uint32_t prog;
    uint32_t proc;
    const char* name;
};
const proc_row aProcs[] = {
#define VXI_PROC(program, number, name) {prog_of_##program, number, #name},
#include "vxi11_procs.def"
};
}  // namespace

// The names are string literals, so the returned pointer stays valid throughout.
const char* vxi_proc_name(uint32_t prog, uint32_t proc) {
    for (const proc_row& r : aProcs)
        if (r.prog == prog && r.proc == proc) return r.name;
    return nullptr;
}
