// The bench's clock: virtual time that moves only when the simulation moves
// it, or, when asked, time that follows the wall clock.
#ifndef GU_SIM_CLOCK_H
#define GU_SIM_CLOCK_H

#include <chrono>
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
    sim_time now() const { return fWall ? wall_now() : tiNow; }
    // Time never runs backwards. On the wall clock this sleeps until t (a
    // bench served to clients that wait in real time, such as the network
    // gateway's); virtually it jumps there at once.
    void move_to(sim_time t);
    // Follows the wall clock from now on (or stops following it), carrying
    // on from the time reached so far.
    void follow_wall(bool on);
    bool follows_wall() const { return fWall; }

private:
    using steady = std::chrono::steady_clock;
    sim_time wall_now() const;

    sim_time tiNow = 0;
    bool fWall = false;
    steady::time_point tpOrigin;  // when the wall clock read tiOrigin
    sim_time tiOrigin = 0;
};

#endif
