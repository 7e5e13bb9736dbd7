// Byte streams on POSIX: sockets and terminals, with poll(2) for the limits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "dev/stream.h"

namespace {
// Waits for fd to be ready for ev; false with err on failure or time-out.
bool wait_ready(int fd, short ev, uint32_t msLimit, uint32_t& err) {
    pollfd p{fd, ev, 0};
    for (;;) {
        const int r = ::poll(&p, 1, static_cast<int>(msLimit));
        // Poll also reports errors and hang-ups as ready, so true doesn't promise success; the
        // caller's next call on fd finds out.
        if (r > 0) return true;
        if (r == 0) {
            err = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR) {
            err = static_cast<uint32_t>(errno);
            return false;
        }
    }
}

// Only exact rates match. For any other, fOk is false and the returned code is a filler that must
// not be used.
speed_t speed_of(uint32_t baud, bool& fOk) {
    struct row {
        uint32_t baud;
        speed_t code;
    };
    static const row aRates[] = {{9600, B9600},   {19200, B19200},   {38400, B38400},
                                 {57600, B57600}, {115200, B115200}, {230400, B230400}};
    fOk = true;
    for (const row& r : aRates)
        if (r.baud == baud) return r.code;
    fOk = false;
    return B115200;
}
}  // namespace

bool stream_open_tcp(const char* host, uint16_t port, uint32_t msLimit, byte_stream& s, uint32_t& err) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    char szPort[8];
    // The digits are written backwards from the end of the buffer: port 5025 leaves i at 3, and
    // szPort + 3 reads "5025". The do loop gives port 0 its one digit, and 65535 still fits with i
    // at 2.
    int i = sizeof szPort - 1;
    szPort[i] = '\0';
    uint32_t v = port;
    do {
        szPort[--i] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    addrinfo* res = nullptr;
    if (::getaddrinfo(host, szPort + i, &hints, &res) != 0 || !res) {
        err = EHOSTUNREACH;
        return false;
    }
    err = ECONNREFUSED;
    // Addresses are tried in the resolver's order and the first to connect wins. When none does,
    // err keeps the failure of the last one tried.
    for (addrinfo* a = res; a; a = a->ai_next) {
        // Non-blocking, so that connect returns at once and the wait for it can be limited. The
        // socket stays that way, and stream_write relies on it to get EAGAIN instead of blocking.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            err = static_cast<uint32_t>(errno);
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS || !wait_ready(fd, POLLOUT, msLimit, err)) {
                if (errno != EINPROGRESS) err = static_cast<uint32_t>(errno);
                ::close(fd);
                continue;
            }
            int e = 0;
            socklen_t n = sizeof e;
            // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &n) != 0 || e != 0) {
                err = static_cast<uint32_t>(e ? e : errno);
                ::close(fd);
                continue;
            }
        }
        // Lines are short and each waits for its answer: no batching.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        s.h = fd;
        ::freeaddrinfo(res);
        return true;
    }
    ::freeaddrinfo(res);
    return false;
}

bool stream_open_serial(const char* path, uint32_t baud, byte_stream& s, uint32_t& err) {
    // O_NONBLOCK keeps the open from waiting for a carrier and later lets writes return EAGAIN.
    // O_NOCTTY keeps the port from becoming the process's controlling terminal.
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        err = static_cast<uint32_t>(errno);
        return false;
    }
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        err = static_cast<uint32_t>(errno);
        ::close(fd);
        return false;
    }
    ::cfmakeraw(&t);
    // CLOCAL ignores the modem control lines, and CREAD enables the receiver.
    t.c_cflag |= CLOCAL | CREAD;
    if (baud != 0) {
        bool fOk = false;
        const speed_t sp = speed_of(baud, fOk);
        // An unknown rate is refused before tcsetattr, so the port's settings stay as they were.
        if (!fOk) {
            err = EINVAL;
            ::close(fd);
            return false;
        }
        ::cfsetispeed(&t, sp);
        ::cfsetospeed(&t, sp);
    }
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        err = static_cast<uint32_t>(errno);
        ::close(fd);
        return false;
    }
    s.h = fd;
    return true;
}

bool stream_write(byte_stream& s, const void* p, std::size_t n, uint32_t msLimit, uint32_t& err) {
    const int fd = static_cast<int>(s.h);
    const char* q = static_cast<const char*>(p);
    // One deadline for the whole buffer, so partial writes don't each start a new limit.
    const uint64_t until = stream_now_ms() + msLimit;
    while (n > 0) {
        // MSG_NOSIGNAL turns a broken connection into an EPIPE error; otherwise SIGPIPE could end
        // the process.
        const ssize_t k = ::send(fd, q, n, MSG_NOSIGNAL);
        // A terminal is no socket: write(2) there.
        const ssize_t w = k < 0 && errno == ENOTSOCK ? ::write(fd, q, n) : k;
        if (w > 0) {
            q += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
            err = static_cast<uint32_t>(errno);
            return false;
        }
        const uint64_t now = stream_now_ms();
        // Testing now first keeps the unsigned subtraction from wrapping. With a limit of 500 ms
        // and 200 ms spent, the wait gets 300.
        if (now >= until || !wait_ready(fd, POLLOUT, static_cast<uint32_t>(until - now), err)) {
            if (now >= until) err = ETIMEDOUT;
            return false;
        }
    }
    return true;
}

long stream_read(byte_stream& s, void* p, std::size_t room, uint32_t msLimit, uint32_t& err) {
    const int fd = static_cast<int>(s.h);
    pollfd pf{fd, POLLIN, 0};
    int r = 0;
    do {
        r = ::poll(&pf, 1, static_cast<int>(msLimit));
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        err = static_cast<uint32_t>(errno);
        return -1;
    }
    if (r == 0) return 0;
    const ssize_t k = ::read(fd, p, room);
    if (k > 0) return static_cast<long>(k);
    // Ready but nothing to read after all: reported as no bytes, possibly before msLimit has
    // passed, and the stream stays usable.
    if (k < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    // A closed pseudo-terminal reads as EIO, a closed socket as 0.
    err = k == 0 ? stream_err_closed() : static_cast<uint32_t>(errno);
    return -1;
}

void stream_close(byte_stream& s) {
    if (s.h != -1) ::close(static_cast<int>(s.h));
    s.h = -1;
}

uint64_t stream_now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    // Widened before multiplying, so the product is 64-bit. 12 s and 345678901 ns give 12000 + 345
    // = 12345 ms.
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

uint32_t stream_err_closed() { return ECONNRESET; }
uint32_t stream_err_protocol() { return EPROTO; }
uint32_t stream_err_timeout() { return ETIMEDOUT; }
