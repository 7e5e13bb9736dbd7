// Ctrl-C on POSIX: a SIGINT handler without SA_RESTART, so that a read of
// the terminal or a driver's request in progress returns with EINTR.
#include <signal.h>

#include "interrupt.h"

namespace {
volatile sig_atomic_t fInterrupt = 0;
extern "C" void on_interrupt(int) { fInterrupt = 1; }
}  // namespace

void catch_interrupts() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
}

bool take_interrupt() {
    const bool f = fInterrupt != 0;
    fInterrupt = 0;
    return f;
}

bool interrupt_pending() { return fInterrupt != 0; }
