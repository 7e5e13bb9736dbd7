// The LXI identification document and the status page.
#include "web_pages.h"

#include <cstdio>

namespace {
// Renders one web_status snapshot into two strings: an XML document built mostly through
// element(), and an HTML page built by plain concatenation. Both get instrument resource names
// from device_uri(), which builds on host_in_url() and addr_text(). Nothing here keeps state or
// touches a bus, so the output depends on the snapshot alone. Text that comes from outside must
// pass through markup_escape() exactly once on its way out: element() does that for its callers,
// while status_page() has to do it at each place.
const char szLxiNs[] = "http://www.lxistandard.org/InstrumentIdentification/1.0";

// An IPv6 address in brackets, as URLs and VISA resource names write it.
std::string host_in_url(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// fSa decides, not the value of sa, because 0 can be a real secondary: pa 5 with fSa and sa 0
// gives "5,0", without fSa just "5". The result holds only numbers and a comma, so status_page()
// inserts it unescaped.
std::string addr_text(const web_instrument& d) {
    return std::to_string(d.pa) + (d.fSa ? "," + std::to_string(d.sa) : "");
}

// Pass text raw: escaping it beforehand would turn "&" into "&amp;amp;". name and indent go out as
// they are, so they have to be literals that are valid in XML.
void element(std::string& out, const char* indent, const char* name, const std::string& text) {
    out += indent;
    out += '<';
    out += name;
    out += '>';
    out += markup_escape(text);
    out += "</";
    out += name;
    out += ">\n";
}
}  // namespace

std::string markup_escape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Without the unsigned cast, a byte such as 0xC3 could be negative where char is signed,
        // and %02X would print it sign-extended.
        const unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        // The numeric form is understood by XML and by every HTML version, unlike the named
        // &apos;.
        case '\'': out += "&#39;"; break;
        default:
            // Instruments answer in ASCII; control bytes and anything else
            // outside it are shown, not passed on, so the document stays
            // well-formed UTF-8 whatever a device sent.
            if (c < 0x20 || c >= 0x7F) {
                // Four characters and the terminator fit. Each byte is shown on its own, so a
                // two-byte UTF-8 letter C3 A9 becomes \xC3\xA9, and a newline becomes \x0A.
                char ab[8];
                std::snprintf(ab, sizeof ab, "\\x%02X", c);
                out += ab;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

// Host "::1", board 0, primary 5 and secondary 2 give "TCPIP::[::1]::gpib0,5,2::INSTR". The result
// is not escaped; callers do that when they put it into markup.
std::string device_uri(const std::string& host, int32_t board, const web_instrument& d) {
    return "TCPIP::" + host_in_url(host) + "::gpib" + std::to_string(board) + "," + addr_text(d) + "::INSTR";
}

std::string lxi_identification(const web_status& st) {
    const std::string base = "http://" + host_in_url(st.host) + (st.httpPort == 80 ? "" : ":" + std::to_string(st.httpPort));
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<LXIDevice xmlns=\"";
    out += szLxiNs;
    out += "\">\n";
    element(out, "  ", "Manufacturer", "gpibtest");
    element(out, "  ", "Model", "gpib-gateway");
    element(out, "  ", "SerialNumber", st.hostname);
    element(out, "  ", "FirmwareRevision", st.version);
    element(out, "  ", "ManufacturerDescription", "VXI-11 LAN/GPIB gateway");
    element(out, "  ", "HomepageURL", base + "/");
    out += "  <ConnectedDevices>\n";
    // A board whose search failed or has not finished has an empty found list and adds no entry
    // here, yet it still gets its interface address below.
    for (const web_board& b : st.boards)
        for (const web_instrument& d : b.found) element(out, "    ", "DeviceURI", device_uri(st.host, b.board, d));
    out += "  </ConnectedDevices>\n";
    element(out, "  ", "UserDescription", "gpib-gateway on " + st.hostname);
    element(out, "  ", "IdentificationURL", base + "/lxi/identification");
    out += "  <Interface InterfaceType=\"LXI\" InterfaceName=\"VXI-11\">\n";
    const std::string host = host_in_url(st.host);
    element(out, "    ", "InstrumentAddressString", "TCPIP::" + host + "::INSTR");
    for (const web_board& b : st.boards)
        element(out, "    ", "InstrumentAddressString", "TCPIP::" + host + "::gpib" + std::to_string(b.board) + "::INSTR");
    out += "  </Interface>\n";
    element(out, "  ", "LXIVersion", "1.4");
    out += "</LXIDevice>\n";
    return out;
}

std::string status_page(const web_status& st) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>gpib-gateway on " + markup_escape(st.hostname) + "</title>\n"
        "<style>body{font-family:sans-serif;margin:1em 2em}table{border-collapse:collapse}"
        "th,td{border:1px solid #999;padding:2px 8px;text-align:left}</style>\n"
        "</head>\n<body>\n<h1>gpib-gateway on " + markup_escape(st.hostname) + "</h1>\n"
        "<p>Version " + markup_escape(st.version) + ". VXI-11 clients reach it at <code>TCPIP::" +
        markup_escape(host_in_url(st.host)) + "::gpibN,PA::INSTR</code>.</p>\n";

    out += "<h2>Boards</h2>\n<table id=\"boards\">\n<tr><th>board</th><th>interface</th><th>SRQ</th></tr>\n";
    for (const web_board& b : st.boards) {
        // The negative case must be tested first, since -1 would otherwise count as true and show
        // as asserted.
        const char* srq = b.srq < 0 ? "unknown (bus busy)" : b.srq ? "asserted" : "not asserted";
        out += "<tr><td>gpib" + std::to_string(b.board) + "</td><td>" + markup_escape(b.iface) + "</td><td>" + srq +
               (b.fSrqWatched ? ", watched" : ", not watched") + "</td></tr>\n";
    }
    out += "</table>\n";

    out += "<h2>Instruments</h2>\n<table id=\"instruments\">\n"
           "<tr><th>board</th><th>address</th><th>identity</th><th>resource name</th></tr>\n";
    std::size_t cFound = 0;
    for (const web_board& b : st.boards) {
        // An unfinished search gets one row spanning the three remaining columns; searchError
        // tells a failed search from one that has not run.
        if (!b.fSearched)
            out += "<tr><td>gpib" + std::to_string(b.board) + "</td><td colspan=\"3\">" +
                   (b.searchError.empty() ? std::string("not searched yet") : "search failed: " + markup_escape(b.searchError)) +
                   "</td></tr>\n";
        for (const web_instrument& d : b.found) {
            ++cFound;
            // The identity is whatever the instrument sent, so it is escaped like any other
            // outside text.
            out += "<tr><td>gpib" + std::to_string(b.board) + "</td><td>" + addr_text(d) + "</td><td>" +
                   (d.identity.empty() ? std::string("(no answer to *IDN?)") : markup_escape(d.identity)) + "</td><td>" +
                   markup_escape(device_uri(st.host, b.board, d)) + "</td></tr>\n";
        }
    }
    // The count covers all boards together. The button has to post, because the /search route
    // answers other methods with 405; after the search it redirects to this page.
    out += "</table>\n<p>" + std::to_string(cFound) + " instruments found by the last listener search.</p>\n"
           "<form method=\"post\" action=\"/search\"><button type=\"submit\">Search the buses again</button></form>\n";

    out += "<h2>Connections</h2>\n<table id=\"connections\">\n<tr><th>client</th><th>connections</th></tr>\n";
    for (const web_client& c : st.clients)
        out += "<tr><td>" + markup_escape(c.address) + "</td><td>" + std::to_string(c.cConnections) + "</td></tr>\n";
    out += "</table>\n";

    out += "<h2>Links</h2>\n<table id=\"links\">\n"
           "<tr><th>link</th><th>device</th><th>client</th><th>lock</th><th>SRQ</th></tr>\n";
    // The device and client strings are escaped here, as web_link carries them raw; lid is a
    // number and needs none.
    for (const web_link& l : st.links)
        out += "<tr><td>" + std::to_string(l.lid) + "</td><td>" + markup_escape(l.device) + "</td><td>" +
               markup_escape(l.client) + "</td><td>" + (l.fLocked ? "locked" : "-") + "</td><td>" +
               (l.fSrq ? "enabled" : "-") + "</td></tr>\n";
    out += "</table>\n";

    out += "<p><a href=\"/lxi/identification\">LXI identification document</a></p>\n</body>\n</html>\n";
    return out;
}
