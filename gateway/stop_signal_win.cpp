// The stop request on Windows: the console's control handler.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "stop_signal.h"

namespace {
// Keeps the stop callback in static storage, where the console control handler reaches it through
// a plain pointer, since Windows passes the handler no context.
std::function<void()>* pStop = nullptr;

BOOL WINAPI on_ctrl(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        if (pStop) (*pStop)();
        return TRUE;
    default:
        return FALSE;
    }
}
}  // namespace

void on_stop_request(std::function<void()> fn) {
    static std::function<void()> stop;
    stop = std::move(fn);
    pStop = &stop;
    // Registered last, so the first event already finds the callback.
    SetConsoleCtrlHandler(on_ctrl, TRUE);
}
