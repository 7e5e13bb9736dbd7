// The Prologix server's sessions and its TCP listener: host lines become
// the library's operations on board 0.
#include "prologix_serve.h"

#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "bus_worker.h"
#include "gu_c.h"
#include "log.h"

namespace {
const char szVer[] = "AR488 GPIB-gateway, ver. 1.0 (gpib-gateway, Prologix compatible)";
const char szUnknown[] = "Unrecognized command";
const char szHelp[] =
    "++addr ++auto ++clr ++eoi ++eos ++eot_enable ++eot_char ++help ++ifc ++llo ++loc ++lon ++mode "
    "++read ++read_tmo_ms ++rst ++savecfg ++spoll ++srq ++status ++trg ++ver "
    "++allspoll ++dcl ++findlstn ++ppoll ++ren ++tct ++unl ++unt";
const char szCrLf[] = "\r\n";

// SRQ has to be the only event in the mask of the wait behind `++srq`, since the answer rests on
// how that wait ends.
constexpr uint32_t evSrqLine = 0x100;  // the driver's event bit for SRQ
constexpr int32_t eTimeLimit = 6;
constexpr uint32_t msWrite = 3000;     // the limit of one data line on the bus
constexpr uint32_t msTmoMax = 3000;    // the adapter's longest read time-out
// On the host's side a secondary address is 96..126; in bus_addr and pl_settings it is kept as
// 0..30, so 97 is held as 1. Add iSaBase again wherever one is printed.
constexpr uint8_t iSaBase = 96;
constexpr uint8_t iSaTop = 126;
constexpr int cTrgMax = 15;

// The second field is in nanoseconds: 1500 ms becomes {1, 500000000}.
time_val ms_tv(uint32_t ms) { return time_val{ms / 1000, ms % 1000 * 1000000u}; }

// Splits at white space, a run of it counting as one gap. A blank string gives an empty vector,
// which callers must check before taking w[0].
std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> w;
    std::istringstream is(s);
    std::string x;
    while (is >> x) w.push_back(x);
    return w;
}

// Decimal digits only, so a sign is refused. At most nine of them, so the largest value,
// 999999999, fits uint32_t and strtoul can't overflow. v is written only on success, so callers
// may pass a variable that already holds a default.
bool to_num(const std::string& s, uint32_t lo, uint32_t hi, uint32_t& v) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    const unsigned long n = std::strtoul(s.c_str(), nullptr, 10);
    if (n < lo || n > hi) return false;
    v = static_cast<uint32_t>(n);
    return true;
}

// PAD [SAD] from words[i..]: SAD is 96..126 as the protocol writes it.
bool to_addr(const std::vector<std::string>& w, std::size_t i, bus_addr& a, std::size_t& used) {
    uint32_t pa = 0, sa = 0;
    used = 0;
    if (i >= w.size() || !to_num(w[i], 0, 30, pa)) return false;
    a = bus_addr{static_cast<int32_t>(pa), false, 0};
    used = 1;
    // A word outside 96..126 is no error here: it is left for the caller, who compares used with
    // the word count or parses on from there. "5 97 6" gives PAD 5 with SAD 1 and used 2, and a
    // second call at "6" gives the next address.
    if (i + 1 < w.size() && to_num(w[i + 1], iSaBase, iSaTop, sa)) {
        a.fSa = true;
        a.iSa = static_cast<int32_t>(sa - iSaBase);
        used = 2;
    }
    return true;
}

std::string line(const std::string& s) { return s + szCrLf; }
}  // namespace

pl_session::pl_session(asio::io_context& ctx, bus_worker& w, uint32_t pace, pl_settings& s, write_fn fn)
    : io(ctx), worker(w), msPace(pace), fnOut(std::move(fn)), set(s) {}

void pl_session::flush() {
    if (sOut.empty()) return;
    std::string s;
    // The swap empties sOut before fnOut runs, so nothing is sent twice if the writer leads back
    // here.
    s.swap(sOut);
    fnOut(std::move(s));
}

// The bytes replace whatever pending held, so the next call must wait for done. pl_conn keeps to
// this by reading again only from done.
void pl_session::input(const uint8_t* p, std::size_t n, std::function<void()> done) {
    pending.assign(p, p + n);
    iPending = 0;
    fnDone = std::move(done);
    process();
}

