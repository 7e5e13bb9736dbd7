// The bench's virtual clock: time moves only when the simulation moves it.
#ifndef GU_SIM_CLOCK_H
#define GU_SIM_CLOCK_H

#include <cstdint>

#include "umi.h"

// Nanoseconds since the bench was built.
using sim_time = uint64_t;
constexpr sim_time tiNever = UINT64_MAX;
constexpr sim_time tiSecond = 1000000000u;

inline sim_time to_sim_time(const time_val& t) {
    return static_cast<sim_time>(t.seconds) * tiSecond + t.nanoseconds;
}

class sim_clock {
public:
    sim_time now() const { return tiNow; }
    // Time never runs backwards.
    void move_to(sim_time t) {
        if (t > tiNow) tiNow = t;
    }

private:
    sim_time tiNow = 0;
};

#endif
