// The web page's HTTP request parser and the documents it serves.
#include <gtest/gtest.h>

#include <string>

#include "http_parse.h"
#include "http_server.h"
#include "web_pages.h"

namespace {
struct parsed {
    http_parse_status st;
    http_request req;
    int code = 0;
};

parsed parse(const std::string& s) {
    parsed p;
    const char* why = nullptr;
    p.st = parse_http_request(reinterpret_cast<const uint8_t*>(s.data()), s.size(), p.req, p.code, why);
    if (p.st == http_parse_status::bad) {
        EXPECT_NE(why, nullptr);
    }
    return p;
}

TEST(HttpParse, RequestsRefusalsAndIncompleteInput) {
    const std::string longHead = "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(cHttpHeadMax, 'x') + "\r\n\r\n";
    std::string manyFields = "GET / HTTP/1.1\r\nHost: a\r\n";
    for (int i = 0; i < cHttpFieldsMax; ++i) manyFields += "X" + std::to_string(i) + ": 1\r\n";
    manyFields += "\r\n";
    struct row {
        const char* name;
        std::string in;
        http_parse_status st;
        int code;          // for bad
        const char* path;  // for a request
    };
    const row rows[] = {
        {"plain GET", "GET / HTTP/1.1\r\nHost: gw\r\n\r\n", http_parse_status::request, 0, "/"},
        {"query split off", "GET /lxi/identification?x=1 HTTP/1.1\r\nHost: gw\r\n\r\n", http_parse_status::request,
         0, "/lxi/identification"},
        {"HTTP/1.0 needs no Host", "HEAD / HTTP/1.0\r\n\r\n", http_parse_status::request, 0, "/"},
        {"POST with its body", "POST /search HTTP/1.1\r\nHost: gw\r\nContent-Length: 3\r\n\r\nabc",
         http_parse_status::request, 0, "/search"},
        {"empty input", "", http_parse_status::need_more, 0, nullptr},
        {"head not ended", "GET / HTTP/1.1\r\nHost: gw\r\n", http_parse_status::need_more, 0, nullptr},
        {"body not all here", "POST /search HTTP/1.1\r\nHost: gw\r\nContent-Length: 3\r\n\r\nab",
         http_parse_status::need_more, 0, nullptr},
        {"bare LF", "GET / HTTP/1.1\nHost: gw\n\n", http_parse_status::bad, 400, nullptr},
        {"bare LF before the head ends", "GET / HTTP/1.1\n", http_parse_status::bad, 400, nullptr},
        {"CR without LF in a field", "GET / HTTP/1.1\r\nHost: gw\rX\r\n\r\n", http_parse_status::bad, 400, nullptr},
        {"no Host in 1.1", "GET / HTTP/1.1\r\n\r\n", http_parse_status::bad, 400, nullptr},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", http_parse_status::bad, 400, nullptr},
        {"absolute target", "GET http://gw/ HTTP/1.1\r\nHost: gw\r\n\r\n", http_parse_status::bad, 400, nullptr},
        {"two spaces", "GET  / HTTP/1.1\r\nHost: gw\r\n\r\n", http_parse_status::bad, 400, nullptr},
        {"HTTP/2", "GET / HTTP/2.0\r\nHost: gw\r\n\r\n", http_parse_status::bad, 505, nullptr},
        {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: gw\r\n\r\n", http_parse_status::bad, 505, nullptr},
        {"not HTTP", "GET / FTP/1.1\r\nHost: gw\r\n\r\n", http_parse_status::bad, 400, nullptr},
        {"folded field", "GET / HTTP/1.1\r\nHost: gw\r\nX: a\r\n b\r\n\r\n", http_parse_status::bad, 400, nullptr},
        {"space before colon", "GET / HTTP/1.1\r\nHost : gw\r\n\r\n", http_parse_status::bad, 400, nullptr},
        {"control byte in a value", std::string("GET / HTTP/1.1\r\nHost: g\x01w\r\n\r\n"), http_parse_status::bad,
         400, nullptr},
        {"NUL in the target", std::string("GET /\0 HTTP/1.1\r\nHost: gw\r\n\r\n", 29), http_parse_status::bad, 400,
         nullptr},
        {"signed length", "POST / HTTP/1.1\r\nHost: gw\r\nContent-Length: +3\r\n\r\nabc", http_parse_status::bad,
         400, nullptr},
        {"two lengths", "POST / HTTP/1.1\r\nHost: gw\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\na",
         http_parse_status::bad, 400, nullptr},
        {"body over the bound", "POST / HTTP/1.1\r\nHost: gw\r\nContent-Length: 1025\r\n\r\n",
         http_parse_status::bad, 413, nullptr},
        {"huge length", "POST / HTTP/1.1\r\nHost: gw\r\nContent-Length: 99999999999999999999\r\n\r\n",
         http_parse_status::bad, 400, nullptr},
        {"chunked", "POST / HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\n", http_parse_status::bad, 501,
         nullptr},
        {"head over the bound", longHead, http_parse_status::bad, 431, nullptr},
        {"head over the bound, unended", std::string(cHttpHeadMax, 'G'), http_parse_status::bad, 431, nullptr},
        {"too many fields", manyFields, http_parse_status::bad, 431, nullptr},
        {"long target", "GET /" + std::string(2000, 'a') + " HTTP/1.1\r\nHost: gw\r\n\r\n", http_parse_status::bad,
         414, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const parsed p = parse(r.in);
        ASSERT_EQ(static_cast<int>(p.st), static_cast<int>(r.st));
        if (r.st == http_parse_status::bad) {
            EXPECT_EQ(p.code, r.code);
        }
        if (r.st == http_parse_status::request) {
            EXPECT_EQ(p.req.path, r.path);
            EXPECT_EQ(p.req.cUsed, r.in.size());
        }
    }
}

TEST(HttpParse, FieldsAndWhatFollowsTheRequest) {
    const parsed p = parse("POST /search?now HTTP/1.1\r\nhOsT:  gw:8080 \r\ncontent-length: 2\r\n\r\nokGET /");
    ASSERT_EQ(p.st, http_parse_status::request);
    EXPECT_EQ(p.req.method, "POST");
    EXPECT_EQ(p.req.query, "now");
    EXPECT_EQ(p.req.host, "gw:8080");
    EXPECT_EQ(p.req.cBody, 2u);
    // The next request's bytes are not part of this one.
    EXPECT_EQ(p.req.cUsed, std::string("POST /search?now HTTP/1.1\r\nhOsT:  gw:8080 \r\ncontent-length: 2\r\n\r\nok").size());
}

TEST(HttpResponse, HeadGetsTheFieldsWithoutTheBody) {
    http_response r;
    r.type = "text/plain";
    r.body = "hello";
    const std::string get = http_response_bytes(r, false);
    const std::string head = http_response_bytes(r, true);
    EXPECT_EQ(get.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos);
    EXPECT_EQ(get.substr(get.size() - 9), "\r\n\r\nhello");
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
}

web_status hostile_status() {
    web_status st;
    st.host = "10.0.0.5";
    st.httpPort = 8080;
    st.hostname = "lab<1>";
    st.version = "0.1.0";
    web_board b;
    b.board = 1;
    b.iface = "k:lab";
    b.fSearched = true;
    b.found.push_back(web_instrument{9, false, 0, "EVIL,<script>alert(1)</script>&\x1b[2J,0,\xff"});
    b.found.push_back(web_instrument{4, true, 2, ""});
    st.boards.push_back(b);
    st.links.push_back(web_link{3, "gpib1,9", "10.0.0.7", true, false});
    st.clients.push_back(web_client{"10.0.0.7", 2});
    return st;
}

TEST(WebPages, DeviceTextIsEscapedAndEveryInstrumentIsListed) {
    const web_status st = hostile_status();
    for (const std::string& doc : {status_page(st), lxi_identification(st)}) {
        EXPECT_EQ(doc.find("<script>"), std::string::npos);
        EXPECT_EQ(doc.find('\x1b'), std::string::npos);
        EXPECT_EQ(doc.find('\xff'), std::string::npos);
        EXPECT_EQ(doc.find("lab<1>"), std::string::npos);
    }
    const std::string page = status_page(st);
    EXPECT_NE(page.find("EVIL,&lt;script&gt;alert(1)&lt;/script&gt;&amp;\\x1B[2J,0,\\xFF"), std::string::npos);
    EXPECT_NE(page.find("TCPIP::10.0.0.5::gpib1,4,2::INSTR"), std::string::npos);
    const std::string xml = lxi_identification(st);
    EXPECT_NE(xml.find("<DeviceURI>TCPIP::10.0.0.5::gpib1,9::INSTR</DeviceURI>"), std::string::npos);
    EXPECT_NE(xml.find("<DeviceURI>TCPIP::10.0.0.5::gpib1,4,2::INSTR</DeviceURI>"), std::string::npos);
    EXPECT_NE(xml.find("<IdentificationURL>http://10.0.0.5:8080/lxi/identification</IdentificationURL>"),
              std::string::npos);
}

TEST(WebPages, UrlsOfAnIpv6HostAndOfPort80) {
    web_status st = hostile_status();
    st.host = "fe80::1";
    st.httpPort = 80;
    const std::string xml = lxi_identification(st);
    EXPECT_NE(xml.find("<HomepageURL>http://[fe80::1]/</HomepageURL>"), std::string::npos);
    EXPECT_NE(xml.find("<DeviceURI>TCPIP::[fe80::1]::gpib1,9::INSTR</DeviceURI>"), std::string::npos);
}
}  // namespace
