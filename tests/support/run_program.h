// Runs a built program as a user would and captures what it printed.
#ifndef GU_TEST_RUN_PROGRAM_H
#define GU_TEST_RUN_PROGRAM_H

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

struct program_run {
    int rc = -1;
    std::string out;
    std::string err;
};

// The console program's path, as the build passes it to the tests.
inline std::string gpibtest_path() {
    const char* p = std::getenv("GPIBTEST");
    return p ? p : "gpibtest";
}

inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Runs prog with args (no shell, so arguments pass unchanged), standard
// input closed, and returns its exit code and both output streams.
inline program_run run_program(const std::string& prog, const std::vector<std::string>& args) {
    char outName[] = "/tmp/gu_out_XXXXXX";
    char errName[] = "/tmp/gu_err_XXXXXX";
    int fdOut = mkstemp(outName);
    int fdErr = mkstemp(errName);
    program_run r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fdOut, 1);
        dup2(fdErr, 2);
        close(0);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(prog.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    close(fdOut);
    close(fdErr);
    r.out = slurp(outName);
    r.err = slurp(errName);
    unlink(outName);
    unlink(errName);
    return r;
}

#endif