// Works through pending one reader event at a time until the bytes run out or a line goes to the
// bus. In the latter case fBusy ends the loop with iPending at the first unread byte, and on_bus
// calls process again once the answer is there. So a host's lines are carried out strictly in
// order.
void pl_session::process() {
    while (!fBusy) {
        if (iPending == pending.size()) {
            flush();
            if (fnDone) {
                // Moved out and cleared before the call, because done may bring in new input,
                // which sets fnDone afresh.
                auto f = std::move(fnDone);
                fnDone = nullptr;
                f();
            }
            return;
        }
        pl_line_reader::event ev = pl_line_reader::evNone;
        // feed returns how many bytes it took and reports at most one event, so a buffer with
        // several lines takes several rounds.
        iPending += reader.feed(pending.data() + iPending, pending.size() - iPending, ev);
        switch (ev) {
        case pl_line_reader::evNone:
            break;
        case pl_line_reader::evCommand:
            command(std::string(reinterpret_cast<const char*>(reader.line()), reader.size()));
            break;
        case pl_line_reader::evData:
        case pl_line_reader::evDataPart:
            // Only evData ends a line. An evDataPart piece goes out without terminator or END, so
            // the device sees one message across the pieces.
            data(reader.line(), reader.size(), ev == pl_line_reader::evData);
            break;
        case pl_line_reader::evTooLong:
            out(line(szUnknown));
            break;
        }
    }
    flush();
}

// Hands work to the worker and parks the session until its result is back; an empty result sends
// the host nothing. The captured self keeps the session alive until then, even if its connection
// has ended, and io must outlive the job.
void pl_session::on_bus(std::function<std::string(gu_ctl&)> work) {
    // The job may run here and now, for as long as its device takes: what
    // earlier commands answered goes out first.
    flush();
    fBusy = true;
    auto self = shared_from_this();
    asio::io_context* ctx = &io;
    worker.submit([self, ctx, work = std::move(work)](gu_ctl& c) {
        std::string s = work(c);
        // Session state is touched on io's thread only, so the result is posted there. asio::post
        // never runs the handler inside the call: when the job ran at once, process still finds
        // fBusy set and leaves its loop before this handler resumes it.
        asio::post(*ctx, [self, s = std::move(s)]() {
            self->fBusy = false;
            self->out(s);
            self->process();
        });
    });
}

// Reads from the addressed device until END, the character, or the
// time-out, as `++read` asks; each piece goes to the host as it is.
std::string pl_session::read_job(gu_ctl& c, const std::string& how, const pl_settings& set) {
    const bus_addr a{set.iPa, set.fSa, set.iSa};
    term_in tin;
    uint32_t ch = 0;
    if (how == "eoi") {
        // up to END
    } else if (to_num(how, 0, 255, ch)) {
        // One end character, given as its decimal code: `++read 10` stops at LF.
        tin.cEos = 1;
        tin.chEos[0] = ch;
    } else {
        tin.fDelEnd = 0;  // no argument: up to the time-out
    }
    const time_val ti = ms_tv(set.msReadTmo);
    std::string got;
    char ab[4096];
    // The first piece addresses the device through receive; later ones go on with crd, which takes
    // no address. The size is checked before each piece, so full pieces of 4096 bytes stop after
    // 256 rounds, at 1 MiB.
    for (bool fFirst = true; got.size() < cReadMax; fFirst = false) {
        // n goes in as the room in ab and comes back as the count received, so it must be set anew
        // each round.
        int32_t n = sizeof ab;
        int32_t term = 0;
        if (fFirst)
            c.receive(ab, n, a, tin, ti, &term);
        else
            c.crd(ab, n, tin, ti, &term);
        got.append(ab, static_cast<std::size_t>(n > 0 ? n : 0));
        if (c.failed()) break;  // a read that times out ends with what it has
        if (term == 'E' || term == 'e') {
            // The eot character is added for 'E' alone; a read that ends with 'e' or a time-out
            // gets none.
            if (term == 'E' && set.fEot) got += static_cast<char>(set.chEot);
            break;
        }
    }
    return got;
}

