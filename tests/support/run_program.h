// Runs a built program as a user would and captures what it printed.
#ifndef GU_TEST_RUN_PROGRAM_H
#define GU_TEST_RUN_PROGRAM_H

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

struct program_run {
    int rc = -1;
    std::string out;
    std::string err;
};

// Where the program's standard output goes: captured, a full device
// (every write fails), or nowhere (the descriptor is closed).
enum class out_sink { capture, full, closed };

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

#ifdef _WIN32

// One argument quoted so that the C runtime's argument parser gives it back
// unchanged: backslashes double only where a quote follows them.
inline std::string quote_arg(const std::string& a) {
    std::string q = "\"";
    std::size_t cBackslash = 0;
    for (char ch : a) {
        if (ch == '\\') {
            ++cBackslash;
            continue;
        }
        q.append(ch == '"' ? 2 * cBackslash + 1 : cBackslash, '\\');
        cBackslash = 0;
        q += ch;
    }
    q.append(2 * cBackslash, '\\');
    return q + "\"";
}

// The C runtime writes text streams with CRLF line ends; tests compare LF.
inline std::string lf_lines(std::string s) {
    std::string::size_type i = 0;
    while ((i = s.find("\r\n", i)) != std::string::npos) s.erase(i, 1);
    return s;
}

inline HANDLE temp_output(std::string& name) {
    char dir[MAX_PATH + 1], file[MAX_PATH + 1];
    if (!GetTempPathA(sizeof dir, dir) || !GetTempFileNameA(dir, "gu", 0, file)) return INVALID_HANDLE_VALUE;
    name = file;
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};  // the child inherits it
    return CreateFileA(file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_TEMPORARY, nullptr);
}

inline program_run run_program_once(const std::string& prog, const std::vector<std::string>& args,
                                    const std::string* input) {
    program_run r;
    std::string outName, errName, inName;
    HANDLE hOut = temp_output(outName);
    HANDLE hErr = temp_output(errName);
    HANDLE hIn = nullptr;
    if (input) {
        HANDLE h = temp_output(inName);
        DWORD cb = 0;
        if (h != INVALID_HANDLE_VALUE) {
            WriteFile(h, input->data(), static_cast<DWORD>(input->size()), &cb, nullptr);
            CloseHandle(h);
            SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
            hIn = CreateFileA(inName.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              OPEN_EXISTING, FILE_ATTRIBUTE_TEMPORARY, nullptr);
            if (hIn == INVALID_HANDLE_VALUE) hIn = nullptr;
        }
    }
    std::string line = quote_arg(prog);
    for (const std::string& a : args) line += " " + quote_arg(a);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = hIn;
    si.hStdOutput = hOut;
    si.hStdError = hErr;
    PROCESS_INFORMATION pi = {};
    if (hOut != INVALID_HANDLE_VALUE && hErr != INVALID_HANDLE_VALUE &&
        CreateProcessA(prog.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        r.rc = static_cast<int>(code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    if (hOut != INVALID_HANDLE_VALUE) CloseHandle(hOut);
    if (hErr != INVALID_HANDLE_VALUE) CloseHandle(hErr);
    if (hIn) CloseHandle(hIn);
    if (!inName.empty()) DeleteFileA(inName.c_str());
    r.out = lf_lines(slurp(outName));
    r.err = lf_lines(slurp(errName));
    DeleteFileA(outName.c_str());
    DeleteFileA(errName.c_str());
    return r;
}

// Runs prog with args (each quoted, so arguments pass unchanged), no
// standard input (or the text input, when given), and returns its exit code
// and both output streams. Only the captured sink is offered here.
inline bool sink_supported(out_sink sink) { return sink == out_sink::capture; }
inline program_run run_program(const std::string& prog, const std::vector<std::string>& args,
                               out_sink = out_sink::capture, const std::string* input = nullptr) {
    // Under a loaded Wine a new process now and then dies in its loader with
    // STATUS_DLL_INIT_FAILED before any of its code runs. It printed nothing,
    // so nothing it did is lost by starting it again; its imports are the
    // system's alone, so that status never comes from the program itself.
    constexpr int kStatusDllInitFailed = static_cast<int>(0xC0000142u);
    constexpr int kTries = 3;
    program_run r = run_program_once(prog, args, input);
    for (int iTry = 1; iTry < kTries && r.rc == kStatusDllInitFailed && r.out.empty() && r.err.empty(); ++iTry) {
        std::fprintf(stderr, "note: %s did not start (STATUS_DLL_INIT_FAILED), starting it again\n", prog.c_str());
        r = run_program_once(prog, args, input);
    }
    return r;
}

#else

// Runs prog with args (no shell, so arguments pass unchanged), standard
// input closed (or reading the text input, when given), and returns its
// exit code and both output streams.
inline bool sink_supported(out_sink sink) {
    return sink != out_sink::full || access("/dev/full", W_OK) == 0;
}
inline program_run run_program(const std::string& prog, const std::vector<std::string>& args,
                               out_sink sink = out_sink::capture, const std::string* input = nullptr) {
    char outName[] = "/tmp/gu_out_XXXXXX";
    char errName[] = "/tmp/gu_err_XXXXXX";
    char inName[] = "/tmp/gu_in_XXXXXX";
    int fdOut = mkstemp(outName);
    int fdErr = mkstemp(errName);
    int fdIn = -1;
    if (input) {
        fdIn = mkstemp(inName);
        if (fdIn >= 0) {
            for (std::size_t at = 0; at < input->size();) {
                ssize_t n = write(fdIn, input->data() + at, input->size() - at);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            lseek(fdIn, 0, SEEK_SET);
        }
    }
    program_run r;
    pid_t pid = fork();
    if (pid == 0) {
        if (sink == out_sink::capture) dup2(fdOut, 1);
        else if (sink == out_sink::full) dup2(open("/dev/full", O_WRONLY), 1);
        else close(1);
        dup2(fdErr, 2);
        if (fdIn >= 0)
            dup2(fdIn, 0);
        else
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
    if (fdIn >= 0) {
        close(fdIn);
        unlink(inName);
    }
    return r;
}

#endif

#endif
