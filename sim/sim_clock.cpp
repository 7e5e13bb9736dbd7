// The bench's clock: virtual jumps, or sleeps that follow the wall clock.
#include "sim_clock.h"

#include <thread>

sim_time sim_clock::wall_now() const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now() - tpOrigin).count();
    const sim_time t = tiOrigin + static_cast<sim_time>(ns < 0 ? 0 : ns);
    return t > tiNow ? t : tiNow;
}

void sim_clock::move_to(sim_time t) {
    if (fWall) {
        // Sleeps in slices, so that a far deadline cannot overflow the
        // steady clock's arithmetic.
        constexpr sim_time tiSlice = 3600 * tiSecond;
        for (sim_time cur = wall_now(); cur < t; cur = wall_now()) {
            const sim_time left = t - cur;
            std::this_thread::sleep_for(std::chrono::nanoseconds(left < tiSlice ? left : tiSlice));
        }
    }
    if (t > tiNow) tiNow = t;
}

void sim_clock::follow_wall(bool on) {
    if (on == fWall) return;
    if (on) {
        tpOrigin = steady::now();
        tiOrigin = tiNow;
    } else {
        tiNow = wall_now();
    }
    fWall = on;
}