// Sends one piece of a data line to the addressed device and, with auto on, reads the reply in the
// same job, so no other job of this session comes between.
bool pl_session::data(const uint8_t* p, std::size_t n, bool fLast) {
    static const char* const aszEos[] = {"\r\n", "\r", "\n", ""};
    std::string d(reinterpret_cast<const char*>(p), n);
    // iEos indexes the table unchecked; `++eos` admits only 0..3, and any other way of setting it
    // must keep that range.
    if (fLast) d += aszEos[set.iEos];
    const bool fEnd = fLast && set.fEoi;
    const bool fAuto = fLast && set.fAuto;
    // A copy, because set is shared by all hosts and may change on io's thread while the worker
    // runs the job.
    const pl_settings s = set;
    on_bus([d, fEnd, fAuto, s](gu_ctl& c) {
        const bus_addr a{s.iPa, s.fSa, s.iSa};
        int32_t count = static_cast<int32_t>(d.size());
        // An empty line with `++eos 3` leaves no bytes, and then nothing is sent.
        if (count > 0) c.send(a, d.data(), count, nullptr, term_out().set_end(fEnd), ms_tv(msWrite));
        if (c.failed()) gw_log("prologix: write to " + std::to_string(s.iPa) + " failed");
        return fAuto ? read_job(c, "eoi", s) : std::string();
    });
    return false;
}

