// The Prologix server's pseudo-terminal on Windows: there is none; the TCP
// side serves the protocol there.
#include "prologix_serve.h"

bool pl_pty_open(asio::io_context&, bus_worker&, uint32_t, pl_settings&, const std::string&, std::shared_ptr<void>&,
                 std::string& err) {
    err = "prologix: --prologix-pty needs a POSIX system (use --prologix-port here)";
    return false;
}

void pl_pty_stop(std::shared_ptr<void>& keep, const std::string&) { keep.reset(); }
