// The log, serialised so lines from the workers and the network never mix.
#include "log.h"

#include <iostream>
#include <mutex>

void gw_log(const std::string& line) {
    static std::mutex mu;
    std::lock_guard<std::mutex> lk(mu);
    std::cerr << "gpib-gateway: " << line << std::endl;
}