// Carries out one command, whose name arrives without its `++`. Settings are changed or printed at
// once through out; bus commands capture copies of what they need and go through on_bus. process
// goes by fBusy, not by the value returned.
bool pl_session::command(const std::string& text) {
    const std::vector<std::string> w = words(text);
    if (w.empty()) {
        out(line(szUnknown));
        return true;
    }
    const std::string& cmd = w[0];
    const std::size_t nArgs = w.size() - 1;
    uint32_t v = 0;
    // Without an argument prints the setting as 0 or 1; with 0 or 1 sets it silently; anything
    // else is refused and leaves it as it was.
    auto flag = [&](bool& f) {
        if (nArgs == 0) return out(line(f ? "1" : "0"));
        if (to_num(w[1], 0, 1, v)) f = v != 0;
        else out(line(szUnknown));
    };
    // Taken before any job is queued, so a later `++addr`, even from another host, doesn't
    // redirect a command already under way.
    const bus_addr a{set.iPa, set.fSa, set.iSa};
    if (cmd == "addr") {
        if (nArgs == 0) {
            std::string s = std::to_string(set.iPa);
            if (set.fSa) s += " " + std::to_string(iSaBase + set.iSa);
            out(line(s));
            return true;
        }
        bus_addr n;
        std::size_t used = 0;
        // Every argument must belong to the address: "5 97 3" uses two of three words and is
        // refused, with set untouched.
        if (!to_addr(w, 1, n, used) || used != nArgs) {
            out(line(szUnknown));
            return true;
        }
        set.iPa = static_cast<uint8_t>(n.iPa);
        set.fSa = n.fSa;
        set.iSa = static_cast<uint8_t>(n.iSa);
    } else if (cmd == "auto") {
        flag(set.fAuto);
    } else if (cmd == "eoi") {
        flag(set.fEoi);
    } else if (cmd == "eot_enable") {
        flag(set.fEot);
    } else if (cmd == "eos") {
        if (nArgs == 0) out(line(std::to_string(set.iEos)));
        else if (to_num(w[1], 0, 3, v)) set.iEos = v;
        else out(line(szUnknown));
    } else if (cmd == "eot_char") {
        if (nArgs == 0) out(line(std::to_string(set.chEot)));
        else if (to_num(w[1], 0, 255, v)) set.chEot = static_cast<uint8_t>(v);
        else out(line(szUnknown));
    } else if (cmd == "read_tmo_ms") {
        if (nArgs == 0) out(line(std::to_string(set.msReadTmo)));
        else if (to_num(w[1], 1, msTmoMax, v)) set.msReadTmo = v;
        else out(line(szUnknown));
    } else if (cmd == "read") {
        const std::string how = nArgs ? w[1] : std::string();
        const pl_settings s = set;
        on_bus([how, s](gu_ctl& c) { return read_job(c, how, s); });
        return false;
    } else if (cmd == "spoll") {
        // Without arguments the current address is polled; given ones apply to this poll only and
        // don't change set.
        bus_addr t = a;
        std::size_t used = 0;
        if (nArgs && (!to_addr(w, 1, t, used) || used != nArgs)) {
            out(line(szUnknown));
            return true;
        }
        const time_val ti = ms_tv(set.msReadTmo);
        on_bus([t, ti](gu_ctl& c) {
            uint8_t stb = 0;
            c.spoll(stb, t, ti);
            return c.failed() ? std::string() : line(std::to_string(stb));
        });
        return false;
    } else if (cmd == "srq") {
        // The wait lasts at most msPace, so a 0 comes after that time and not at once. Only the
        // bus error for the time limit counts as "no SRQ"; text is checked for null before it is
        // compared.
        const uint32_t ms = msPace;
        on_bus([ms](gu_ctl& c) {
            c.wait(evSrqLine, ms_tv(ms), false);
            const bool fExpired = c.failed() && c.text && std::strcmp(c.text, "bus error no") == 0 &&
                                  c.number == eTimeLimit;
            return line(fExpired ? "0" : "1");
        });
        return false;
    } else if (cmd == "clr") {
        // The comma discards the call's own result and returns an empty string, so the host gets
        // no answer. The other commands without a reply do the same.
        on_bus([a](gu_ctl& c) { return c.clear(a, ms_tv(msWrite)), std::string(); });
        return false;
    } else if (cmd == "trg") {
        addr_list list;
        for (std::size_t i = 1; i < w.size();) {
            bus_addr t;
            std::size_t used = 0;
            // The whole list is parsed before anything is triggered, so a bad word or a sixteenth
            // address refuses the command with no device touched.
            if (!to_addr(w, i, t, used) || list.size() == cTrgMax) {
                out(line(szUnknown));
                return true;
            }
            list.push_back(t);
            i += used;
        }
        if (list.empty()) list.push_back(a);
        on_bus([list](gu_ctl& c) { return c.trigger_list(list, ms_tv(msWrite)), std::string(); });
        return false;
    } else if (cmd == "ifc") {
        on_bus([](gu_ctl& c) { return c.ifc(), std::string(); });
        return false;
    } else if (cmd == "llo") {
        on_bus([](gu_ctl& c) { return c.lockout_all(ms_tv(msWrite)), std::string(); });
        return false;
    } else if (cmd == "loc") {
        on_bus([a](gu_ctl& c) { return c.local_list(addr_list{a}, ms_tv(msWrite)), std::string(); });
        return false;
    } else if (cmd == "dcl") {
        on_bus([](gu_ctl& c) { return c.clear_all(ms_tv(msWrite)), std::string(); });
        return false;
    } else if (cmd == "ren") {
        if (nArgs != 1 || !to_num(w[1], 0, 1, v)) {
            out(line(szUnknown));
            return true;
        }
        const bool f = v != 0;
        on_bus([f](gu_ctl& c) { return c.ren(f), std::string(); });
        return false;
    } else if (cmd == "unl" || cmd == "unt") {
        // The IEEE 488 command bytes for unlisten and untalk. b is captured by value, so the
        // pointer given to cmd stays valid while the job runs.
        const uint8_t b = cmd == "unl" ? 0x3F : 0x5F;
        on_bus([b](gu_ctl& c) { return c.cmd(&b, 1, ms_tv(msWrite)), std::string(); });
        return false;
    } else if (cmd == "ppoll") {
        on_bus([](gu_ctl& c) {
            uint8_t ppr = 0;
            c.ppoll(ppr, time_val{});
            return c.failed() ? std::string() : line(std::to_string(ppr));
        });
        return false;
    } else if (cmd == "allspoll") {
        const time_val ti = ms_tv(set.msReadTmo);
        // Each address gets the full read time-out, and the answers go out together after the last
        // poll. Addresses whose poll fails are left out; if none answers, the host gets nothing,
        // not even an empty line.
        on_bus([ti](gu_ctl& c) {
            std::string s;
            for (int32_t pa = 1; pa <= 30; ++pa) {
                if (pa == c.addrOwn.iPa) continue;
                uint8_t stb = 0;
                c.spoll(stb, bus_addr{pa, false, 0}, ti);
                if (!c.failed()) s += line(std::to_string(pa) + " " + std::to_string(stb));
            }
            return s;
        });
        return false;
    } else if (cmd == "findlstn") {
        // The gateway's own address is no candidate. The host gets a single line, such as "5 9 97"
        // for address 5 and address 9 with secondary 1; with none found the line is empty.
        on_bus([](gu_ctl& c) {
            addr_list cand, found;
            for (int32_t pa = 1; pa <= 30; ++pa)
                if (pa != c.addrOwn.iPa) cand.push_back(bus_addr{pa, false, 0});
            c.find_listeners(found, cand, ms_tv(1), ms_tv(msWrite));
            std::string s;
            for (const bus_addr& f : found) {
                if (!s.empty()) s += ' ';
                s += std::to_string(f.iPa);
                if (f.fSa) s += " " + std::to_string(iSaBase + f.iSa);
            }
            return line(s);
        });
        return false;
    } else if (cmd == "tct") {
        bus_addr t;
        std::size_t used = 0;
        // An address is required: without arguments to_addr fails at once, so control is never
        // passed to the current address by default.
        if (!to_addr(w, 1, t, used) || used != nArgs) {
            out(line(szUnknown));
            return true;
        }
        on_bus([t](gu_ctl& c) { return c.pass_control(t, ms_tv(msWrite)), std::string(); });
        return false;
    } else if (cmd == "ver") {
        out(line(szVer));
    } else if (cmd == "help") {
        out(line(szHelp));
    } else if (cmd == "rst") {
        // Restores the defaults for every host, as all sessions refer to this one object: address
        // 1, END on, CR LF, a 500 ms read time-out.
        set = pl_settings();
    } else if (cmd == "mode" || cmd == "savecfg") {
        // Controller mode is the only one served, and nothing is saved.
        if (nArgs == 0) out(line("1"));
    } else {
        // Device mode (++lon, ++status) and the rest are not served.
        out(line(szUnknown));
    }
    return true;
}

