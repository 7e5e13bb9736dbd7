// The log, serialised so lines from the workers and the network never mix.
#include "log.h"

#include <iostream>
#include <mutex>

std::string log_escaped(const std::string& line) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(line.size());
    for (char ch : line) {
        const unsigned char b = static_cast<unsigned char>(ch);
        if (b >= 0x20 && b < 0x7F) {
            out += ch;
            continue;
        }
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
    return out;
}

void gw_log(const std::string& line) {
    static std::mutex mu;
    std::lock_guard<std::mutex> lk(mu);
    std::cerr << "gpib-gateway: " << log_escaped(line) << std::endl;
    // A failed write (a pipe with no reader, a full disk) loses this line
    // only: the stream is made good again for the next one.
    std::cerr.clear();
}
