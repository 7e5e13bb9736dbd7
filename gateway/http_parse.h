// The HTTP/1.1 request subset the gateway's web page reads: a pure parser,
// bytes in, a request, "need more" or a refusal with its status code out.
#ifndef GW_HTTP_PARSE_H
#define GW_HTTP_PARSE_H

#include <cstddef>
#include <cstdint>
#include <string>

constexpr std::size_t cHttpHeadMax = 8192;  // request line and headers together
constexpr std::size_t cHttpBodyMax = 1024;  // a form's body; nothing here needs more
constexpr int cHttpFieldsMax = 64;

struct http_request {
    std::string method;
    std::string path;   // the target up to '?'
    std::string query;  // after '?', without it
    int minor = 1;      // HTTP/1.minor
    std::string host;   // the Host field, empty when absent
    std::size_t cBody = 0;
    std::size_t cUsed = 0;  // bytes of head and body
};

enum class http_parse_status { request, need_more, bad };

// Parses the request at the start of [p, p + n). On bad, code is the status
// to answer (400, 413, 414, 431, 501 or 505) and why says what was wrong.
http_parse_status parse_http_request(const uint8_t* p, std::size_t n, http_request& req, int& code,
                                     const char*& why);

#endif