// ---- the server ----------------------------------------------------------------

prologix_server::prologix_server(asio::io_context& ctx, bus_worker& w, uint32_t pace)
    : io(ctx), worker(w), msPace(pace) {}

prologix_server::~prologix_server() { stop(); }

// Each step runs only if those before it succeeded, so ec still holds the first failure when the
// message is built. A failed acceptor is dropped.
uint16_t prologix_server::listen(const std::string& addr, uint16_t port, std::string& err) {
    asio::error_code ec;
    const asio::ip::address a = asio::ip::make_address(addr, ec);
    if (ec) {
        err = "prologix: bad listen address " + addr;
        return 0;
    }
    acceptor = std::make_unique<asio::ip::tcp::acceptor>(io);
    const asio::ip::tcp::endpoint ep(a, port);
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        err = "prologix: can't listen on " + addr + ":" + std::to_string(port) + ": " + ec.message();
        acceptor.reset();
        return 0;
    }
    accept();
    // With port 0 the system picks the port at bind, so the number is asked of the socket, not
    // taken from the argument.
    return acceptor->local_endpoint().port();
}

void prologix_server::accept() {
    acceptor->async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket s) {
        // Comes before any use of this: the destructor calls stop, and the cancelled accept's
        // handler may run after the server is gone.
        if (ec) return;  // closed by stop
        asio::error_code e2;
        // Answers are short, and this sends them without waiting to fill a packet. A failure here
        // goes ignored, as the connection works without it.
        s.set_option(asio::ip::tcp::no_delay(true), e2);
        auto c = std::make_shared<pl_conn<asio::ip::tcp::socket>>(io, std::move(s), worker, msPace, set);
        c->start([] {});
        // Ended connections leave expired entries: drop them as new ones come.
        std::vector<std::weak_ptr<pl_conn<asio::ip::tcp::socket>>> live;
        for (auto& w : conns)
            if (!w.expired()) live.push_back(w);
        // Only a weak reference is kept: a connection lives through the handlers of its own reads,
        // writes and bus jobs, and goes when the last of them ends.
        live.push_back(c);
        conns.swap(live);
        accept();
    });
}

bool prologix_server::open_pty(const std::string& link, std::string& err) {
    // sLink is set only on success, so stop doesn't remove a link this server did not make.
    if (!pl_pty_open(io, worker, msPace, set, link, pty, err)) return false;
    sLink = link;
    return true;
}

// May be called more than once, as the destructor calls it again: by then conns is empty and pty
// null. Closing a connection makes its outstanding read or write finish with an error, which ends
// it.
void prologix_server::stop() {
    if (acceptor) {
        asio::error_code ec;
        acceptor->close(ec);
    }
    for (auto& w : conns)
        if (auto c = w.lock()) c->close();
    conns.clear();
    if (pty) pl_pty_stop(pty, sLink);
}
