// Ctrl-C on Windows: the console's control handler notes it; the console
// itself ends the line being typed.
#include <windows.h>

#include <atomic>

#include "interrupt.h"

namespace {
std::atomic<bool> fInterrupt{false};
BOOL WINAPI on_control(DWORD ev) {
    if (ev != CTRL_C_EVENT) return FALSE;
    fInterrupt = true;
    return TRUE;
}
}  // namespace

void catch_interrupts() { SetConsoleCtrlHandler(on_control, TRUE); }

bool take_interrupt() { return fInterrupt.exchange(false); }

bool interrupt_pending() { return fInterrupt.load(); }
