// Runs gpib-gateway as a user does, reads its ready line for the ports, and
// stops it by its process id with SIGTERM.
#ifndef GU_TEST_GATEWAY_PROCESS_H
#define GU_TEST_GATEWAY_PROCESS_H

#include <cstdlib>
#include <string>
#include <vector>

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#endif

inline std::string gateway_path() {
    const char* p = std::getenv("GPIB_GATEWAY");
    return p ? p : "gpib-gateway";
}

struct gateway_process {
    int pid = -1;
    int portmap = 0, core = 0, abort = 0;
    std::string ready;  // the ready line, or what came instead
    int rc = -1;        // exit code after stop()
    // Set before start: the address space allowed (0: no limit), and a
    // standard error that is a pipe whose reader is already gone.
    std::size_t cbAddressSpace = 0;
    bool fDeadStderr = false;

#ifdef _WIN32
    static constexpr bool fSupported = false;
    bool start(const std::vector<std::string>&) { return false; }
    bool stop() { return false; }
    bool alive() { return false; }
    long rss_kb() { return -1; }
#else
    static constexpr bool fSupported = true;

    // Starts it with args and waits (ten seconds at most) for the ready line.
    bool start(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        const std::string path = gateway_path();
        std::vector<std::string> all = {path};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            if (cbAddressSpace) {
                const rlimit lim{cbAddressSpace, cbAddressSpace};
                setrlimit(RLIMIT_AS, &lim);
            }
            int dead[2];
            if (fDeadStderr && pipe(dead) == 0) {
                close(dead[0]);
                dup2(dead[1], 2);
                close(dead[1]);
            }
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        close(fds[1]);
        out = fds[0];
        if (pid < 0) return false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string line;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c = 0;
            if (read(out, &c, 1) != 1) break;
            if (c != '\n') {
                line += c;
                continue;
            }
            ready = line;
            return parse();
        }
        ready = line;
        return false;
    }

    // SIGTERM, then at most five seconds for a clean exit (SIGKILL after).
    bool stop() {
        if (pid <= 0) return false;
        kill(pid, SIGTERM);
        int st = 0;
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                close(out);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        pid = -1;
        close(out);
        return false;
    }

    ~gateway_process() {
        if (pid > 0) stop();
    }

    // Still running (not exited, not killed by a signal).
    bool alive() {
        if (pid <= 0) return false;
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == 0) return true;
        // Reaped here, so stop() never signals a pid that may be reused.
        pid = -1;
        rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        close(out);
        return false;
    }

    // Its resident memory in KiB, from /proc; -1 where there is none.
    long rss_kb() {
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        std::string key;
        while (f >> key) {
            if (key == "VmRSS:") {
                long kb = -1;
                f >> kb;
                return kb;
            }
        }
        return -1;
    }

private:
    bool parse() {
        auto field = [&](const char* key) {
            const std::string k = std::string(key) + "=";
            const std::size_t at = ready.find(" " + k);
            return at == std::string::npos ? 0 : std::atoi(ready.c_str() + at + 1 + k.size());
        };
        portmap = field("portmap");
        core = field("core");
        abort = field("abort");
        return ready.rfind("gpib-gateway ready ", 0) == 0 && core > 0 && abort > 0;
    }

    int out = -1;
#endif
};

#endif
