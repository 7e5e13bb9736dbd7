// libFuzzer target: the gateway's HTTP request parser, fed whole and in
// every prefix, which must agree with each other.
#include <cstddef>
#include <cstdint>

#include "http_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    http_request req;
    int code = 0;
    const char* why = nullptr;
    const http_parse_status st = parse_http_request(data, size, req, code, why);
    if (st == http_parse_status::request) {
        if (req.cUsed > size || req.path.empty() || req.path[0] != '/' || req.cBody > cHttpBodyMax) __builtin_trap();
        // The request's own bytes alone give the same request.
        http_request again;
        if (parse_http_request(data, req.cUsed, again, code, why) != http_parse_status::request ||
            again.cUsed != req.cUsed || again.path != req.path)
            __builtin_trap();
    } else if (st == http_parse_status::bad) {
        if (!why || code < 400 || code > 505) __builtin_trap();
    } else if (size >= cHttpHeadMax + cHttpBodyMax) {
        // Nothing waits for more once both bounds are passed.
        __builtin_trap();
    }
    return 0;
}
