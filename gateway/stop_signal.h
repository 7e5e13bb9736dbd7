// The platform seam of the gateway: learning that the user asks it to stop.
#ifndef GW_STOP_SIGNAL_H
#define GW_STOP_SIGNAL_H

#include <functional>

// Calls fn when the user asks the program to stop: SIGINT or SIGTERM on
// POSIX; Ctrl-C, Ctrl-Break or closing the console on Windows. fn runs on a
// thread of the platform's, so it must only hand the request on (post it).
// Call this first in main, before any other thread starts: on POSIX the
// signals are blocked in every thread and taken by one of its own, and
// SIGPIPE is ignored.
void on_stop_request(std::function<void()> fn);

#endif
