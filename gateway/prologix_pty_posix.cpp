// The Prologix server's pseudo-terminal on POSIX: a new terminal in raw
// mode, its slave held open so that hosts may come and go, and a symlink
// where a USB adapter's device would be.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>

#include "prologix_serve.h"

namespace {
struct pty_keep {
    int fdSlave = -1;
    std::shared_ptr<pl_conn<asio::posix::stream_descriptor>> conn;
    ~pty_keep() {
        if (conn) conn->close();
        if (fdSlave != -1) ::close(fdSlave);
    }
};

std::string sys_why(const char* what) { return std::string("prologix: ") + what + ": " + std::strerror(errno); }
}  // namespace

bool pl_pty_open(asio::io_context& io, bus_worker& w, uint32_t msPace, pl_settings& set, const std::string& link,
                 std::shared_ptr<void>& keep, std::string& err) {
    const int fdMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fdMaster < 0 || ::grantpt(fdMaster) != 0 || ::unlockpt(fdMaster) != 0) {
        err = sys_why("no pseudo-terminal");
        if (fdMaster >= 0) ::close(fdMaster);
        return false;
    }
    const char* pszSlave = ::ptsname(fdMaster);
    auto k = std::make_shared<pty_keep>();
    k->fdSlave = pszSlave ? ::open(pszSlave, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    termios t{};
    if (k->fdSlave < 0 || ::tcgetattr(k->fdSlave, &t) != 0) {
        err = sys_why("the pseudo-terminal's slave");
        ::close(fdMaster);
        return false;
    }
    // Raw both ways: no echo, no line editing, no CR and LF rewritten.
    ::cfmakeraw(&t);
    ::tcsetattr(k->fdSlave, TCSANOW, &t);
    // Only a symlink of an earlier run is replaced, never another file.
    struct stat st{};
    if (::lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            err = "prologix: " + link + " exists and is no symlink";
            ::close(fdMaster);
            return false;
        }
        ::unlink(link.c_str());
    }
    if (::symlink(pszSlave, link.c_str()) != 0) {
        err = sys_why(("symlink " + link).c_str());
        ::close(fdMaster);
        return false;
    }
    asio::posix::stream_descriptor sd(io, fdMaster);
    k->conn = std::make_shared<pl_conn<asio::posix::stream_descriptor>>(io, std::move(sd), w, msPace, set);
    k->conn->start([] {});
    keep = k;
    return true;
}

void pl_pty_stop(std::shared_ptr<void>& keep, const std::string& link) {
    keep.reset();
    ::unlink(link.c_str());
}
