// The stop request on POSIX: SIGINT and SIGTERM taken by sigwait on one
// thread; SIGPIPE ignored.
#include <signal.h>

#include <thread>

#include "stop_signal.h"

void on_stop_request(std::function<void()> fn) {
    // A peer or a log reader that went away must cost one write, never the
    // process: the write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Threads started later inherit the mask, so only the waiter sees them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, fn = std::move(fn)] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) == 0) fn();
        }
    }).detach();
}
