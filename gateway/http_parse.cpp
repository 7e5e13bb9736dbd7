// The strict HTTP/1.1 request parser: CRLF line ends, tokens and field
// values as the grammar has them, every size bounded before use.
#include "http_parse.h"

#include <cstring>

namespace {
// Checks the HTTP request in the bytes received so far and copies its parts out. No state is kept
// between calls, so the caller passes everything from the first byte again after each read. The
// parser finds the end of the head and judges line ends and size, then reads the request line and
// the fields, and last checks that the body has arrived. The result is built in a local, so req is
// written only when a complete request is returned.
bool is_tchar(uint8_t c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    // strchr also finds the terminating NUL, so a zero byte has to be ruled out first.
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}
bool is_vchar(uint8_t c) { return c >= 0x21 && c <= 0x7E; }
bool is_field_char(uint8_t c) { return is_vchar(c) || c == ' ' || c == '\t' || c >= 0x80; }

// Setting bit 0x20 folds upper case to lower. That is exact enough only because a has passed
// is_tchar: a raw CR (0x0D) would otherwise equal '-' (0x2D).
bool same_name(const std::string& a, const char* b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
}

struct refusal {
    int code;
    const char* why;
};
}  // namespace

http_parse_status parse_http_request(const uint8_t* p, std::size_t n, http_request& req, int& code,
                                     const char*& why) {
    // The head ends at the first empty line; until it is here, only its
    // size can be judged.
    std::size_t cHead = 0;
    // A head of exactly 8192 bytes still passes: its empty line is found at i = 8188.
    for (std::size_t i = 0; i + 3 < n && i + 4 <= cHttpHeadMax; ++i)
        if (p[i] == '\r' && p[i + 1] == '\n' && p[i + 2] == '\r' && p[i + 3] == '\n') {
            cHead = i + 4;
            break;
        }
    auto fail = [&](refusal r) {
        code = r.code;
        why = r.why;
        return http_parse_status::bad;
    };
    // A bare LF anywhere in what came so far ends it at once: a peer that
    // uses one would otherwise be waited for until the head limit.
    const std::size_t cSeen = cHead ? cHead : (n < cHttpHeadMax ? n : cHttpHeadMax);
    for (std::size_t i = 0; i < cSeen; ++i)
        if (p[i] == '\n' && (i == 0 || p[i - 1] != '\r')) return fail({400, "a line ends without CR"});
    if (!cHead) {
        if (n >= cHttpHeadMax) return fail({431, "the request head is too long"});
        return http_parse_status::need_more;
    }

    // From here on the head is known to end in CRLF CRLF. Neither a token nor a field value can
    // contain CR, so the scans below stop inside the head even where they do not test i.
    http_request r;
    std::size_t i = 0;
    // Request line: method SP target SP HTTP/1.x CRLF.
    while (i < cHead && is_tchar(p[i])) r.method += static_cast<char>(p[i++]);
    if (r.method.empty() || p[i] != ' ') return fail({400, "a malformed request line"});
    ++i;
    if (p[i] != '/') return fail({400, "the target is not a path"});
    std::string target;
    while (i < cHead && is_vchar(p[i])) target += static_cast<char>(p[i++]);
    if (p[i] != ' ') return fail({400, "a malformed request line"});
    if (target.size() > 1024) return fail({414, "the target is too long"});
    ++i;
    static const char szProto[] = "HTTP/1.";
    // The version's eight bytes and a CRLF make the 10 that the reads below rely on. "HTTP/2.0" is
    // answered with 505, a word that does not start with "HTTP/" with 400.
    if (cHead - i < 10 || std::memcmp(p + i, szProto, 7) != 0) {
        if (cHead - i >= 5 && std::memcmp(p + i, "HTTP/", 5) == 0) return fail({505, "not HTTP/1"});
        return fail({400, "a malformed request line"});
    }
    i += 7;
    if (p[i] != '0' && p[i] != '1') return fail({505, "an HTTP version other than 1.0 and 1.1"});
    r.minor = p[i++] - '0';
    if (p[i] != '\r' || p[i + 1] != '\n') return fail({400, "a malformed request line"});
    i += 2;
    const std::size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);

    // Fields: name ":" OWS value OWS CRLF, until the empty line.
    bool fHost = false, fLength = false;
    int cFields = 0;
    while (!(p[i] == '\r' && p[i + 1] == '\n')) {
        if (++cFields > cHttpFieldsMax) return fail({431, "too many header fields"});
        std::string name;
        while (is_tchar(p[i])) name += static_cast<char>(p[i++]);
        if (name.empty() || p[i] != ':') return fail({400, "a malformed header field"});
        ++i;
        while (p[i] == ' ' || p[i] == '\t') ++i;
        std::string value;
        while (p[i] != '\r') {
            if (!is_field_char(p[i])) return fail({400, "a control character in a header field"});
            value += static_cast<char>(p[i++]);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        if (p[i + 1] != '\n') return fail({400, "a CR without LF"});
        i += 2;
        // A folded line would continue this field: obsolete, and refused.
        if (p[i] == ' ' || p[i] == '\t') return fail({400, "a folded header field"});
        if (same_name(name, "host")) {
            if (fHost) return fail({400, "two Host fields"});
            fHost = true;
            r.host = value;
        } else if (same_name(name, "content-length")) {
            if (fLength) return fail({400, "two Content-Length fields"});
            fLength = true;
            // Nine digits keep v below 10^9, which fits a 32-bit size_t, so it cannot wrap before
            // the limit is tested. 1025 gives 413, a ten-digit number 400.
            if (value.empty() || value.size() > 9) return fail({400, "a bad Content-Length"});
            std::size_t v = 0;
            for (char c : value) {
                if (c < '0' || c > '9') return fail({400, "a bad Content-Length"});
                v = v * 10 + static_cast<std::size_t>(c - '0');
            }
            if (v > cHttpBodyMax) return fail({413, "the body is too long"});
            r.cBody = v;
        } else if (same_name(name, "transfer-encoding")) {
            // The body's end is worked out from Content-Length alone, so a chunked body could not
            // be delimited.
            return fail({501, "transfer codings are not supported"});
        }
    }
    if (r.minor == 1 && !fHost) return fail({400, "an HTTP/1.1 request without Host"});
    // cHead never exceeds n, so the subtraction cannot wrap. With a 100-byte head and a length of
    // 20, 119 bytes need more and 120 are a request.
    if (n - cHead < r.cBody) return http_parse_status::need_more;
    r.cUsed = cHead + r.cBody;
    req = std::move(r);
    return http_parse_status::request;
}
