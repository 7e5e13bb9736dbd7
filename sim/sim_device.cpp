// The instrument interface's out-of-line parts.
#include "sim_device.h"

sim_device::~sim_device() = default;

// Each pass writes straight into out; the false from talk that stops the loop is not counted.
std::size_t sim_device::talk_run(uint8_t* out, std::size_t max, bool& fEnd) {
    std::size_t n = 0;
    fEnd = false;
    while (n < max && talk(out[n], fEnd)) {
        ++n;
        if (fEnd) break;
    }
    return n;
}
